// The backup store: configuration backups are plain files "*.cfg" in the
// backup folder of the data directory, named so that the switch, the kind
// of backup and its moment can be read from the name
// ("10_0_0_1_running_20261214_150405.cfg"). A backup belongs to the switch
// whose address is exactly the name's switch part, never to one whose
// address merely begins the name (10.0.0.1 owns nothing of "10.0.0.1.lab").
// The folder listing is the store; nothing is kept in memory. Safe from any
// thread.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/time_text.h"

namespace quelmo {

inline constexpr const char* BACKUP_FOLDER = "backups";

// The kinds of backup a name may carry: on demand and from the daily run.
inline constexpr const char* BACKUP_KIND_ON_DEMAND = "running";
inline constexpr const char* BACKUP_KIND_DAILY = "scheduled";

// The switch part of a backup name "<switch>_<kind>_<YYYYmmdd>_<HHMMSS>.cfg"
// ("10_0_0_1" for "10_0_0_1_running_20261214_150405.cfg"), read from the
// right so that the switch part may hold anything; none for a name of any
// other form (a file a switch uploaded under a name of its own).
std::optional<std::string> backup_switch_part(std::string_view filename);

// True when `filename` is a backup of the switch `ip`: its switch part is
// exactly `ip` with dots as underscores.
bool backup_belongs_to(std::string_view filename, const std::string& ip);

struct BackupRecord {
  std::string filename;
  std::filesystem::path path;
  std::uintmax_t size = 0;
  double mtime = 0;       // seconds since the epoch
  std::string timestamp;  // local "%Y-%m-%d %H:%M:%S"
};

nlohmann::json backup_record_json(const BackupRecord& record);

class BackupStore {
 public:
  BackupStore(std::filesystem::path folder, const Clock& clock);

  const std::filesystem::path& folder() const { return folder_; }

  // "{ip with dots as underscores}_{label}_{local %Y%m%d_%H%M%S}.cfg".
  std::string backup_filename(const std::string& ip, const std::string& label = "running") const;

  // The backups of the switch `ip` (every ".cfg" file when empty; see
  // backup_belongs_to), newest first; equal times by descending name.
  // Creates the folder when missing.
  std::vector<BackupRecord> list_backups(const std::string& ip = "") const;
  std::optional<BackupRecord> latest_backup(const std::string& ip) const;
  // Deletes the switch's backups after the first `keep`; files that cannot
  // be deleted stay for the next time.
  void prune_backups(const std::string& ip, std::size_t keep = 5) const;

  // The regular file directly in the folder that a requested name stands
  // for (its last path component); none for "", ".", "..", a name that is
  // not there or anything that is not a regular file.
  std::optional<std::filesystem::path> find(const std::string& requested) const;

 private:
  const std::filesystem::path folder_;
  const Clock& clock_;
};

// `bytes` with CR LF and lone CR turned into LF; other bytes untouched.
std::string normalise_line_ends(const std::string& bytes);

}  // namespace quelmo
