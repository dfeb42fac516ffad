/*
 * Serves the configuration history over HTTP: each handler reads its parameters from the Request,
 * asks ConfigHistory or another service of the context, and answers JSON, plain text or a git
 * bundle. Texts leave masked by mask_config_secrets unless raw_text_wanted admits an
 * administrator's "?raw=1"; diffs compare masked or raw texts with the noise lines dropped. A
 * restore writes the chosen version as a backup file, hands it to BackupOperations and removes it
 * afterwards.
 */
#include "backup/config_history_routes.h"

#include <httplib.h>
#include <time.h>

#include "backup/backup_method_settings.h"
#include "backup/backup_operations.h"
#include "backup/backup_store.h"
#include "backup/config_diff.h"
#include "backup/config_history.h"
#include "backup/config_history_settings.h"
#include "backup/config_noise.h"
#include "backup/config_secrets.h"
#include "common/json_file.h"
#include "common/log.h"
#include "common/utf8_text.h"
#include "core/web_server.h"
#include "poller/switch_monitor.h"

namespace quelmo {
namespace {

// Stored times are milliseconds since the system clock's epoch; this turns one into the local text
// used in every answer.
std::string time_text_of(std::int64_t time_ms) {
  return local_time_text(TimePoint(std::chrono::milliseconds(time_ms)));
}

// Configuration texts are masked; an administrator gets them as stored by
// asking "?raw=1". Answers 403 and gives none when anyone else asks.
std::optional<bool> raw_text_wanted(Request& request) {
  // Any value but "1", none included, means masked text; the 403 is sent here, so a caller given
  // none must answer nothing more.
  if (request.http().get_param_value("raw") != "1") return false;
  if (request.user() && request.user()->role == ROLE_ADMIN) return true;
  request.send_error(403, "Admin access required");
  return std::nullopt;
}

std::string shown(const std::string& text, bool raw) {
  return raw ? text : mask_config_secrets(text);
}

// "24h", "7d", "90m" back from now, or a local ISO time
// ("2026-12-16T08:00", seconds optional, "T" or a space).
std::optional<TimePoint> since_parameter(const std::string& text, TimePoint now) {
  // A relative period is one to six digits and one final non-digit, e.g. "7d": the first non-digit
  // is at the last place, count is 7, and the answer is now minus 168 hours. The length limit
  // keeps stol in range. Another final letter, e.g. "7w", is refused here without trying the time
  // formats.
  if (text.size() >= 2 && text.size() <= 7 &&
      text.find_first_not_of("0123456789") == text.size() - 1) {
    const long count = std::stol(text.substr(0, text.size() - 1));  // at most six digits
    switch (text.back()) {
      case 'm':
        return now - std::chrono::minutes(count);
      case 'h':
        return now - std::chrono::hours(count);
      case 'd':
        return now - std::chrono::hours(24 * count);
      default:
        return std::nullopt;
    }
  }
  // Formats with seconds come first and each must consume the whole text, so "2026-12-16T08:00"
  // fails the first two and matches the third; fields a format lacks stay zero, so a bare date
  // means local midnight.
  for (const char* format :
       {"%Y-%m-%dT%H:%M:%S", "%Y-%m-%d %H:%M:%S", "%Y-%m-%dT%H:%M", "%Y-%m-%d %H:%M", "%Y-%m-%d"}) {
    struct tm fields {};
    const char* end = strptime(text.c_str(), format, &fields);
    if (end == nullptr || *end != '\0') continue;
    // -1 lets mktime decide whether daylight saving time applies at that local time.
    fields.tm_isdst = -1;
    const time_t seconds = mktime(&fields);
    if (seconds == -1) return std::nullopt;
    return std::chrono::system_clock::from_time_t(seconds);
  }
  return std::nullopt;
}

std::string hostname_of(const SwitchMonitor& monitor, const std::string& ip) {
  const auto sw = monitor.get_switch(ip);
  // A switch the monitor does not know, or one without a hostname, is shown by its address.
  return sw && !sw->hostname.empty() ? sw->hostname : ip;
}

void send_versions(Request& request, const ConfigHistoryRouteContext& c) {
  const std::string ip = request.param(1);
  nlohmann::json list = nlohmann::json::array();
  for (const auto& version : c.history.versions(ip)) list.push_back(config_version_json(version));
  const auto checked = c.history.last_checked(ip);
  request.send_json(
      {{"versions", std::move(list)},
       {"last_checked", checked ? nlohmann::json(local_time_text(*checked)) : nlohmann::json()}});
}

void send_diff(Request& request, const ConfigHistoryRouteContext& c) {
  const auto raw = raw_text_wanted(request);
  if (!raw) return;
  const std::string ip = request.param(1);
  const std::string from = request.http().get_param_value("from");
  const std::string to = request.http().get_param_value("to");
  // Only "to" is required; an empty "from" diffs against nothing, so the whole text of "to" shows
  // as added.
  if (to.empty()) {
    request.send_error(400, "Name the versions to compare with \"from\" and \"to\"");
    return;
  }
  if (auto diff = config_version_diff(c.history, ip, from, to, *raw)) {
    request.send_json(*diff);
  } else {
    request.send_error(404, "No such version of " + ip);
  }
}

void send_text(Request& request, const ConfigHistoryRouteContext& c) {
  const auto raw = raw_text_wanted(request);
  if (!raw) return;
  const auto text = c.history.text(request.param(1), request.param(2));
  if (!text) {
    request.send_error(404, "No such version of " + request.param(1));
    return;
  }
  request.response().set_content(shown(*text, *raw), "text/plain; charset=utf-8");
}

void restore_version(Request& request, const ConfigHistoryRouteContext& c) {
  const std::string ip = request.param(1);
  const auto body = request.json_forced();
  const std::string username = utf8::trim(text_member(body, "username", ""));
  const std::string password = utf8::trim(text_member(body, "password", ""));
  // Every check comes before the file is written, so a refused request leaves nothing in the
  // backup folder.
  if (username.empty() || password.empty()) {
    request.send_error(400, "Username and password required");
    return;
  }
  if (!c.monitor.get_switch(ip)) {
    request.send_error(404, "Switch not found");
    return;
  }
  const auto text = c.history.text(ip, request.param(2));
  if (!text) {
    request.send_error(404, "No such version of " + ip);
    return;
  }
  if (c.operations.running(ip)) {
    request.send_error(
        409, "A backup or restore of " + ip + " is already running; try again when it has ended");
    return;
  }
  // The switch loads it over TFTP like any backup, then the file goes.
  const std::string filename = c.store.backup_filename(ip, "version");
  const auto path = c.store.folder() / filename;
  // The text is the stored one, secrets unmasked, hence a file only its owner can read.
  write_text_file(path, *text, FileMode::owner_only);
  const auto outcome = c.operations.restore(
      {.ip = ip,
       .username = username,
       .password = password,
       .enable_password = utf8::trim(text_member(body, "enable_password", ""))},
      filename);
  // Removal errors are ignored; the file goes whether the restore succeeded, failed or was busy.
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  // restore can itself report busy after the running check passed; the answer is then the same
  // 409.
  if (outcome.busy) {
    request.send_error(
        409, "A backup or restore of " + ip + " is already running; try again when it has ended");
    return;
  }
  log::get("backup.history")
      ->info("Version {} of {} loaded into the switch by {}: {}", request.param(2), ip,
             request.user() ? request.user()->username : "?",
             outcome.driver.success ? "done" : "failed");
  request.send_json(
      {{"success", outcome.driver.success},
       {"filename", filename},
       {"version", request.param(2)},
       {"output", outcome.driver.output},
       {"error", outcome.driver.error ? nlohmann::json(*outcome.driver.error) : nlohmann::json()},
       {"hint", nlohmann::json()}});
}

void send_changes(Request& request, const ConfigHistoryRouteContext& c) {
  std::string since_text = request.http().get_param_value("since");
  // No "since" means the last 24 hours.
  if (since_text.empty()) since_text = "24h";
  const auto since = since_parameter(since_text, std::chrono::system_clock::now());
  if (!since) {
    request.send_error(400, "since must be 24h, 7d or a time such as 2026-12-16T08:00");
    return;
  }
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& change : c.history.changes_since(*since)) {
    // from is null when the period holds the switch's first version; added and removed are summed
    // over all the period's versions.
    rows.push_back({{"switch", change.switch_ip},
                    {"hostname", hostname_of(c.monitor, change.switch_ip)},
                    {"time", time_text_of(change.latest.time_ms)},
                    {"from", change.from.empty() ? nlohmann::json() : nlohmann::json(change.from)},
                    {"to", change.latest.id},
                    {"trigger", change.latest.trigger},
                    {"added", change.added},
                    {"removed", change.removed}});
  }
  request.send_json({{"changes", std::move(rows)}, {"since", local_time_text(*since)}});
}

void send_bundle(Request& request, const ConfigHistoryRouteContext& c) {
  auto bundle = c.history.bundle();
  if (!bundle) {
    request.send_error(404, "No configuration has been backed up yet");
    return;
  }
  auto& response = request.response();
  // As an attachment the browser saves it as quelmo.bundle, which git clone or git fetch can read.
  response.set_header("Content-Disposition", "attachment; filename=quelmo.bundle");
  response.set_content(std::move(*bundle), "application/x-git-bundle");
}

nlohmann::json settings_json(const ConfigHistoryRouteContext& c) {
  nlohmann::json answer = config_history_values_json(c.settings.get());
  // default_method is not one of the history's stored values; it is added from
  // BackupMethodSettings so one answer carries both.
  answer["default_method"] = backup_method_name(c.methods.default_method());
  return answer;
}

void save_settings(Request& request, const ConfigHistoryRouteContext& c) {
  const auto body = request.json_strict();
  // Checked before anything is stored, so a refused request changes nothing.
  std::optional<std::string> method;
  if (body.contains("default_method")) {
    // A non-string value becomes "", which then goes through the same parse check instead of
    // throwing on get.
    method = body["default_method"].is_string() ? body["default_method"].get<std::string>() : "";
    if (!parse_backup_method(*method)) {
      request.send_error(400, "default_method must be \"tftp\" or \"ssh\"");
      return;
    }
  }
  try {
    c.settings.update(body);
  } catch (const ConfigHistorySettingsError& error) {
    request.send_error(400, error.what());
    return;
  }
  // The default method is set only after the history settings were stored, so a
  // ConfigHistorySettingsError leaves both unchanged.
  if (method) c.methods.set_default_method(*method);
  request.send_json(settings_json(c));
}

}  // namespace

