/*
 * Keeps the enterprise link's settings in a JSON file in the data directory. load_locked starts
 * from the defaults and replaces them whole with the file's object when there is one. Every public
 * read-change-write takes the mutex and rereads through load_locked, so a save and a push record
 * cannot overwrite each other. save_from_request checks the request before it takes the lock, and
 * masked hides the key for display.
 */
#include "central/enterprise_settings.h"

#include "central/enterprise_link.h"
#include "common/json_file.h"
#include "common/log.h"
#include "common/secret_mask.h"
#include "common/utf8_text.h"
#include "core/web_server.h"
#include "poller/inventory.h"

namespace quelmo {
namespace {

auto logger() {
  static auto instance = log::get("central.settings");
  return instance;
}

// These apply only when there is no usable file: a file's object replaces them entirely, so a
// member missing from the file stays missing.
nlohmann::ordered_json defaults() {
  return {{"enterprise_url", ""},
          {"enterprise_api_key", ""},
          {"enterprise_push_interval", 300},
          {"enterprise_enabled", false},
          {"enterprise_last_push", nullptr},
          {"enterprise_push_status", "not_configured"}};
}

// Loose truthiness: null, false, 0, "", [] and {} are false, everything else is true, so the
// string "false" counts as enabled.
bool truth_of(const nlohmann::json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0;
  // json::empty() is false for every string: ask the text itself.
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  if (value.is_array() || value.is_object()) return !value.empty();
  return true;
}

bool is_http_url(const std::string& url) {
  std::string lower = url.substr(0, 8);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::size_t host_start = lower.rfind("https://", 0) == 0  ? 8
                                 : lower.rfind("http://", 0) == 0 ? 7
                                                                  : 0;
  return host_start != 0 && url.size() > host_start && url[host_start] != '/';
}

}  // namespace

std::string enterprise_base_url(const std::string& url) {
  std::string base = url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

EnterpriseSettings::EnterpriseSettings(const DataDir& dir) : dir_(dir) {}

nlohmann::ordered_json EnterpriseSettings::load_locked() const {
  nlohmann::ordered_json settings = defaults();
  const auto outcome =
      load_json_data_file(dir_.file(ENTERPRISE_FILE), [&](const nlohmann::ordered_json& value) {
        // A top-level value that is not an object is rejected by throwing before the assignment,
        // which leaves `settings` at the defaults.
        if (!value.is_object()) throw std::runtime_error("not an object of settings");
        settings = value;
      });
  if (outcome.status == DataFileLoad::damaged)
    logger()->error("Could not load enterprise settings: {}", outcome.problem);
  return settings;
}

nlohmann::ordered_json EnterpriseSettings::load() const {
  std::lock_guard lock(mutex_);
  return load_locked();
}

nlohmann::ordered_json EnterpriseSettings::masked() const {
  auto settings = load();
  if (const auto key = settings.find("enterprise_api_key");
      key != settings.end() && key->is_string() && !key->get_ref<const std::string&>().empty()) {
    *key = SECRET_MASK;
  }
  return settings;
}

nlohmann::ordered_json EnterpriseSettings::save_from_request(const nlohmann::json& body) {
  // All checks come before the lock and the file read, so a 400 leaves the file unchanged. A
  // missing or null interval means 300, and a missing enabled flag means false.
  const std::string url = utf8::trim(text_member(body, "enterprise_url", ""));
  if (!url.empty() && !is_http_url(url))
    throw HttpError(400, "Enterprise URL must start with http:// or https://");
  const std::string key = utf8::trim(text_member(body, "enterprise_api_key", ""));
  std::optional<long long> interval = 300;
  if (const auto it = body.find("enterprise_push_interval"); it != body.end() && !it->is_null()) {
    interval = whole_number(*it);
  }
  if (!interval) throw HttpError(400, "Push interval must be a whole number of seconds");
  const bool enabled = body.contains("enterprise_enabled") && truth_of(body["enterprise_enabled"]);

  std::lock_guard lock(mutex_);
  nlohmann::ordered_json settings = load_locked();
  // value() and the string check cover a file that lacks these members or holds a non-string key;
  // either one reads as "".
  const std::string stored_url = settings.value("enterprise_url", "");
  const std::string stored_key = settings["enterprise_api_key"].is_string()
                                     ? settings["enterprise_api_key"].get<std::string>()
                                     : "";
  std::string new_key = key;
  if (key == SECRET_MASK) {
    // The key stays with the server it was given for.
    new_key = enterprise_base_url(url) == enterprise_base_url(stored_url) ? stored_key : "";
  }
  settings["enterprise_url"] = url;
  settings["enterprise_api_key"] = new_key;
  settings["enterprise_push_interval"] = *interval;
  settings["enterprise_enabled"] = enabled;
  // Owner-only because the file holds the API key.
  write_json_file(dir_.file(ENTERPRISE_FILE), settings, FileMode::owner_only);
  logger()->info("Enterprise config updated: {} enabled={}", url_for_log(url),
                 enabled ? "True" : "False");
  return settings;
}

// Rereads the file under the lock so a save made since the push began is kept; nullopt leaves the
// previous last_push time.
void EnterpriseSettings::record_push(const std::optional<std::string>& last_push,
                                     const std::string& status) {
  std::lock_guard lock(mutex_);
  nlohmann::ordered_json settings = load_locked();
  if (last_push) settings["enterprise_last_push"] = *last_push;
  settings["enterprise_push_status"] = status;
  write_json_file(dir_.file(ENTERPRISE_FILE), settings, FileMode::owner_only);
}

}  // namespace quelmo
