/*
 * Serves the HTTP routes for backing up and restoring switches, for stored SSH logins, and for
 * listing, comparing, downloading and deleting stored configuration files. Each handler keeps a
 * copy of the BackupRouteContext, whose members are references, or a reference taken from it, so
 * the store, TFTP server, credentials, monitor and operations must outlive the registered routes.
 * Backup and restore requests first check the login fields and that the monitor knows the switch.
 * They then hand the work to BackupOperations and turn its outcome into JSON, with 409 while
 * another operation of that switch runs. Configuration text goes through normalise_line_ends and,
 * unless an administrator asks for raw text, secret masking.
 */
#include "backup/backup_routes.h"

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "backup/backup_operations.h"
#include "backup/backup_store.h"
#include "backup/config_diff.h"
#include "backup/config_secrets.h"
#include "backup/ssh_credentials.h"
#include "backup/tftp_packet.h"
#include "backup/tftp_server.h"
#include "common/json_file.h"
#include "common/log.h"
#include "common/utf8_text.h"
#include "core/route_access.h"
#include "core/web_server.h"
#include "poller/switch_monitor.h"

namespace quelmo {
namespace {

// Looked up once, on the first call, and then shared by every handler of this file.
std::shared_ptr<spdlog::logger> logger() {
  static auto instance = log::get("backup.restore");
  return instance;
}

// Configuration texts are shown with their secrets masked; an administrator
// gets them as stored by asking "?raw=1". Answers 403 and gives none when
// anyone else asks for that.
std::optional<bool> raw_text_wanted(Request& request) {
  // Only the exact value "1" asks for raw text; "true" or any other value still gets the masked
  // text and needs no role.
  if (request.http().get_param_value("raw") != "1") return false;
  if (request.user() && request.user()->role == ROLE_ADMIN) return true;
  // The answer is already sent here, so a caller that gets no value must return without answering
  // again.
  request.send_error(403, "Admin access required");
  return std::nullopt;
}

// A stored configuration as the caller may see it, line ends as LF.
std::string shown_config(const std::string& bytes, bool raw) {
  // Line ends are normalised before any masking, so raw and masked texts alike reach the caller
  // with LF only.
  std::string text = normalise_line_ends(bytes);
  return raw ? text : mask_config_secrets(text);
}

nlohmann::json records_json(const std::vector<BackupRecord>& records) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& record : records) list.push_back(backup_record_json(record));
  return list;
}

nlohmann::json schedule_status(const SwitchMonitor& monitor, const SshCredentials& credentials,
                               const BackupStore& store) {
  // The logins are fetched once as a lookup by address, not once per switch; each latest_backup
  // call below still lists the folder again.
  const auto logins = credentials.all();
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& sw : monitor.get_all()) {
    const auto login = logins.find(sw->ip);
    const auto latest = store.latest_backup(sw->ip);
    // A switch without a hostname is shown by its address, and one with no stored backup shows
    // "Never".
    rows.push_back({{"ip", sw->ip},
                    {"hostname", sw->hostname.empty() ? sw->ip : sw->hostname},
                    {"has_creds", login != logins.end()},
                    {"username", login != logins.end() ? login->second.username : ""},
                    {"last_backup", latest ? latest->timestamp : "Never"}});
  }
  return rows;
}

// The diff of the two latest backups; masked texts are compared, so a
// changed secret alone shows no change.
nlohmann::json compare_latest(const BackupStore& store, const std::string& ip, bool raw) {
  // An empty address lists nothing, because list_backups("") would return every ".cfg" file and
  // compare backups of different switches.
  const auto backups = ip.empty() ? std::vector<BackupRecord>{} : store.list_backups(ip);
  if (backups.size() < 2) {
    return {{"error", "Need at least 2 backups to compare"}, {"lines", nlohmann::json::array()}};
  }
  // list_backups sorts newest first, so index 0 is the latest backup and index 1 the one before
  // it.
  const BackupRecord& newer = backups[0];
  const BackupRecord& older = backups[1];
  // The older text goes first, so the diff reads as the change from the older file to the newer
  // one.
  return config_diff_json(shown_config(read_text_file(older.path), raw),
                          shown_config(read_text_file(newer.path), raw), older.filename,
                          newer.filename);
}

