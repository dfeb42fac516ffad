// The configuration history's routes: a switch's versions, one version's
// text, the diff between two, the restore of any version, the changes of
// a period across the network, the history as a git bundle, and the
// history's settings.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace quelmo {

class WebServer;
class ConfigHistory;
class ConfigHistorySettings;
class BackupMethodSettings;
class BackupStore;
class BackupOperations;
class SwitchMonitor;
class AuditLog;
struct ConfigVersion;

struct ConfigHistoryRouteContext {
  ConfigHistory& history;
  ConfigHistorySettings& settings;
  BackupMethodSettings& methods;
  const BackupStore& store;
  BackupOperations& operations;
  const SwitchMonitor& monitor;
};

nlohmann::json config_version_json(const ConfigVersion& version);

// The classed diff of two versions of `ip` with the noise lines left out,
// secrets masked unless `raw`; `from_id` "" compares with nothing (the
// whole text is added). None when either is not a version of `ip`.
std::optional<nlohmann::json> config_version_diff(const ConfigHistory& history,
                                                  const std::string& ip, const std::string& from_id,
                                                  const std::string& to_id, bool raw);

// GET "/api/switch/<ip>/versions", "/api/switch/<ip>/versions/<id>" (the
// text; masked unless an administrator asks "?raw=1"),
// "/api/switch/<ip>/versions/diff?from=&to=", POST
// "/api/switch/<ip>/versions/<id>/restore" (administrators; the SSH login
// in the body as for a restore), GET "/api/changes?since=24h|7d|<ISO>",
// GET "/api/config_history/bundle" (administrators) and GET/POST
// "/api/config_history/settings".
void register_config_history_routes(WebServer& web, ConfigHistoryRouteContext context);

}  // namespace quelmo
