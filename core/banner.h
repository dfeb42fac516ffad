// The console banner printed once the program has started.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace quelmo {

struct BannerFacts {
  std::size_t switch_count = 0;
  std::string dashboard_url;  // dashboard_url() of where the server listens
  std::string data_dir;       // empty: the default, ~/Quelmo/
  std::optional<std::string> initial_password_file;
};

// The address to open the dashboard at: `host` as given, "localhost" for a
// wildcard address, IPv6 in brackets.
std::string dashboard_url(bool secure, const std::string& host, int port);

// The six banner lines, each ending in a line feed. When
// `initial_password_file` is set, one more line before the closing rule
// tells where the first administrator's password is.
std::string banner_text(const BannerFacts& facts);

}  // namespace quelmo
