/*
 * Builds, parses and finds backup files in the folder. backup_switch_part cuts the fixed-width
 * stamp and a known kind off the right of a name, and backup_belongs_to compares what remains with
 * the address. list_backups reads the folder afresh on each call, keeps only regular files that
 * pass that filter, and sorts them newest first. latest_backup and prune_backups take their
 * records from it, while find maps a requested name to a regular file directly in the folder.
 */
#include "backup/backup_store.h"

#include <sys/stat.h>

#include <algorithm>

#include "backup/tftp_packet.h"

namespace quelmo {
namespace {

std::string switch_part(const std::string& ip) {
  std::string part = ip;
  std::replace(part.begin(), part.end(), '.', '_');
  return part;
}

bool all_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<std::string> backup_switch_part(std::string_view filename) {
  // "_YYYYmmdd_HHMMSS.cfg": fixed width, so it can be cut from the right.
  constexpr std::size_t STAMP_AND_SUFFIX = 20;
  // 20 is "_" + 8 digits + "_" + 6 digits + ".cfg"; the name must be longer so that something
  // precedes the stamp.
  if (!filename.ends_with(".cfg") || filename.size() <= STAMP_AND_SUFFIX) return std::nullopt;
  // For "10_0_0_1_running_20261214_150405.cfg" this is "_20261214_150405".
  const std::string_view stamp = filename.substr(filename.size() - STAMP_AND_SUFFIX, 16);
  if (stamp[0] != '_' || stamp[9] != '_' || !all_digits(stamp.substr(1, 8)) ||
      !all_digits(stamp.substr(10, 6))) {
    return std::nullopt;
  }
  const std::string_view rest = filename.substr(0, filename.size() - STAMP_AND_SUFFIX);
  // The remaining part must be longer than "_<kind>", so the switch part is never empty;
  // "10_0_0_1_running" gives "10_0_0_1".
  for (const std::string_view kind : {BACKUP_KIND_ON_DEMAND, BACKUP_KIND_DAILY}) {
    const std::string tail = "_" + std::string(kind);
    if (rest.size() > tail.size() && rest.ends_with(tail)) {
      return std::string(rest.substr(0, rest.size() - tail.size()));
    }
  }
  return std::nullopt;
}

bool backup_belongs_to(std::string_view filename, const std::string& ip) {
  const auto part = backup_switch_part(filename);
  // An empty address owns nothing.
  return part && !ip.empty() && *part == switch_part(ip);
}

nlohmann::json backup_record_json(const BackupRecord& record) {
  return {{"filename", record.filename},
          {"path", record.path.string()},
          {"size", record.size},
          {"timestamp", record.timestamp},
          {"mtime", record.mtime}};
}

BackupStore::BackupStore(std::filesystem::path folder, const Clock& clock)
    : folder_(std::move(folder)), clock_(clock) {
  std::filesystem::create_directories(folder_);
}

std::string BackupStore::backup_filename(const std::string& ip, const std::string& label) const {
  return switch_part(ip) + "_" + label + "_" + local_time_text(clock_.now(), "%Y%m%d_%H%M%S") +
         ".cfg";
}

std::vector<BackupRecord> BackupStore::list_backups(const std::string& ip) const {
  std::error_code error;
  // The error-code forms are used, so a folder that cannot be created or read gives an empty list
  // rather than an exception.
  std::filesystem::create_directories(folder_, error);
  std::vector<BackupRecord> records;
  for (const auto& entry : std::filesystem::directory_iterator(folder_, error)) {
    const std::string name = entry.path().filename().string();
    // Names are filtered before any stat call.
    if (!name.ends_with(".cfg") || (!ip.empty() && !backup_belongs_to(name, ip))) continue;
    struct stat status {};
    // lstat: a link may point anywhere outside the folder; it is no backup.
    if (::lstat(entry.path().c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
    BackupRecord record;
    record.filename = name;
    record.path = entry.path();
    record.size = static_cast<std::uintmax_t>(status.st_size);
    record.mtime = static_cast<double>(status.st_mtim.tv_sec) +
                   static_cast<double>(status.st_mtim.tv_nsec) / 1e9;
    record.timestamp =
        local_time_text(std::chrono::system_clock::from_time_t(status.st_mtim.tv_sec));
    records.push_back(std::move(record));
  }
  // Equal times fall back to descending names, so the order is the same on every listing.
  std::sort(records.begin(), records.end(), [](const BackupRecord& a, const BackupRecord& b) {
    if (a.mtime != b.mtime) return a.mtime > b.mtime;
    return a.filename > b.filename;
  });
  return records;
}

std::optional<BackupRecord> BackupStore::latest_backup(const std::string& ip) const {
  auto records = list_backups(ip);
  if (records.empty()) return std::nullopt;
  return std::move(records.front());
}

void BackupStore::prune_backups(const std::string& ip, std::size_t keep) const {
  const auto records = list_backups(ip);
  // Records are newest first, so with keep 5 and 7 files the two oldest go; keep 0 removes them
  // all.
  for (std::size_t i = keep; i < records.size(); ++i) {
    std::error_code ignored;
    std::filesystem::remove(records[i].path, ignored);
  }
}

std::optional<std::filesystem::path> BackupStore::find(const std::string& requested) const {
  const auto name = tftp::served_name(requested);
  if (!name) return std::nullopt;
  const auto path = folder_ / *name;
  struct stat status {};
  // lstat: a link in the folder may point anywhere; it is no backup.
  if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  return path;
}

std::string normalise_line_ends(const std::string& bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\r') {
      text += '\n';
      // A CR LF pair becomes one LF: "a\r\nb\rc" becomes "a\nb\nc".
      if (i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
    } else {
      text += bytes[i];
    }
  }
  return text;
}

}  // namespace quelmo
