// Fuzzes the masking of configuration secrets (backup/config_secrets.cpp)
// with any text a switch may upload: nothing crashes, the text keeps its
// lines, every line it changes carries the mask in place of what it took
// away and keeps the words before it, and masking twice changes nothing
// more.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "backup/config_secrets.h"
#include "fuzz_check.h"

using namespace quelmo;

namespace {

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string_view::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  lines.push_back(text.substr(start));
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string masked = mask_config_secrets(text);

  const auto before = lines_of(text);
  const auto after = lines_of(masked);
  FUZZ_CHECK(before.size() == after.size(), "every line stays a line");
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (before[i] == after[i]) continue;
    const std::size_t mask = after[i].find(CONFIG_SECRET_MASK);
    FUZZ_CHECK(mask != std::string_view::npos, "a changed line carries the mask");
    FUZZ_CHECK(before[i].substr(0, mask) == after[i].substr(0, mask),
               "the words before the first secret are kept");
  }
  FUZZ_CHECK(mask_config_secrets(masked) == masked, "masking twice changes nothing more");
  return 0;
}