// previous becomes null for a switch's first version, whose previous is "".
nlohmann::json config_version_json(const ConfigVersion& version) {
  return {
      {"id", version.id},
      {"time", time_text_of(version.time_ms)},
      {"trigger", version.trigger},
      {"cause", version.cause},
      {"added", version.added},
      {"removed", version.removed},
      {"previous", version.previous.empty() ? nlohmann::json() : nlohmann::json(version.previous)}};
}

std::optional<nlohmann::json> config_version_diff(const ConfigHistory& history,
                                                  const std::string& ip, const std::string& from_id,
                                                  const std::string& to_id, bool raw) {
  const auto to_text = history.text(ip, to_id);
  if (!to_text) return std::nullopt;
  std::string from_text;
  // An empty from_id skips the second lookup and leaves from_text empty.
  if (!from_id.empty()) {
    auto text = history.text(ip, from_id);
    if (!text) return std::nullopt;
    from_text = std::move(*text);
  }
  // Secrets are masked on the whole text before it is split and the noise dropped, so masking sees
  // each line with its enclosing block.
  const auto from_lines = without_config_noise(config_lines(shown(from_text, raw)));
  const auto to_lines = without_config_noise(config_lines(shown(*to_text, raw)));
  const auto name = [&](const std::string& id) {
    // Diff-header names: "" gives "/dev/null", otherwise the switch's file and the id's first 12
    // digits, e.g. "10.0.0.5.cfg@3f9a1c0b7e21".
    return id.empty() ? std::string("/dev/null") : ip + ".cfg@" + id.substr(0, 12);
  };
  return config_diff_json(from_lines, to_lines, name(from_id), name(to_id));
}

