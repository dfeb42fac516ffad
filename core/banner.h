// The console banner printed once the program has started.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace quelmo {

// The six banner lines, each ending in a line feed. When
// `initial_password_file` is set, one more line before the closing rule
// tells where the first administrator's password is.
std::string banner_text(std::size_t switch_count, int http_port,
                        const std::optional<std::string>& initial_password_file = std::nullopt);

}  // namespace quelmo
