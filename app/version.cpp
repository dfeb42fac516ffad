/*
 * Formats the one-line version text from VERSION and, when set, BUILD_COMMIT.
 */
#include "app/version.h"

namespace quelmo {

std::string version_line() {
  std::string line = std::string("quelmo ") + VERSION;
  if (*BUILD_COMMIT) line += std::string(" (commit ") + BUILD_COMMIT + ")";
  return line;
}

}  // namespace quelmo