// A hint names the copy command and the TFTP path the switch needs, so it
// comes only with a switch that was told to copy: when SSH itself failed
// (connection, host key, login) it would send the user looking at TFTP.
nlohmann::json copy_hint(const SshResult& driver, std::string hint) {
  // Gives JSON null when no copy command was sent.
  return driver.copy_sent ? nlohmann::json(std::move(hint)) : nlohmann::json();
}

struct LoginFields {
  std::string username, password, enable;
};

// Missing members default to "" and all three are trimmed, so a password of spaces only counts as
// empty and the callers reject it with 400.
LoginFields login_fields(const nlohmann::json& body) {
  return {utf8::trim(text_member(body, "username", "")),
          utf8::trim(text_member(body, "password", "")),
          utf8::trim(text_member(body, "enable_password", ""))};
}

std::string busy_error(const std::string& ip) {
  return "A backup or restore of " + ip + " is already running; try again when it has ended";
}

void backup_now(Request& request, const BackupRouteContext& c) {
  // The text captured by the route pattern, i.e. the switch address in the URL.
  const std::string ip = request.param(1);
  const auto login = login_fields(request.json_forced());
  if (login.username.empty() || login.password.empty()) {
    request.send_error(400, "Username and password required");
    return;
  }
  // Checked before any operation starts, so an address the monitor does not know is answered 404.
  if (!c.monitor.get_switch(ip)) {
    request.send_error(404, "Switch not found");
    return;
  }
  // The kind BACKUP_KIND_ON_DEMAND goes into the file name, where backup_switch_part can recognise
  // it; the last argument names the user when the request has one.
  const auto outcome = c.operations.backup(
      {.ip = ip,
       .username = login.username,
       .password = login.password,
       .enable_password = login.enable},
      BACKUP_KIND_ON_DEMAND,
      request.user() ? "Backup now by " + request.user()->username : "Backup now");
  // Nothing else of the outcome is reported when the switch was busy.
  if (outcome.busy) {
    request.send_error(409, busy_error(ip));
    return;
  }
  if (outcome.arrived) {
    const auto& recorded = outcome.recorded;
    // "changed" and "version" are null when nothing was recorded, and "version" also when the
    // record carries none.
    request.send_json(
        {{"success", true},
         {"filename", outcome.filename},
         {"size", outcome.size},
         {"output", outcome.driver.output},
         {"changed", recorded ? nlohmann::json(recorded->changed) : nlohmann::json()},
         {"version", recorded && recorded->version ? nlohmann::json(recorded->version->id)
                                                   : nlohmann::json()}});
    return;
  }
  if (outcome.method == BackupMethod::ssh) {
    // No TFTP was involved: no hint about reaching our TFTP server.
    request.send_json({{"success", false},
                       {"error", outcome.driver.error.value_or(
                                     "The configuration read through SSH was not complete")},
                       {"output", outcome.driver.output},
                       {"hint", nullptr}},
                      500);
    return;
  }
  const std::string where = c.tftp_address + ":" + std::to_string(c.tftp.port());
  // The hint names the copy command exactly as the switch was told it, with the same address, port
  // and file name.
  request.send_json({{"success", false},
                     {"error", outcome.driver.error.value_or("TFTP file not received")},
                     {"output", outcome.driver.output},
                     {"hint", copy_hint(outcome.driver,
                                        "Ensure switch can reach " + where +
                                            " via UDP. Command sent: copy running-config tftp://" +
                                            where + "/" + outcome.filename)}},
                    500);
}