void register_config_history_routes(WebServer& web, ConfigHistoryRouteContext context) {
  // Each handler captures the context by value; its members are references, so every copy reaches
  // the same services. "diff" cannot match the 40-digit pattern, so the two version routes never
  // overlap.
  web.get("/api/switch/([^/]+)/versions",
          [context](Request& request) { send_versions(request, context); });
  web.get("/api/switch/([^/]+)/versions/diff",
          [context](Request& request) { send_diff(request, context); });
  web.get("/api/switch/([^/]+)/versions/([0-9a-f]{40})",
          [context](Request& request) { send_text(request, context); });
  web.post("/api/switch/([^/]+)/versions/([0-9a-f]{40})/restore",
           [context](Request& request) { restore_version(request, context); });
  web.get("/api/changes", [context](Request& request) { send_changes(request, context); });
  web.get("/api/config_history/bundle",
          [context](Request& request) { send_bundle(request, context); });
  web.get("/api/config_history/settings",
          [context](Request& request) { request.send_json(settings_json(context)); });
  web.post("/api/config_history/settings",
           [context](Request& request) { save_settings(request, context); });
  // This refers to the BackupMethodSettings itself, not to the local context, so lambdas capturing
  // it by reference stay valid after this function returns.
  BackupMethodSettings& methods = context.methods;
  web.get("/api/switch/([^/]+)/backup_method", [&methods](Request& request) {
    const std::string ip = request.param(1);
    // "method" is the switch's own setting as stored; "effective" is the method method_for
    // resolves it to.
    request.send_json(
        {{"method", methods.get(ip)}, {"effective", backup_method_name(methods.method_for(ip))}});
  });
  web.post("/api/switch/([^/]+)/backup_method", [&methods](Request& request) {
    const std::string ip = request.param(1);
    const std::string method = text_member(request.json_strict(), "method", "");
    if (!methods.set(ip, method)) {
      request.send_error(400, "method must be \"tftp\", \"ssh\" or \"default\"");
      return;
    }
    request.send_json(
        {{"method", methods.get(ip)}, {"effective", backup_method_name(methods.method_for(ip))}});
  });
}

}  // namespace quelmo
