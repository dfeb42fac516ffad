/*
 * Turns received syslog messages into timeline events and queued alerts, and restarts the syslog
 * receiver when its listening settings change. apply copies the settings under settings_mutex_ and
 * builds a SyslogReceiver whose callbacks ask the monitor whether a source is in the inventory and
 * hand the messages to on_syslog. on_syslog stores the event at once, may schedule a change
 * backup, and spawns the alert onto actions_, whose one thread runs them in order. The routes
 * expose the receiver state and the event settings, and a saved change is applied to the store's
 * retention and to the receivers.
 */
#include "app/switch_messages.h"

#include <fmt/format.h>

#include "alerting/alert_manager.h"
#include "backup/change_backups.h"
#include "common/log.h"
#include "core/web_server.h"
#include "events/event_store.h"
#include "poller/switch_monitor.h"

namespace quelmo {
namespace {

auto logger() {
  static auto instance = log::get("receivers");
  return instance;
}

std::int64_t epoch_ms(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Cisco's announcements of a changed running configuration: from a
// terminal session, and from a program (SNMP, NETCONF).
bool is_config_change(const SyslogMessage& message) {
  // Only messages parsed as Cisco ones with facility SYS and mnemonic CONFIG_I or CONFIG_P count,
  // such as "%SYS-5-CONFIG_I".
  return message.cisco && message.cisco_facility == "SYS" &&
         (message.mnemonic == "CONFIG_I" || message.mnemonic == "CONFIG_P");
}

// Optional fields go in only when present, so the stored data holds no empty members.
nlohmann::json syslog_data(const SyslogMessage& message) {
  nlohmann::json data = {{"source", "syslog"}, {"facility", message.facility}};
  if (!message.timestamp_text.empty()) data["switch_time"] = message.timestamp_text;
  if (!message.host.empty()) data["host"] = message.host;
  if (!message.app.empty()) data["app"] = message.app;
  if (message.sequence) data["sequence"] = *message.sequence;
  if (message.cisco) {
    data["mnemonic"] =
        fmt::format("{}-{}-{}", message.cisco_facility, message.cisco_severity, message.mnemonic);
    data["clock_synchronized"] = message.clock_synchronized;
  }
  if (!message.structured_data.empty()) data["structured_data"] = message.structured_data;
  return data;
}

nlohmann::json syslog_status(const SyslogReceiver* receiver) {
  // Before the first apply there is no receiver: port 0, not running.
  if (!receiver) return {{"port", 0}, {"running", false}};
  const SyslogCounters counters = receiver->counters();
  return {{"port", receiver->port()},
          {"running", receiver->running()},
          {"received", counters.received},
          {"accepted", counters.accepted},
          {"dropped_unknown", counters.dropped_unknown},
          {"dropped_rate", counters.dropped_rate},
          {"malformed", counters.malformed}};
}

}  // namespace

SwitchMessages::SwitchMessages(SwitchMessagesContext context) : context_(context) {}

SwitchMessages::~SwitchMessages() { stop(); }

bool SwitchMessages::is_inventory_switch(const std::string& address) const {
  return context_.monitor.get_switch(address) != nullptr;
}

void SwitchMessages::apply(const events::EventValues& values) {
  bool listening_changed = false;
  {
    std::lock_guard lock(settings_mutex_);
    // Only these five fields decide a restart; other changes are taken by the copy below without
    // touching the socket.
    listening_changed = values.listen != values_.listen ||
                        values.syslog_port != values_.syslog_port ||
                        values.trap_port != values_.trap_port ||
                        values.rate_per_source != values_.rate_per_source ||
                        values.burst_per_source != values_.burst_per_source;
    values_ = values;
  }
  // A running receiver is kept when nothing about listening changed; the first call, with no
  // receiver yet, always starts one.
  if (syslog_ && !listening_changed) return;
  // The old receiver is stopped and the queued alerts drained before its replacement is built.
  stop();
  const ReceiverOverrides& overrides = context_.overrides;
  SyslogReceiverSettings syslog_settings;
  // An override wins over the setting, such as a test's loopback host and ephemeral port.
  syslog_settings.host = overrides.host.value_or(values.listen);
  syslog_settings.port = overrides.syslog_port.value_or(values.syslog_port);
  syslog_settings.rate = values.rate_per_source;
  syslog_settings.burst = values.burst_per_source;
  syslog_ = std::make_unique<SyslogReceiver>(
      syslog_settings, [this](const std::string& address) { return is_inventory_switch(address); },
      [this](ReceivedSyslog&& received) { on_syslog(std::move(received)); });
  syslog_->start();
}

void SwitchMessages::stop() {
  if (syslog_) syslog_->stop();
  // Actions already queued still run: they only raise alerts.
  actions_.wait();
}

nlohmann::json SwitchMessages::status() const {
  return {{"syslog", syslog_status(syslog_.get())}, {"traps", {{"port", 0}, {"running", false}}}};
}

void SwitchMessages::on_syslog(ReceivedSyslog&& received) {
  const SyslogMessage& message = received.message;
  events::Event event;
  event.time_ms = epoch_ms(received.received);
  event.switch_ip = received.source;
  // The Cisco severity wins when it is zero or more; a negative one falls back to the syslog
  // header's severity.
  event.severity = message.cisco_severity >= 0 ? message.cisco_severity : message.severity;
  const bool config_change = is_config_change(message);
  event.kind = config_change ? "config_change" : "syslog";
  event.text = message.cisco ? fmt::format("%{}-{}-{}: {}", message.cisco_facility,
                                           message.cisco_severity, message.mnemonic, message.text)
                             : message.text;
  event.data = syslog_data(message);

  events::EventValues values;
  {
    // A copy taken under the lock, so an apply from the settings route cannot change the values
    // while this message is handled.
    std::lock_guard lock(settings_mutex_);
    values = values_;
  }
  // A configuration change schedules a backup only when change backups are on; whether one was
  // scheduled is kept in the event's data.
  if (config_change && values.change_backups) {
    const bool scheduled = context_.change_backups.config_changed(
        received.source, event.text, std::chrono::seconds(values.change_backup_quiet_s));
    event.data["backup_scheduled"] = scheduled;
  }
  // The address, severity and text are copied before the event is moved into the store, because
  // the queued task runs after this call returns.
  const std::string ip = received.source;
  const int severity = event.severity;
  std::string text = message.text;
  context_.store.append(std::move(event));

  // On the worker thread the switch is looked up again, and the alert is skipped when it has left
  // the inventory meanwhile.
  const bool queued = actions_.spawn([this, ip, severity, text = std::move(text)] {
    const auto record = context_.monitor.get_switch(ip);
    if (!record) return;
    try {
      context_.alerts.syslog_received(*record, severity, text);
    } catch (const std::exception& e) {
      logger()->warn("Syslog alert of {} not saved: {}", ip, e.what());
    }
  });
  // spawn refuses when the bounded queue is full; the event is already stored, only its alert is
  // lost.
  if (!queued) logger()->warn("Syslog alert of {} dropped: too many waiting", ip);
}

void register_receiver_routes(WebServer& web, SwitchMessages& messages,
                              events::EventSettings& settings, events::EventStore& store,
                              std::string address) {
  web.get("/api/receivers", [&messages, address](Request& request) {
    nlohmann::json body = messages.status();
    body["address"] = address;
    request.send_json(body);
  });
  web.get("/api/events/settings", [&settings](Request& request) {
    request.send_json(events::event_values_json(settings.get()));
  });
  web.post("/api/events/settings", [&messages, &settings, &store](Request& request) {
    const nlohmann::json body = request.json_strict();
    std::string changed;
    // The audit note lists the posted member names, for example "retention_days, syslog_port".
    for (const auto& [member, value] : body.items())
      changed += (changed.empty() ? "" : ", ") + member;
    request.set_audit_note(changed);
    try {
      const events::EventValues values = settings.update(body);
      // Megabytes to bytes by a 20-bit shift: 100 becomes 104857600.
      store.set_retention(values.retention_days, std::int64_t{values.max_size_mb} << 20);
      messages.apply(values);
      request.send_json(events::event_values_json(values));
    } catch (const events::EventSettingsError& e) {
      request.send_error(400, e.what());
    } catch (const std::system_error& e) {
      logger()->error("Event settings not saved: {}", e.what());
      request.send_error(500, "Settings could not be saved");
    }
  });
}

}  // namespace quelmo
