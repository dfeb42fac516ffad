/*
 * Small text helpers that take apart the OID and value strings of walked SNMP rows: trimming,
 * splitting an OID into sub-identifiers, taking the last or second-to-last one, stripping a type
 * word and quotes from a value, and turning eight hex digits into a dotted IPv4 address. They keep
 * no state.
 */
#include "layer2/row_text.h"

#include <fmt/format.h>

#include "common/hex_digit.h"

namespace quelmo::layer2 {
namespace {

// Space plus the control range tab to carriage return, without the C locale.
bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

std::string_view trim_blank(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

std::vector<std::string_view> oid_parts(std::string_view oid) {
  while (!oid.empty() && oid.front() == '.') oid.remove_prefix(1);
  while (!oid.empty() && oid.back() == '.') oid.remove_suffix(1);
  std::vector<std::string_view> parts;
  // Text that is empty or only dots gives no parts.
  if (oid.empty()) return parts;
  for (std::size_t start = 0;;) {
    const auto dot = oid.find('.', start);
    // With npos the substring runs to the end; empty inner parts are kept, so "1..3" gives {"1",
    // "", "3"}.
    parts.push_back(oid.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

std::string last_part(std::string_view oid) {
  const auto parts = oid_parts(oid);
  return parts.empty() ? "" : std::string(parts.back());
}

std::string second_to_last_part(std::string_view oid) {
  const auto parts = oid_parts(oid);
  return parts.size() < 2 ? "" : std::string(parts[parts.size() - 2]);
}

std::string clean_value(std::string_view value, std::string_view prefix) {
  std::string text(value);
  if (!prefix.empty()) {
    // Every occurrence is removed, not only a leading one; the search resumes where the erased
    // text began.
    for (auto at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at)) {
      text.erase(at, prefix.size());
    }
  }
  // Quotes are stripped after trimming and all repeated ones go, but blanks just inside the quotes
  // stay.
  std::string_view trimmed = trim_blank(text);
  while (!trimmed.empty() && trimmed.front() == '"') trimmed.remove_prefix(1);
  while (!trimmed.empty() && trimmed.back() == '"') trimmed.remove_suffix(1);
  return std::string(trimmed);
}

std::optional<std::string> dotted_from_hex(std::string_view hex) {
  if (hex.size() != 8) return std::nullopt;
  int bytes[4];
  for (int i = 0; i < 4; ++i) {
    const int high = hex_digit(hex[2 * i]);
    const int low = hex_digit(hex[2 * i + 1]);
    // A negative digit value marks a non-hex character. Example: "c0a80101" gives 192, 168, 1, 1.
    if (high < 0 || low < 0) return std::nullopt;
    bytes[i] = high * 16 + low;
  }
  return fmt::format("{}.{}.{}.{}", bytes[0], bytes[1], bytes[2], bytes[3]);
}

}  // namespace quelmo::layer2
