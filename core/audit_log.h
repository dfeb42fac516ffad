// The audit trail in "logs/audit.log": one JSON line per state-changing
// request and per login, success or failure (time, account, role, client
// address, method, path, status and, for a settings change, the names of the
// members changed; never a value). Owner-only; rotated at 10 MB with five
// older files kept (audit.log.1 is the newest of them). Administrators read
// it newest first through `read`.
//
// Thread-safety: one mutex guards the file; `append` and `read` may be
// called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "common/time_text.h"
#include "core/web_server.h"

namespace quelmo {

class AuditLog {
 public:
  static constexpr std::uintmax_t ROTATE_BYTES = 10 * 1024 * 1024;
  static constexpr int KEPT_FILES = 5;

  AuditLog(std::filesystem::path file, const Clock& clock,
           std::uintmax_t rotate_bytes = ROTATE_BYTES);
  AuditLog(const AuditLog&) = delete;
  AuditLog& operator=(const AuditLog&) = delete;

  // Appends one line, rotating first when the file has reached its size.
  // Throws std::system_error when the file cannot be written.
  void append(const AuditRecord& record);

  struct Query {
    std::string account{};  // exact account name; empty: every account
    std::string route{};    // part of the path; empty: every path
    std::size_t limit = 200;
  };
  // The newest matching entries first, across the rotated files, as
  // {"time", "account", "role", "ip", "method", "route", "status"[, "note"]}.
  nlohmann::json read(const Query& query) const;

 private:
  void rotate_locked();

  const std::filesystem::path file_;
  const Clock& clock_;
  const std::uintmax_t rotate_bytes_;
  mutable std::mutex mutex_;
};

// The names of the members whose values differ between two settings
// objects, one level of sections deep ("enabled, smtp.host, smtp.password"),
// for an audit line that must never hold the values themselves.
std::string changed_member_names(const nlohmann::ordered_json& before,
                                 const nlohmann::ordered_json& after);

// GET "/api/audit?account=&route=&limit=" for administrators.
void register_audit_routes(WebServer& web, const AuditLog& log);

}  // namespace quelmo
