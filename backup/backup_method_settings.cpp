/*
 * Keeps each switch's backup method in one JSON file that is read afresh on every query and
 * rewritten whole on every change. Each public method takes mutex_ and reads through load_locked;
 * the two setters also hold a FileLock on the file across their read, change and save_locked.
 */
#include "backup/backup_method_settings.h"

#include <nlohmann/json.hpp>

#include "common/json_file.h"
#include "common/log.h"

namespace quelmo {
namespace {

auto logger() {
  static auto instance = log::get("backup.methods");
  return instance;
}

}  // namespace

BackupMethodSettings::BackupMethodSettings(std::filesystem::path file) : file_(std::move(file)) {}

// Starts from the defaults and overlays what parses: a default_method string naming no known
// method reads as tftp, and switch entries that are not strings or not known methods are skipped.
// A damaged file is logged, not thrown.
BackupMethodSettings::Settings BackupMethodSettings::load_locked() const {
  Settings settings;
  const auto load = load_json_data_file(file_, [&](const nlohmann::ordered_json& value) {
    if (!value.is_object()) throw std::runtime_error("not a JSON object");
    const auto fallback = value.find("default_method");
    if (fallback != value.end() && fallback->is_string()) {
      settings.default_method =
          parse_backup_method(fallback->get<std::string>()).value_or(BackupMethod::tftp);
    }
    const auto switches = value.find("switches");
    // Without a "switches" object only the default is taken.
    if (switches == value.end() || !switches->is_object()) return;
    for (const auto& [ip, entry] : switches->items()) {
      if (!entry.is_string()) continue;
      if (const auto method = parse_backup_method(entry.get<std::string>()))
        settings.switches[ip] = *method;
    }
  });
  if (load.status == DataFileLoad::damaged) logger()->error("{}", load.problem);
  return settings;
}

void BackupMethodSettings::save_locked(const Settings& settings) {
  nlohmann::ordered_json switches = nlohmann::ordered_json::object();
  // Only switches with a method of their own are written; those set to "default" were erased.
  for (const auto& [ip, method] : settings.switches) switches[ip] = backup_method_name(method);
  write_json_file(file_, {{"default_method", backup_method_name(settings.default_method)},
                          {"switches", switches}});
}

BackupMethod BackupMethodSettings::method_for(const std::string& ip) const {
  std::lock_guard lock(mutex_);
  const Settings settings = load_locked();
  const auto own = settings.switches.find(ip);
  return own == settings.switches.end() ? settings.default_method : own->second;
}

std::string BackupMethodSettings::get(const std::string& ip) const {
  std::lock_guard lock(mutex_);
  const Settings settings = load_locked();
  const auto own = settings.switches.find(ip);
  // A switch without an entry answers "default", not the default's name, so a caller can tell
  // following the default from choosing the same method.
  return own == settings.switches.end() ? BACKUP_METHOD_DEFAULT : backup_method_name(own->second);
}

bool BackupMethodSettings::set(const std::string& ip, const std::string& method) {
  const auto chosen = parse_backup_method(method);
  // "default" passes with no chosen method and erases the entry below; any other unknown name
  // returns before the file is touched.
  if (!chosen && method != BACKUP_METHOD_DEFAULT) return false;
  // The file lock is taken before the mutex and held over both the load and the save.
  FileLock file_lock(file_);
  std::lock_guard lock(mutex_);
  Settings settings = load_locked();
  if (chosen) {
    settings.switches[ip] = *chosen;
  } else {
    settings.switches.erase(ip);
  }
  save_locked(settings);
  return true;
}

BackupMethod BackupMethodSettings::default_method() const {
  std::lock_guard lock(mutex_);
  return load_locked().default_method;
}

bool BackupMethodSettings::set_default_method(const std::string& method) {
  const auto chosen = parse_backup_method(method);
  if (!chosen) return false;
  FileLock file_lock(file_);
  std::lock_guard lock(mutex_);
  Settings settings = load_locked();
  settings.default_method = *chosen;
  save_locked(settings);
  return true;
}

}  // namespace quelmo
