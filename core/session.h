// The session cookie: the session's data signed with HMAC-SHA256 under the
// session-signing key, together with the time it was signed. The server keeps
// no table of sessions; a cookie whose signature is older than the lifetime,
// or whose signature does not match, is no session. Stateless and safe to use
// from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/time_text.h"

namespace quelmo {

inline constexpr const char* SESSION_COOKIE_NAME = "quelmo_session";
inline constexpr std::chrono::seconds SESSION_LIFETIME{8 * 3600};

class SessionCodec {
 public:
  explicit SessionCodec(std::string key) : key_(std::move(key)) {}

  // The cookie value holding `data` signed at `signed_at`.
  std::string encode(const nlohmann::json& data, TimePoint signed_at) const;

  // The session data, or nothing when the value is malformed, its signature
  // does not match, or it was signed more than SESSION_LIFETIME before `now`.
  std::optional<nlohmann::json> decode(const std::string& value, TimePoint now) const;

 private:
  std::string signature(const std::string& signed_part) const;

  std::string key_;
};

}  // namespace quelmo