// The file a restore loads: the named one, or the latest backup of the
// switch it is taken from; answers the request and gives none when there
// is no such file or it is not a backup of that switch.
std::optional<std::string> restore_file(Request& request, const BackupRouteContext& c,
                                        const std::string& ip, const std::string& requested,
                                        const std::string& replace_from) {
  // The switch whose backups may be loaded: the target itself, or the failed switch named in
  // replace_from.
  const std::string owner = replace_from.empty() ? ip : replace_from;
  if (requested.empty()) {
    // With no file named, the owner's newest backup is used.
    if (const auto latest = c.store.latest_backup(owner)) return latest->filename;
    request.send_error(404, replace_from.empty() ? "No backup found for this switch"
                                                 : "No backup found for " + replace_from);
    return std::nullopt;
  }
  // find reduces the request to its last path component and accepts only a regular file directly
  // in the folder, so "../x" or a symbolic link comes back as not found.
  const auto path = c.store.find(requested);
  if (!path) {
    // The error echoes the served name when there is one, and the text as sent otherwise.
    request.send_error(
        404, "Backup file not found: " + tftp::served_name(requested).value_or(requested));
    return std::nullopt;
  }
  // Every check below and the restore itself use the found file's own name, not the text as
  // requested.
  const std::string name = path->filename().string();
  // A file whose name lacks the "<switch>_<kind>_<date>_<time>.cfg" form, such as one uploaded
  // under a name of its own, is no switch's backup.
  if (!backup_switch_part(name)) {
    request.send_error(400, name + " is not a backup of any switch");
  } else if (!backup_belongs_to(name, owner)) {
    request.send_error(
        400, replace_from.empty()
                 ? name + " is not a backup of " + ip +
                       "; to load another switch's backup, name that switch in \"replace_from\""
                 : name + " is not a backup of " + replace_from);
  } else {
    return name;
  }
  // Reached after either 400 answer.
  return std::nullopt;
}

void restore_now(Request& request, const BackupRouteContext& c) {
  const std::string ip = request.param(1);
  const auto body = request.json_forced();
  const auto login = login_fields(body);
  if (login.username.empty() || login.password.empty()) {
    request.send_error(400, "Username and password required");
    return;
  }
  if (!c.monitor.get_switch(ip)) {
    request.send_error(404, "Switch not found");
    return;
  }
  std::string replace_from = utf8::trim(text_member(body, "replace_from", ""));
  // Naming the target itself as the switch to replace is treated as a plain restore, so checks and
  // messages use the target's address.
  if (replace_from == ip) replace_from.clear();
  const auto name =
      restore_file(request, c, ip, utf8::trim(text_member(body, "filename", "")), replace_from);
  // restore_file has already answered the request.
  if (!name) return;
  if (!replace_from.empty()) {
    // Loading another switch's backup is logged, with both addresses, before the restore starts.
    logger()->info("Restore of {} from {}, a backup of {}, to replace that switch", ip, *name,
                   replace_from);
  }
  const auto outcome = c.operations.restore({.ip = ip,
                                             .username = login.username,
                                             .password = login.password,
                                             .enable_password = login.enable},
                                            *name);
  if (outcome.busy) {
    request.send_error(409, busy_error(ip));
    return;
  }
  const std::string where = c.tftp_address + ":" + std::to_string(c.tftp.port());
  // No status code is passed here, unlike the 500 of a failed backup; the result is carried in
  // "success".
  request.send_json(
      {{"success", outcome.driver.success},
       {"filename", *name},
       {"output", outcome.driver.output},
       {"error", outcome.driver.error ? nlohmann::json(*outcome.driver.error) : nlohmann::json()},
       {"hint", copy_hint(outcome.driver, "Command sent: copy tftp://" + where + "/" + *name +
                                              " running-config")}});
}

}  // namespace

