// How each switch is backed up: "backup_methods.json" in the data folder,
// {"default_method": "tftp", "switches": {"<ip>": "ssh"}}, where a switch
// without an entry follows the default. The file is written only when a
// setting is saved (never by the constructor or a read), whole and
// atomically; a read of a missing file gives the defaults ("tftp"). Entries
// holding unknown values are read as absent. Safe from any thread: one
// lock guards each read and each save.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "backup/backup_operations.h"

namespace quelmo {

inline constexpr const char* BACKUP_METHODS_FILE = "backup_methods.json";
// What get() answers for a switch that follows the default.
inline constexpr const char* BACKUP_METHOD_DEFAULT = "default";

class BackupMethodSettings {
 public:
  explicit BackupMethodSettings(std::filesystem::path file);
  BackupMethodSettings(const BackupMethodSettings&) = delete;
  BackupMethodSettings& operator=(const BackupMethodSettings&) = delete;

  // The method a backup of `ip` uses: its own, else the default.
  BackupMethod method_for(const std::string& ip) const;
  // "tftp", "ssh" or "default" (no method of its own).
  std::string get(const std::string& ip) const;
  // Sets the method of `ip` ("tftp" or "ssh"; "default" removes its own)
  // and saves. False, with nothing changed, for any other value. Throws
  // std::system_error when the file cannot be written (nothing changes).
  bool set(const std::string& ip, const std::string& method);

  BackupMethod default_method() const;
  // Sets the default ("tftp" or "ssh") and saves; false for anything else.
  // Throws std::system_error when the file cannot be written.
  bool set_default_method(const std::string& method);

 private:
  struct Settings {
    BackupMethod default_method = BackupMethod::tftp;
    std::map<std::string, BackupMethod> switches;
  };
  Settings load_locked() const;
  void save_locked(const Settings& settings);

  const std::filesystem::path file_;
  mutable std::mutex mutex_;
};

}  // namespace quelmo
