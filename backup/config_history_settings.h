// Settings of the configuration history, kept in "config_history.json" of
// the data directory: whether a new version of a switch's configuration is
// announced by e-mail, and to whom (empty: the alert recipients).
//
// Safe to call from any thread.
#pragma once

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace quelmo {

inline constexpr const char* CONFIG_HISTORY_SETTINGS_FILE = "config_history.json";

struct ConfigHistoryValues {
  bool notify = true;
  std::vector<std::string> recipients;  // empty: the alert recipients
  bool operator==(const ConfigHistoryValues&) const = default;
};

class ConfigHistorySettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

nlohmann::ordered_json config_history_values_json(const ConfigHistoryValues& values);

class ConfigHistorySettings {
 public:
  // Touches nothing until `load`.
  explicit ConfigHistorySettings(std::filesystem::path file);

  // A missing file gives the defaults; a damaged one is moved aside.
  void load();
  ConfigHistoryValues get() const;
  // Stores the members of `update` that it has ("notify", "recipients") and
  // returns the values. Throws ConfigHistorySettingsError (nothing stored)
  // or std::system_error.
  ConfigHistoryValues update(const nlohmann::json& update);

 private:
  const std::filesystem::path file_;
  mutable std::mutex mutex_;
  ConfigHistoryValues values_;
};

}  // namespace quelmo