void register_backup_routes(WebServer& web, BackupRouteContext context) {
  // Held by reference in the handlers that need only the store; it refers to the context's store
  // itself.
  const BackupStore& store = context.store;
  // The context is copied into each handler, which copies its references, not the objects they
  // name.
  web.get("/api/backup_server", [context](Request& request) {
    request.send_json({{"tftp_server", context.tftp_address},
                       {"tftp_port", context.tftp.port()},
                       {"backup_dir", context.store.folder().string()}});
  });
  web.post("/api/switch/([^/]+)/backup",
           [context](Request& request) { backup_now(request, context); });
  web.post("/api/switch/([^/]+)/restore",
           [context](Request& request) { restore_now(request, context); });
  web.get("/api/switch/([^/]+)/backup_status", [context](Request& request) {
    const std::string ip = request.param(1);
    request.send_json({{"ip", ip},
                       {"backups", records_json(context.store.list_backups(ip))},
                       {"tftp_server", context.tftp_address},
                       {"tftp_port", context.tftp.port()},
                       {"ssh_available", ssh_available()},
                       {"backup_dir", context.store.folder().string()}});
  });
  web.del("/api/ssh_known_hosts/([^/]+)", [context](Request& request) {
    // The answer is "ok" either way; "forgotten" tells whether a pinned key for that address was
    // there.
    const bool forgotten = context.operations.known_hosts().forget(request.param(1));
    request.send_json({{"ok", true}, {"forgotten", forgotten}});
  });
  SshCredentials& credentials = context.credentials;
  // Only whether a login exists and its username are answered, never its password.
  web.get("/api/switch/([^/]+)/ssh_creds", [&credentials](Request& request) {
    const auto login = credentials.get(request.param(1));
    request.send_json(
        {{"has_creds", login.has_value()}, {"username", login ? login->username : ""}});
  });
  web.post("/api/switch/([^/]+)/ssh_creds", [&credentials](Request& request) {
    const auto body = request.json_forced();
    // Missing members become empty strings.
    credentials.save(request.param(1),
                     {text_member(body, "username", ""), text_member(body, "password", ""),
                      text_member(body, "enable", "")});
    request.send_json({{"ok", true}});
  });
  web.get("/api/backup_schedule", [context](Request& request) {
    request.send_json(schedule_status(context.monitor, context.credentials, context.store));
  });
  web.get("/api/switch/([^/]+)/diff", [&store](Request& request) {
    // When raw_text_wanted gives no value it has already answered 403, and nothing more is sent.
    if (const auto raw = raw_text_wanted(request))
      request.send_json(compare_latest(store, request.param(1), *raw));
  });
  web.get("/api/backups",
          [&store](Request& request) { request.send_json(records_json(store.list_backups())); });
  web.get("/api/switch/([^/]+)/backups", [&store](Request& request) {
    const std::string ip = request.param(1);
    // An empty address would list every file.
    request.send_json(ip.empty() ? nlohmann::json::array() : records_json(store.list_backups(ip)));
  });
  // The role check comes before the lookup, so a non-administrator asking for raw text gets 403
  // even for a missing file.
  web.get("/api/backup/(.+)/download", [&store](Request& request) {
    const auto raw = raw_text_wanted(request);
    if (!raw) return;
    const auto path = store.find(request.param(1));
    std::string bytes;
    // The read is attempted only when find gave a path.
    try {
      if (path) bytes = read_text_file(*path);
    } catch (const std::system_error&) {
      request.send_error(404, "File not found");  // gone between the check and the read
      return;
    }
    // Checked after the read, so both a name that find rejects and a file that vanished before the
    // read are answered 404.
    if (!path) {
      request.send_error(404, "File not found");
      return;
    }
    auto& response = request.response();
    // The download keeps the stored file's name, not the text as requested.
    response.set_header("Content-Disposition", "attachment; filename=" + path->filename().string());
    // Masked unless an administrator asked for raw text.
    response.set_content(shown_config(bytes, *raw), "text/plain; charset=utf-8");
  });
  web.del("/api/backup/(.+)/delete", [&store](Request& request) {
    // The answer is "ok" whether or not a file was found or removed; removal errors are dropped.
    if (const auto path = store.find(request.param(1))) {
      std::error_code ignored;
      std::filesystem::remove(*path, ignored);
    }
    request.send_json({{"ok", true}});
  });
}

}  // namespace quelmo
