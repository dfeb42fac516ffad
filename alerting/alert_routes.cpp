/*
 * Registers the web API for alerts on a WebServer. It lists the active alerts with the switch's
 * host name and the kind, detail and severity taken from each key, and acknowledges one alert or
 * all of them. It also reads and changes the alert settings, sends a test e-mail, starts the daily
 * report in the background, and serves the CSV export and the report view's JSON. Every handler
 * copies the AlertRouteContext, which holds references, so the manager, monitor, directory, clock
 * and task group must outlive the registered routes. Settings writes go through one shared mutex
 * and end with reload_config, so the manager picks up the file just saved.
 */
#include "alerting/alert_routes.h"

#include <fmt/format.h>
#include <httplib.h>

#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>

#include "alerting/alert_files.h"
#include "alerting/alert_key.h"
#include "alerting/alert_manager.h"
#include "alerting/csv_export.h"
#include "alerting/daily_report.h"
#include "core/audit_log.h"
#include "core/web_server.h"
#include "poller/switch_data.h"
#include "poller/switch_monitor.h"

namespace quelmo {
namespace {

// The only body sections a settings POST merges; any other member of the body except "enabled" is
// ignored.
constexpr const char* SETTINGS_SECTIONS[] = {"smtp", "email", "thresholds", "triggers"};

// nlohmann::json keeps object members sorted by name, so an answer does not keep the state's
// member order.
nlohmann::json to_answer(const nlohmann::ordered_json& value) { return nlohmann::json(value); }

// A member of the "smtp" section; null when the section or the member is
// missing.
nlohmann::ordered_json smtp_member(const AlertSettings& settings, const char* name) {
  auto smtp = settings.find("smtp");
  // A non-object "smtp" counts as missing. If both sides are malformed, host and port compare as
  // null and null, which is equal.
  if (smtp == settings.end() || !smtp->is_object()) return nullptr;
  auto member = smtp->find(name);
  return member != smtp->end() ? *member : nlohmann::ordered_json();
}

// Whatever the file holds, text or not, other than nothing or "" is a
// password and is never shown.
bool has_password(const AlertSettings& settings) {
  const auto password = smtp_member(settings, "password");
  return !password.is_null() && password != "";
}

// The password goes only to the server it was given for, and only
// encrypted: a change of host or port, or one that turns TLS and STARTTLS
// off, that brings no new password (none, or the mask sent back) clears it.
// Otherwise the mask sent back stands for the stored password.
void settle_password(AlertSettings& settings, const nlohmann::ordered_json& body,
                     const AlertSettings& on_file) {
  // There is nothing to settle when the merged settings have no smtp object.
  if (!settings["smtp"].is_object()) return;
  auto& smtp = settings["smtp"];
  // The merge loop has already rejected a non-object "smtp", so `given` is an object here.
  const auto given = body.contains("smtp") ? body["smtp"] : nlohmann::ordered_json::object();
  // A real new password, including "", is left as merged. Only a missing password or the mask sent
  // back is settled below.
  const bool kept = !given.contains("password") || given["password"] == SECRET_MASK;
  if (!kept) return;
  // The comparison is by JSON value, so a port sent as "25" after a stored 25 counts as a change
  // of server. Example: the file has host "a" and a password, and the body sends host "b" with the
  // mask: the stored password becomes "".
  const bool server_changed = smtp_member(settings, "host") != smtp_member(on_file, "host") ||
                              smtp_member(settings, "port") != smtp_member(on_file, "port");
  // Only turning encryption off clears the password; turning it on keeps it.
  const bool encryption_dropped = smtp_encrypted(on_file) && !smtp_encrypted(settings);
  if (server_changed || encryption_dropped) {
    smtp["password"] = "";
  } else if (given.contains("password")) {
    const auto kept_password = smtp_member(on_file, "password");
    smtp["password"] = kept_password.is_null() ? "" : kept_password;
  }
}

// A fixed body that holds no settings or device text, so nothing in it needs escaping.
std::string test_email_html() {
  return "<html><body style=\"font-family:Arial;padding:20px\">"
         "<div style=\"border-left:5px solid #0099cc;padding:16px;background:#f0f8ff;"
         "border-radius:6px\">"
         "<h2 style=\"color:#0099cc;margin:0 0 8px\">\u2713 Test Alert</h2>"
         "<p>This is a test alert from <strong>Quelmo Switch Monitor</strong>.</p>"
         "<p>If you received this, your SMTP configuration is working correctly.</p>"
         "</div></body></html>";
}

}  // namespace

void register_alert_routes(WebServer& web, AlertRouteContext c) {
  web.get("/api/alerts", [c](Request& request) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& alert : c.alerts.get_active_alerts()) {
      nlohmann::json answer = to_answer(alert);
      const AlertKey key = parse_alert_key(alert.value("key", ""));
      // A key with no IP, or a switch the monitor no longer holds, gives an empty host name.
      const auto sw = key.ip.empty() ? nullptr : c.monitor.get_switch(key.ip);
      answer["switch_ip"] = key.ip;
      answer["hostname"] = sw ? sw->hostname : "";
      answer["kind"] = alert_kind_text(key.kind);
      answer["detail"] = alert_detail_text(key);
      // Severity is worked out from the raw key string, while kind and detail come from the parsed
      // key.
      answer["severity"] = alert_severity(alert.value("key", ""));
      list.push_back(std::move(answer));
    }
    request.send_json(list);
  });

  web.post("/api/alerts/acknowledge_all", [c](Request& request) {
    // This saves the state even when nothing was left to mark, so the answer is the same in that
    // case.
    c.alerts.acknowledge_all();
    request.send_json({{"status", "all_acknowledged"}});
  });

  // The key may hold slashes (interface names do); the path is decoded first.
  // "." would not match a line feed or carriage return, which keys taken
  // from device texts may hold.
  web.post("/api/alerts/([\\s\\S]+)/acknowledge", [c](Request& request) {
    // The single capture group is the key. Because "[\\s\\S]+" is greedy,
    // "/api/alerts/a/acknowledge/acknowledge" yields the key "a/acknowledge".
    const std::string key = request.param(1);
    if (!c.alerts.acknowledge(key)) return request.send_error(404, "Alert not found");
    request.send_json({{"status", "acknowledged"}, {"key", key}});
  });

  // Settings changes run one at a time, each holding this lock for the
  // load, merge, save and reload; the manager's own lock is taken inside.
  auto settings_mutex = std::make_shared<std::mutex>();

  // Reads the settings file afresh, not the manager's copy. The two differ after a hand edit until
  // reload_config runs.
  web.get("/api/alert_config", [c](Request& request) {
    auto settings = load_alert_config(c.dir);
    // An empty stored password is shown as "", so the client can tell that none is set.
    if (has_password(settings)) settings["smtp"]["password"] = SECRET_MASK;
    request.send_json(to_answer(settings));
  });

  web.post("/api/alert_config", [c, settings_mutex](Request& request) {
    // The body is parsed before the lock is taken, so a malformed body does not wait behind
    // another settings change.
    const nlohmann::ordered_json body(request.json_strict());
    std::lock_guard lock(*settings_mutex);
    // Load, merge and save happen under one lock. Otherwise two POSTs could load the same file,
    // and the later save would drop the earlier change.
    const auto on_file = load_alert_config(c.dir);
    auto settings = on_file;
    // Each section is merged member by member: {"a":1,"b":2} on file plus {"a":5} sent gives
    // {"a":5,"b":2}. A nested object value is replaced whole.
    for (const char* section : SETTINGS_SECTIONS) {
      auto given = body.find(section);
      if (given == body.end()) continue;
      // The throw comes before anything is saved, so sections merged earlier in this request are
      // discarded as well.
      if (!given->is_object()) throw HttpError(400, fmt::format("'{}' must be an object", section));
      auto& stored = settings[section];
      if (!stored.is_object()) stored = nlohmann::ordered_json::object();
      for (const auto& [name, value] : given->items()) stored[name] = value;
    }
    // "enabled" is copied as sent, whatever its type; the manager acts only when it is true.
    if (body.contains("enabled")) settings["enabled"] = body["enabled"];
    settle_password(settings, body, on_file);
    // The audit note is worked out after settle_password, so a mask that restores the stored
    // password does not show as a changed member.
    request.set_audit_note(changed_member_names(on_file, settings));
    save_alert_config(c.dir, settings);
    // Reload follows the save, so the manager reads the new file. The manager's lock is taken
    // while this one is held.
    c.alerts.reload_config();
    request.send_json({{"status", "saved"}});
  });

  web.post("/api/alert_test", [c](Request& request) {
    // The test uses the settings the manager is running with, not the file, so it checks what real
    // alerts would use.
    const auto settings = c.alerts.config();
    std::string failure = email_setup_problem(settings);
    if (failure.empty()) {
      // Both a setup problem and a send failure are answered with status "failed" and their text.
      failure = send_email_reporting(settings, "Test Alert \u2014 Quelmo Switch Monitor",
                                     "This is a test alert from Quelmo. Email alerts are working.",
                                     test_email_html(), c.transport);
    }
    if (failure.empty()) return request.send_json({{"status", "sent"}});
    request.send_json({{"status", "failed"}, {"error", failure}});
  });

  web.post("/api/report/send", [c](Request& request) {
    // Said now, not found later in the server log.
    const std::string problem = email_setup_problem(load_alert_config(c.dir));
    if (!problem.empty()) return request.send_error(400, problem);
    // The sources are copied into the task, so the objects they refer to must outlive the report
    // being sent.
    ReportSources sources{c.dir, c.monitor, c.alerts, c.clock, c.transport};
    if (!c.tasks.spawn([sources] { send_daily_report(sources); }))
      return request.send_error(503, "Too much background work waiting; try again shortly");
    request.send_json({{"status", "sending"}});
  });

  web.get("/api/export/csv", [c](Request& request) {
    auto& response = request.response();
    response.status = 200;
    // switches_csv escapes each field against formulas and separators.
    response.set_content(switches_csv(c.monitor.get_all()), "text/csv; charset=utf-8");
    response.set_header(
        "Content-Disposition",
        "attachment; filename=quelmo_" + local_time_text(c.clock.now(), "%Y%m%d_%H%M%S") + ".csv");
  });

  // "from" and "to" are only echoed back; they filter nothing here.
  web.get("/api/report", [c](Request& request) {
    const auto& http = request.http();
    nlohmann::json switches = nlohmann::json::array();
    nlohmann::json syslogs = nlohmann::json::array();
    for (const auto& sw : c.monitor.get_all()) {
      switches.push_back({{"ip", sw->ip},
                          {"hostname", sw->hostname.empty() ? sw->ip : sw->hostname},
                          {"status", sw->overall_status()},
                          {"error_count", sw->error_count()},
                          {"alarm_count", sw->active_alarm_count()}});
      // Error-level syslog entries (severity 4 or worse), as the switch reported them.
      for (const auto& entry : sw->syslog_entries) {
        // Lower syslog numbers are more severe, so severities 0 through 4 pass.
        if (entry.severity > 4) continue;
        syslogs.push_back({{"switch_ip", sw->ip},
                           {"severity", entry.severity_name},
                           {"description", entry.message},
                           {"timestamp", entry.timestamp}});
      }
    }
    nlohmann::json alerts = nlohmann::json::array();
    for (const auto& alert : c.alerts.get_active_alerts()) {
      const std::string key = alert.value("key", "");
      auto text = [&](const char* name) {
        auto found = alert.find(name);
        // A missing or non-string member becomes "".
        return found != alert.end() && found->is_string() ? found->get<std::string>() : "";
      };
      alerts.push_back({{"switch_ip", parse_alert_key(key).ip},
                        {"severity", alert_severity(key)},
                        {"description", text("subject")},
                        {"timestamp", text("fired_at")}});
    }
    request.send_json({{"switches", switches},
                       {"alerts", alerts},
                       {"syslogs", syslogs},
                       {"date_from", http.has_param("from") ? http.get_param_value("from") : ""},
                       {"date_to", http.has_param("to") ? http.get_param_value("to") : ""}});
  });
}

}  // namespace quelmo
