// The bearer token that a Prometheus server presents to scrape "/metrics":
// 64 hexadecimal digits in the file "metrics_token" of the data directory
// (owner-only), made at the first start, replaced on an administrator's
// request. The token is never logged.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

namespace quelmo {

inline constexpr const char* METRICS_TOKEN_FILE = "metrics_token";

class MetricsToken {
 public:
  // Reads the token from `file`, or makes one there when the file is
  // missing or empty. Throws std::system_error when it cannot be written.
  explicit MetricsToken(std::filesystem::path file);

  std::string value() const;
  // Replaces the token (the old one stops working at once) and returns the
  // new one. Throws std::system_error when it cannot be written; the old
  // token stays then.
  std::string regenerate();
  // True when `presented` is the token, compared in constant time.
  bool accepts(std::string_view presented) const;

 private:
  const std::filesystem::path file_;
  mutable std::mutex mutex_;
  std::string token_;
};

}  // namespace quelmo
