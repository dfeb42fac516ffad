// The enterprise link's settings, "enterprise.json" (owner-only: it holds
// the API key): the central dashboard's URL, the key, the push interval, the
// enabled flag and the outcome of the last push. Every read-change-write of
// the file runs under one lock; the network calls never do. Safe from any
// thread.
#pragma once

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/data_dir.h"

namespace quelmo {

inline constexpr const char* ENTERPRISE_FILE = "enterprise.json";

class EnterpriseSettings {
 public:
  explicit EnterpriseSettings(const DataDir& dir);

  // The settings; the defaults when there is no file (a damaged file is set
  // aside and reads as the defaults).
  nlohmann::ordered_json load() const;
  // The settings with a stored key shown as the mask.
  nlohmann::ordered_json masked() const;

  // Replaces the four settings from a request body and saves. The mask as
  // key keeps the stored key, unless the URL changes: a key is never sent
  // to another server than the one it was given for. Throws HttpError 400
  // for a URL that is not http(s), or an interval that is not a whole
  // number; the file is then unchanged. Returns the saved settings.
  nlohmann::ordered_json save_from_request(const nlohmann::json& body);

  // Records a push outcome, changing only those two members of the
  // settings as they are now (a change saved meanwhile stays).
  void record_push(const std::optional<std::string>& last_push, const std::string& status);

 private:
  nlohmann::ordered_json load_locked() const;

  const DataDir& dir_;
  mutable std::mutex mutex_;
};

// The URL with its trailing "/" characters removed.
std::string enterprise_base_url(const std::string& url);

}  // namespace quelmo
