// The configuration history: every distinct configuration of every switch.
//
// The texts are commits of a bare git repository "config_history.git" in
// the data folder, written with libgit2: branch "main", one file
// "<ip>.cfg" per switch, one commit per new version with what asked for
// the backup as its author, so any git tool reads it and a bundle of it
// moves it to any git server. Beside it, the index "config_history.db"
// (SQLite) lists the versions (switch, time, trigger, lines added and
// removed) so that a switch's versions or a period's changes are read
// without walking the history; it is brought up to date from the commits
// when it lags behind them or is missing (each commit's message carries
// its facts as trailers).
//
// A backup whose text equals the switch's latest version once the noise
// lines are left out (config_noise.h) makes no commit; it only moves the
// switch's "last checked" time. Loose objects are packed every
// PACK_EVERY commits, so the repository stays small.
//
// Owner of both files. One lock serialises all work on them: safe from any
// thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/time_text.h"

namespace quelmo {

class BackupStore;

inline constexpr const char* CONFIG_HISTORY_REPOSITORY = "config_history.git";
inline constexpr const char* CONFIG_HISTORY_INDEX = "config_history.db";

// Who or what asked for a backup: `name` is the commit's author (an
// account, "Daily backup run", "Configuration change", "Imported backup");
// `cause` the longer text shown beside it.
struct VersionTrigger {
  std::string name;
  std::string cause;
};

// The trigger of a backup with the store's `label` ("running", "scheduled",
// "change") and the cause BackupOperations was given.
VersionTrigger backup_trigger(const std::string& label, const std::string& cause);

struct ConfigVersion {
  std::string id;  // the commit, 40 hexadecimal digits
  std::string switch_ip;
  std::int64_t time_ms = 0;
  std::string trigger;
  std::string cause;
  std::int64_t added = 0;  // lines, noise left out, against `previous`
  std::int64_t removed = 0;
  std::string previous;  // the switch's version before this one; "" for its first
};

struct RecordedConfig {
  bool changed = false;  // a new version was committed
  // The new version, or the latest one when nothing changed.
  std::optional<ConfigVersion> version;
};

// One switch whose configuration changed in a period.
struct ConfigChange {
  std::string switch_ip;
  std::string from;  // the version before the period's first change; "" for none
  ConfigVersion latest;
  std::int64_t added = 0;  // summed over the period's versions, noise left out
  std::int64_t removed = 0;
};

class ConfigHistory {
 public:
  static constexpr int PACK_EVERY = 1000;

  ConfigHistory(std::filesystem::path data_dir, const Clock& clock);
  ~ConfigHistory();
  ConfigHistory(const ConfigHistory&) = delete;
  ConfigHistory& operator=(const ConfigHistory&) = delete;

  // Opens (creating when missing) the repository and its index, brings the
  // index up to date and, the first time, imports the backup files of
  // `backups` oldest first. Throws std::runtime_error when either cannot be
  // opened. Until then every other call answers as an empty history.
  void open(const BackupStore* backups = nullptr);

  // Records `text` as the configuration of `ip` seen at `time` (now when
  // none). Line ends are stored as LF. None when the repository could not
  // be written (logged).
  std::optional<RecordedConfig> record(const std::string& ip, const std::string& text,
                                       const VersionTrigger& trigger,
                                       std::optional<TimePoint> time = std::nullopt);

  // Newest first.
  std::vector<ConfigVersion> versions(const std::string& ip) const;
  std::optional<ConfigVersion> version(const std::string& ip, const std::string& id) const;
  // The stored text of version `id` of `ip`; none when it is not one.
  std::optional<std::string> text(const std::string& ip, const std::string& id) const;
  std::optional<TimePoint> last_checked(const std::string& ip) const;

  // The switches with a new version at or after `since`, the latest change
  // first.
  std::vector<ConfigChange> changes_since(TimePoint since) const;

  // The whole history as a git bundle (v2: "main" and HEAD, then a pack);
  // none when there is no version yet.
  std::optional<std::string> bundle() const;

  // Puts every loose object into a pack and removes the loose copies.
  void pack();

  std::filesystem::path repository_path() const { return data_dir_ / CONFIG_HISTORY_REPOSITORY; }

 private:
  struct State;
  void sync_index_locked();
  void import_locked(const BackupStore& backups);
  std::optional<RecordedConfig> record_locked(const std::string& ip, const std::string& text,
                                              const VersionTrigger& trigger, TimePoint time);
  void pack_locked();

  const std::filesystem::path data_dir_;
  const Clock& clock_;
  mutable std::mutex mutex_;
  std::unique_ptr<State> state_;
};

}  // namespace quelmo
