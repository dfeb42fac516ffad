// The App's connections to the events timeline: what Quelmo itself did
// (alerts, recoveries, backups) is appended beside what the switches said,
// and every committed batch goes out on the live stream.
#include <fmt/format.h>

#include "alerting/alert_key.h"
#include "app/app.h"
#include "events/event_routes.h"

namespace quelmo {
namespace {

std::int64_t now_ms(const Clock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch())
      .count();
}

// The syslog scale: critical 2, error 3, warning 4; a recovery is a notice.
int alert_event_severity(const AlertManager::AlertRecord& record) {
  if (record.recovery) return 5;
  const std::string severity = alert_severity(record.key);
  if (severity == "Critical") return 2;
  if (severity == "Error") return 3;
  return 4;
}

std::string backup_event_text(const std::string& label, const BackupOutcome& outcome) {
  const std::string what = label == "change"      ? "Backup after a configuration change"
                           : label == "scheduled" ? "Scheduled backup"
                                                  : "Backup";
  if (outcome.arrived)
    return fmt::format("{} saved: {} ({} bytes)", what, outcome.filename, outcome.size);
  if (outcome.busy) return what + " skipped: another backup or restore was running";
  return fmt::format("{} failed: {}", what,
                     outcome.driver.error ? *outcome.driver.error : "TFTP not received");
}

}  // namespace

void App::connect_events() {
  event_store.set_listener([this](const std::vector<events::Event>& batch) {
    if (!events.has_subscribers()) return;
    nlohmann::json list = nlohmann::json::array();
    for (const auto& event : batch) list.push_back(events::event_json(event));
    events.publish("timeline", json_answer_text({{"events", std::move(list)}}));
  });
  alert_manager.set_record_listener([this](const AlertManager::AlertRecord& record) {
    events::Event event;
    event.time_ms = now_ms(clock);
    event.switch_ip = parse_alert_key(record.key).ip;
    event.kind = record.recovery ? "recovery" : "alert";
    event.severity = alert_event_severity(record);
    // A syslog alert's subject names only the severity: the message goes
    // with it, so that a search for the message finds its alert too.
    event.text = record.subject;
    if (parse_alert_key(record.key).kind == "syslog")
      event.text += ": " + record.text.substr(0, record.text.find('\n'));
    event.data = {{"key", record.key}, {"details", record.text}};
    event_store.append(std::move(event));
  });
  backup_operations.set_backup_listener([this](const std::string& ip, const std::string& label,
                                               const std::string& cause,
                                               const BackupOutcome& outcome) {
    events::Event event;
    event.time_ms = now_ms(clock);
    event.switch_ip = ip;
    event.kind = "backup";
    event.severity = outcome.arrived ? 6 : 3;
    event.text = backup_event_text(label, outcome);
    event.data = {{"label", label}, {"ok", outcome.arrived}};
    if (outcome.arrived) {
      event.data["filename"] = outcome.filename;
      event.data["size"] = outcome.size;
    }
    if (!cause.empty()) event.data["cause"] = cause;
    event_store.append(std::move(event));
  });
}

}  // namespace quelmo
