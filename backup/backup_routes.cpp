#include "backup/backup_routes.h"

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "backup/backup_store.h"
#include "backup/tftp_server.h"
#include "common/json_file.h"
#include "core/web_server.h"

namespace quelmo {
namespace {

nlohmann::json records_json(const std::vector<BackupRecord>& records) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& record : records) list.push_back(backup_record_json(record));
  return list;
}

}  // namespace

void register_backup_routes(WebServer& web, BackupRouteContext context) {
  const BackupStore& store = context.store;
  web.get("/api/backup_server", Gate::login, [context](Request& request) {
    request.send_json({{"tftp_server", context.tftp_address},
                       {"tftp_port", context.tftp.port()},
                       {"backup_dir", context.store.folder().string()}});
  });
  web.get("/api/backups", Gate::login,
          [&store](Request& request) { request.send_json(records_json(store.list_backups())); });
  web.get("/api/switch/([^/]+)/backups", Gate::login, [&store](Request& request) {
    const std::string ip = request.param(1);
    // An empty address would list every file.
    request.send_json(ip.empty() ? nlohmann::json::array() : records_json(store.list_backups(ip)));
  });
  web.get("/api/backup/(.+)/download", Gate::login, [&store](Request& request) {
    const auto path = store.find(request.param(1));
    std::string bytes;
    try {
      if (path) bytes = read_text_file(*path);
    } catch (const std::system_error&) {
      request.send_error(404, "File not found");  // gone between the check and the read
      return;
    }
    if (!path) {
      request.send_error(404, "File not found");
      return;
    }
    auto& response = request.response();
    response.set_header("Content-Disposition", "attachment; filename=" + path->filename().string());
    response.set_content(normalise_line_ends(bytes), "text/plain; charset=utf-8");
  });
  web.del("/api/backup/(.+)/delete", Gate::login, [&store](Request& request) {
    if (const auto path = store.find(request.param(1))) {
      std::error_code ignored;
      std::filesystem::remove(*path, ignored);
    }
    request.send_json({{"ok", true}});
  });
}

}  // namespace quelmo
