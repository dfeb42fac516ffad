/*
 * Writes audit records as one JSON line each to an owner-only file, rotating it by renaming when
 * it reaches a size, and reads them back newest first across the live file and its numbered
 * predecessors. One mutex serialises append, rotate_locked and read, so a read never sees a
 * half-rotated set. changed_member_names builds the note text for settings changes, and
 * register_audit_routes exposes read as a GET route.
 */
#include "core/audit_log.h"

#include <fcntl.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>
#include <vector>

namespace quelmo {
namespace {

std::filesystem::path rotated(const std::filesystem::path& file, int index) {
  return file.string() + "." + std::to_string(index);
}

// The lines of one file, oldest first; a missing file has none.
std::vector<std::string> lines_of(const std::filesystem::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

bool matches(const nlohmann::json& entry, const AuditLog::Query& query) {
  if (!query.account.empty() && entry.value("account", "") != query.account) return false;
  if (!query.route.empty() && entry.value("route", "").find(query.route) == std::string::npos)
    return false;
  return true;
}

}  // namespace

AuditLog::AuditLog(std::filesystem::path file, const Clock& clock, std::uintmax_t rotate_bytes)
    : file_(std::move(file)), clock_(clock), rotate_bytes_(rotate_bytes) {}

void AuditLog::append(const AuditRecord& record) {
  // The time comes from the injected clock, so tests can control it.
  nlohmann::json entry = {{"time", local_time_text(clock_.now())},
                          {"account", record.account},
                          {"role", record.role},
                          {"ip", record.client_ip},
                          {"method", record.method},
                          {"route", record.path},
                          {"status", record.status}};
  if (!record.note.empty()) entry["note"] = record.note;
  // One line whatever the texts hold: the dump escapes line ends.
  const std::string line =
      entry.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) + "\n";

  std::lock_guard lock(mutex_);
  std::error_code error;
  std::filesystem::create_directories(file_.parent_path(), error);
  const auto size = std::filesystem::file_size(file_, error);
  // A missing file sets error and skips rotation; the open below then creates it.
  if (!error && size >= rotate_bytes_) rotate_locked();
  const int fd = ::open(file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + file_.string());
  ::fchmod(fd, 0600);
  const ssize_t written = ::write(fd, line.data(), line.size());
  // errno is saved before close can overwrite it.
  const int write_error = errno;
  ::close(fd);
  if (written != static_cast<ssize_t>(line.size()))
    throw std::system_error(write_error, std::generic_category(), "write " + file_.string());
}

void AuditLog::rotate_locked() {
  std::error_code ignored;
  // With five kept files, .5 is dropped, .4 down to .1 each move up one, and the live file becomes
  // .1, so a higher number is always older.
  std::filesystem::remove(rotated(file_, KEPT_FILES), ignored);
  for (int i = KEPT_FILES - 1; i >= 1; --i)
    std::filesystem::rename(rotated(file_, i), rotated(file_, i + 1), ignored);
  std::filesystem::rename(file_, rotated(file_, 1), ignored);
}

nlohmann::json AuditLog::read(const Query& query) const {
  nlohmann::json found = nlohmann::json::array();
  std::lock_guard lock(mutex_);
  // Index 0 is the live file, then .1 to .5; each file is read backwards so entries come newest
  // first, and both loops stop at the limit.
  for (int i = 0; i <= KEPT_FILES && found.size() < query.limit; ++i) {
    const auto lines = lines_of(i == 0 ? file_ : rotated(file_, i));
    for (auto line = lines.rbegin(); line != lines.rend() && found.size() < query.limit; ++line) {
      // Parsing without exceptions gives a non-object for a damaged line, which is then skipped.
      auto entry = nlohmann::json::parse(*line, nullptr, false);
      if (entry.is_object() && matches(entry, query)) found.push_back(std::move(entry));
    }
  }
  return found;
}

std::string changed_member_names(const nlohmann::ordered_json& before,
                                 const nlohmann::ordered_json& after) {
  std::vector<std::string> names;
  auto compare = [&names](const nlohmann::ordered_json& a, const nlohmann::ordered_json& b,
                          const std::string& prefix, auto& self, int depth) -> void {
    const auto empty = nlohmann::ordered_json::object();
    const auto& left = a.is_object() ? a : empty;
    const auto& right = b.is_object() ? b : empty;
    auto visit = [&](const std::string& name) {
      // A name already recorded is skipped, so members present on both sides are not listed twice.
      if (std::find(names.begin(), names.end(), prefix + name) != names.end()) return;
      const auto l = left.find(name);
      const auto r = right.find(name);
      const auto& lv = l != left.end() ? *l : nlohmann::ordered_json();
      const auto& rv = r != right.end() ? *r : nlohmann::ordered_json();
      if (lv == rv) return;
      // Only top-level sections are opened; a changed object deeper down is reported by its own
      // name. A non-object side counts as empty, so {"smtp": 1} against {"smtp": {"host": "a"}}
      // gives smtp.host.
      if (depth == 0 && (lv.is_object() || rv.is_object()))
        self(lv, rv, prefix + name + ".", self, depth + 1);
      else
        names.push_back(prefix + name);
    };
    for (const auto& [name, value] : left.items()) visit(name);
    for (const auto& [name, value] : right.items()) visit(name);
  };
  compare(before, after, "", compare, 0);
  std::string text;
  for (const auto& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

void register_audit_routes(WebServer& web, const AuditLog& log) {
  web.get("/api/audit", [&log](Request& request) {
    const auto& http = request.http();
    AuditLog::Query query;
    query.account = http.get_param_value("account");
    query.route = http.get_param_value("route");
    const std::string limit = http.get_param_value("limit");
    if (!limit.empty()) {
      try {
        // "9000" becomes 5000 and "0" becomes 1; text that stoul cannot read throws and answers
        // 400.
        query.limit = std::clamp<std::size_t>(std::stoul(limit), 1, 5000);
      } catch (const std::exception&) {
        throw HttpError(400, "limit must be a number");
      }
    }
    request.send_json({{"entries", log.read(query)}});
  });
}

}  // namespace quelmo
