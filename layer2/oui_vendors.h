// MAC vendor names from the IEEE registry file (Debian's ieee-data,
// "/usr/share/ieee-data/oui.txt"): the organisation behind the first three
// octets of a MAC. Read once, at the first lookup; a missing file gives no
// names. Safe from any thread.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quelmo::layer2 {

inline constexpr const char* IEEE_OUI_FILE = "/usr/share/ieee-data/oui.txt";

class OuiVendors {
 public:
  explicit OuiVendors(std::filesystem::path file = IEEE_OUI_FILE);

  // The organisation of `mac` (canonical "AA:BB:..." text); none when the
  // registry has no entry for it.
  std::optional<std::string> vendor(std::string_view mac) const;

 private:
  void load() const;

  const std::filesystem::path file_;
  mutable std::once_flag loaded_;
  mutable std::unordered_map<std::string, std::string> names_;  // "AABBCC" → name
};

// The registry lines "AA-BB-CC   (hex)\t\tName" as prefix "AABBCC" → name.
std::unordered_map<std::string, std::string> parse_oui_registry(std::string_view text);

}  // namespace quelmo::layer2
