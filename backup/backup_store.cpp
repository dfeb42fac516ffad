#include "backup/backup_store.h"

#include <sys/stat.h>

#include <algorithm>

#include "backup/tftp_packet.h"

namespace quelmo {
namespace {

std::string switch_prefix(const std::string& ip) {
  std::string prefix = ip;
  std::replace(prefix.begin(), prefix.end(), '.', '_');
  return prefix + "_";
}

}  // namespace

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
  return switch_prefix(ip) + label + "_" + local_time_text(clock_.now(), "%Y%m%d_%H%M%S") + ".cfg";
}

std::vector<BackupRecord> BackupStore::list_backups(const std::string& ip) const {
  std::error_code error;
  std::filesystem::create_directories(folder_, error);
  const std::string prefix = ip.empty() ? "" : switch_prefix(ip);
  std::vector<BackupRecord> records;
  for (const auto& entry : std::filesystem::directory_iterator(folder_, error)) {
    const std::string name = entry.path().filename().string();
    if (!name.ends_with(".cfg") || !name.starts_with(prefix)) continue;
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
      if (i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
    } else {
      text += bytes[i];
    }
  }
  return text;
}

}  // namespace quelmo
