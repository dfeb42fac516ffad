#include "common/host_address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <string_view>

namespace quelmo {
namespace {

bool is_host_name(const std::string& text) {
  if (text.empty() || text.size() > 253) return false;
  std::size_t label_start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '.') {
      const std::size_t length = i - label_start;
      // A single final dot (a fully qualified name) is allowed.
      if (length == 0) {
        if (i == text.size() && label_start > 0) break;
        return false;
      }
      if (length > 63 || text[label_start] == '-' || text[i - 1] == '-') return false;
      label_start = i + 1;
      continue;
    }
    const char c = text[i];
    const bool allowed =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!allowed) return false;
  }
  // A last label of digits alone makes a mistyped address ("999.1.1.1"),
  // never a name: top-level domains are not numeric.
  std::string_view last(text);
  if (last.back() == '.') last.remove_suffix(1);
  last.remove_prefix(last.rfind('.') == std::string_view::npos ? 0 : last.rfind('.') + 1);
  return !std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool is_host_address(const std::string& text) {
  unsigned char address[16];
  if (::inet_pton(AF_INET, text.c_str(), address) == 1) return true;
  if (::inet_pton(AF_INET6, text.c_str(), address) == 1) return true;
  return text.find('\0') == std::string::npos && is_host_name(text);
}

}  // namespace quelmo
