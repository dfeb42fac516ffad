// The App's connections to the events timeline: what Quelmo itself did
// (alerts, recoveries, backups) is appended beside what the switches said,
// and every committed batch goes out on the live stream.
#include <fmt/format.h>

#include "alerting/alert_key.h"
#include "alerting/email.h"
#include "app/app.h"
#include "app/config_change_mail.h"
#include "backup/config_history_routes.h"
#include "common/log.h"
#include "events/event_routes.h"

namespace quelmo {
namespace {

// Milliseconds since the epoch, read from the injected clock, so a test clock sets the event
// times.
std::int64_t now_ms(const Clock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch())
      .count();
}

// The syslog scale: critical 2, error 3, warning 4; a recovery is a notice.
int alert_event_severity(const AlertManager::AlertRecord& record) {
  // Recovery is checked first, so a recovery is always 5 whatever its key's severity.
  if (record.recovery) return 5;
  const std::string severity = alert_severity(record.key);
  if (severity == "Critical") return 2;
  if (severity == "Error") return 3;
  // Warning, and any severity text not matched above, map to 4.
  return 4;
}

std::string backup_event_text(const std::string& label, const BackupOutcome& outcome) {
  // Only "change" and "scheduled" have their own wording; any other label reads "Backup".
  const std::string what = label == "change"      ? "Backup after a configuration change"
                           : label == "scheduled" ? "Scheduled backup"
                                                  : "Backup";
  if (outcome.arrived)
    return fmt::format("{} saved: {} ({} bytes)", what, outcome.filename, outcome.size);
  // Arrival is checked first, so a busy flag matters only when nothing arrived.
  if (outcome.busy) return what + " skipped: another backup or restore was running";
  return fmt::format("{} failed: {}", what,
                     outcome.driver.error ? *outcome.driver.error : "TFTP not received");
}

}  // namespace

void App::connect_events() {
  // Each committed batch goes out as a single "timeline" event listing its events; nothing is
  // built without subscribers.
  event_store.set_listener([this](const std::vector<events::Event>& batch) {
    if (!events.has_subscribers()) return;
    nlohmann::json list = nlohmann::json::array();
    for (const auto& event : batch) list.push_back(events::event_json(event));
    events.publish("timeline", json_answer_text({{"events", std::move(list)}}));
  });
  alert_manager.set_record_listener([this](const AlertManager::AlertRecord& record) {
    events::Event event;
    event.time_ms = now_ms(clock);
    // The switch comes from the alert key, not from the record's text.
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
    // 6 for a saved backup; 3 for any failure, a busy skip included.
    event.severity = outcome.arrived ? 6 : 3;
    event.text = backup_event_text(label, outcome);
    event.data = {{"label", label}, {"ok", outcome.arrived}};
    if (outcome.arrived) {
      event.data["filename"] = outcome.filename;
      event.data["size"] = outcome.size;
    }
    if (!cause.empty()) event.data["cause"] = cause;
    event_store.append(std::move(event));
    // Only a recorded, changed version with an id is announced; an unchanged configuration makes
    // no event.
    if (outcome.recorded && outcome.recorded->changed && outcome.recorded->version)
      announce_config_version(*outcome.recorded->version);
  });
}

void App::announce_config_version(const ConfigVersion& version) {
  const auto sw = monitor.get_switch(version.switch_ip);
  // The IP stands in for an unknown switch or an empty hostname.
  const std::string hostname = sw && !sw->hostname.empty() ? sw->hostname : version.switch_ip;
  const bool first = version.previous.empty();
  events::Event event;
  event.time_ms = now_ms(clock);
  event.switch_ip = version.switch_ip;
  event.kind = "config_version";
  event.severity = 5;
  event.text =
      first ? fmt::format("First configuration version of {} ({}) ({})", hostname,
                          version.switch_ip, version.trigger)
            : fmt::format("Configuration of {} ({}) changed: +{} -{} lines ({})", hostname,
                          version.switch_ip, version.added, version.removed, version.trigger);
  event.data = {{"id", version.id},
                {"from", first ? nlohmann::json() : nlohmann::json(version.previous)},
                {"added", version.added},
                {"removed", version.removed},
                {"trigger", version.trigger}};
  event_store.append(std::move(event));
  // The first version of a switch is no change to announce.
  const ConfigHistoryValues values = config_history_settings.get();
  if (first || !values.notify) return;
  AlertSettings settings = alert_manager.config();
  // Recipients from the history settings replace the "to" of a copy; the alert settings themselves
  // are untouched.
  if (!values.recipients.empty()) settings["email"]["to"] = values.recipients;
  // With e-mail not set up, the change is recorded on the timeline only, and no mail goes out.
  if (!email_setup_problem(settings).empty()) return;
  const auto diff =
      config_version_diff(config_history, version.switch_ip, version.previous, version.id, false);
  // No diff, no mail; the event has already been appended.
  if (!diff) return;
  auto mail = config_change_mail(version, hostname, *diff, clock);
  // SMTP may take seconds; the backup that found the change does not wait.
  const bool queued = tasks.spawn([settings = std::move(settings), mail = std::move(mail),
                                   transport = options_.email_transport] {
    send_email(settings, mail.subject, mail.text, mail.html, transport);
  });
  // spawn refuses when too much work is queued; the mail is then dropped and the drop logged.
  if (!queued)
    log::get("app")->warn("Change e-mail for {} dropped: too much work queued", version.switch_ip);
}

}  // namespace quelmo
