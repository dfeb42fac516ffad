/*
 * Maps the first three octets of a MAC address to the organisation named for them in an IEEE
 * registry text file. parse_oui_registry turns each line that carries the "(hex)" mark into an
 * entry keyed by six upper-case hex digits. OuiVendors fills its table through load, which vendor
 * runs once by std::call_once before its first lookup, so threads making a first call at the same
 * time wait for a single read. A file that cannot be opened leaves the table empty, and every
 * lookup then gives none.
 */
#include "layer2/oui_vendors.h"

#include <cctype>
#include <fstream>
#include <sstream>

#include "common/log.h"

namespace quelmo::layer2 {
namespace {

auto logger() {
  static auto instance = log::get("layer2.oui");
  return instance;
}

// The cast to unsigned char keeps std::isspace defined for bytes above 127.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
    text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  return text;
}

}  // namespace

std::unordered_map<std::string, std::string> parse_oui_registry(std::string_view text) {
  std::unordered_map<std::string, std::string> names;
  constexpr std::string_view MARK = "(hex)";
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a line end empties `text`, which ends the loop.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    const auto mark = line.find(MARK);
    if (mark == std::string_view::npos) continue;
    const std::string_view prefix = trimmed(line.substr(0, mark));
    const std::string_view name = trimmed(line.substr(mark + MARK.size()));
    // Only the eight-character "AA-BB-CC" form passes; a longer prefix or an entry with no name is
    // skipped.
    if (prefix.size() != 8 || name.empty()) continue;
    std::string key;
    for (char c : prefix) {
      if (c == '-') continue;
      // A non-hex character stops the key short, so the size check below rejects that line.
      if (!std::isxdigit(static_cast<unsigned char>(c))) break;
      key += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // emplace keeps the first name when a prefix appears twice.
    if (key.size() == 6) names.emplace(std::move(key), std::string(name));
  }
  return names;
}

OuiVendors::OuiVendors(std::filesystem::path file) : file_(std::move(file)) {}

void OuiVendors::load() const {
  std::ifstream in(file_, std::ios::binary);
  if (!in) {
    logger()->warn("No MAC vendor names: {} cannot be read (Debian package ieee-data)",
                   file_.string());
    return;
  }
  std::ostringstream text;
  text << in.rdbuf();
  // names_ is written only inside call_once, so lookups that follow read it without a lock.
  names_ = parse_oui_registry(text.str());
}

std::optional<std::string> OuiVendors::vendor(std::string_view mac) const {
  std::call_once(loaded_, [this] { load(); });
  // "aa:bb:cc:dd:ee:ff" keeps "aa:bb:cc", drops the colons and upper-cases to "AABBCC"; text under
  // eight characters has no prefix.
  if (mac.size() < 8) return std::nullopt;
  std::string key;
  for (char c : mac.substr(0, 8)) {
    if (c != ':') key += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  const auto at = names_.find(key);
  if (at == names_.end()) return std::nullopt;
  return at->second;
}

}  // namespace quelmo::layer2
