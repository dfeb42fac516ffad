/*
 * Decides whether a configuration line is noise by its prefix after leading spaces, and filters a
 * line list keeping its order.
 */
#include "backup/config_noise.h"

namespace quelmo {

bool is_config_noise(std::string_view line) {
  const auto start = line.find_first_not_of(' ');
  // A blank or all-space line is never noise.
  if (start == std::string_view::npos) return false;
  line.remove_prefix(start);
  for (const std::string_view prefix : CONFIG_NOISE_PREFIXES) {
    if (line.starts_with(prefix)) return true;
  }
  return false;
}

std::vector<std::string> without_config_noise(const std::vector<std::string>& lines) {
  std::vector<std::string> kept;
  kept.reserve(lines.size());
  for (const auto& line : lines) {
    if (!is_config_noise(line)) kept.push_back(line);
  }
  return kept;
}

}  // namespace quelmo
