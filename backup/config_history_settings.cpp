/*
 * Keeps the history's notify flag and recipient list in a JSON file and in memory: load reads the
 * file through merged, get copies the values under the lock, and update merges a request into the
 * current values and writes the file before taking them.
 */
#include "backup/config_history_settings.h"

#include "common/json_file.h"
#include "common/log.h"
#include "common/utf8_text.h"

namespace quelmo {
namespace {

// Members not named keep their values, and every check throws before anything is returned.
// Recipients are replaced whole: blank or non-string entries are skipped, and an entry needs an
// '@' and none of space, comma, semicolon, angle brackets or line breaks, so "a@b, c@d" is
// refused.
ConfigHistoryValues merged(ConfigHistoryValues values, const nlohmann::json& update) {
  if (!update.is_object()) throw ConfigHistorySettingsError("Settings must be a JSON object");
  if (update.contains("notify")) {
    if (!update["notify"].is_boolean())
      throw ConfigHistorySettingsError("notify must be true or false");
    values.notify = update["notify"].get<bool>();
  }
  if (update.contains("recipients")) {
    const auto& list = update["recipients"];
    if (!list.is_array())
      throw ConfigHistorySettingsError("recipients must be a list of addresses");
    values.recipients.clear();
    for (const auto& entry : list) {
      const std::string address = entry.is_string() ? utf8::trim(entry.get<std::string>()) : "";
      if (address.empty()) continue;
      if (address.find('@') == std::string::npos ||
          address.find_first_of(" ,;<>\r\n") != std::string::npos)
        throw ConfigHistorySettingsError("Not an e-mail address: " + address);
      values.recipients.push_back(address);
    }
  }
  return values;
}

}  // namespace

nlohmann::ordered_json config_history_values_json(const ConfigHistoryValues& values) {
  return {{"notify", values.notify}, {"recipients", values.recipients}};
}

ConfigHistorySettings::ConfigHistorySettings(std::filesystem::path file) : file_(std::move(file)) {}

void ConfigHistorySettings::load() {
  ConfigHistoryValues loaded;
  const auto load = load_json_data_file(file_, [&](const nlohmann::ordered_json& stored) {
    loaded = merged({}, nlohmann::json(stored));
  });
  if (load.status == DataFileLoad::damaged) {
    loaded = {};
    log::get("backup.history")->warn("{}", load.problem);
  }
  std::lock_guard lock(mutex_);
  values_ = loaded;
}

ConfigHistoryValues ConfigHistorySettings::get() const {
  std::lock_guard lock(mutex_);
  return values_;
}

ConfigHistoryValues ConfigHistorySettings::update(const nlohmann::json& update) {
  std::lock_guard lock(mutex_);
  const ConfigHistoryValues values = merged(values_, update);
  // values_ changes only after the write returns, so a failed write leaves memory as it was.
  write_json_file(file_, config_history_values_json(values));
  values_ = values;
  return values;
}

}  // namespace quelmo
