#include "core/banner.h"

#include <fmt/format.h>

namespace quelmo {

std::string banner_text(std::size_t switch_count, int http_port,
                        const std::optional<std::string>& initial_password_file) {
  const std::string rule(60, '=');
  std::string text = rule + "\n";
  text += "  Quelmo \u2014 Cisco Switch Monitor\n";
  text += fmt::format("  Switches    : {} configured\n", switch_count);
  text += "  Config dir  : ~/Quelmo/\n";
  text += fmt::format("  Dashboard   : http://localhost:{}\n", http_port);
  if (initial_password_file) {
    text += fmt::format("  First login : user admin, password in {}\n", *initial_password_file);
  }
  text += rule + "\n";
  return text;
}

}  // namespace quelmo
