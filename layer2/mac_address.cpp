#include "layer2/mac_address.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace quelmo::layer2 {
namespace {

// White space as a trim of every Unicode space would meet it in ASCII,
// including the information separators U+001C to U+001F.
bool is_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f');
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

std::string upper(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return result;
}

std::string hex_byte(unsigned value) {
  static constexpr char DIGITS[] = "0123456789ABCDEF";
  return {DIGITS[(value >> 4) & 0xF], DIGITS[value & 0xF]};
}

std::string join_bytes(const std::vector<unsigned>& bytes) {
  std::string result;
  for (const unsigned byte : bytes) {
    if (!result.empty()) result += ':';
    result += hex_byte(byte);
  }
  return result;
}

// The code points of `text` read as UTF-8; a text that is not valid UTF-8 is
// taken one byte per character.
std::vector<std::uint32_t> code_points(std::string_view text) {
  std::vector<std::uint32_t> bytes(text.begin(), text.end());
  for (auto& byte : bytes) byte &= 0xFF;
  std::vector<std::uint32_t> points;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    if (lead < 0x80) {
      length = 1;
    } else if ((lead >> 5) == 0x6) {
      length = 2;
    } else if ((lead >> 4) == 0xE) {
      length = 3;
    } else if ((lead >> 3) == 0x1E) {
      length = 4;
    }
    if (length == 0 || i + length > text.size()) return bytes;
    std::uint32_t point = length == 1 ? lead : lead & (0x7Fu >> length);
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return bytes;
      point = (point << 6) | (next & 0x3Fu);
    }
    points.push_back(point);
    i += length;
  }
  return points;
}

// "0x" and twelve characters, cut into six pairs.
std::optional<std::string> from_0x(std::string_view text) {
  if (text.size() < 2 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return std::nullopt;
  const std::string_view rest = text.substr(2);
  if (code_points(rest).size() != 12) return std::nullopt;
  if (rest.size() != 12) {
    // Twelve characters, some beyond ASCII: pairs of whole characters.
    std::string result;
    std::size_t i = 0;
    for (int pair = 0; pair < 6; ++pair) {
      if (pair > 0) result += ':';
      for (int k = 0; k < 2; ++k) {
        std::size_t end = i + 1;
        while (end < rest.size() && (static_cast<unsigned char>(rest[end]) & 0xC0) == 0x80) ++end;
        result.append(rest.substr(i, end - i));
        i = end;
      }
    }
    return upper(result);
  }
  std::string result;
  for (std::size_t i = 0; i < 12; i += 2) {
    if (i > 0) result += ':';
    result.append(rest.substr(i, 2));
  }
  return upper(result);
}

// Six pairs of hex digits separated by ":" or "-".
std::optional<std::string> from_separated_pairs(std::string_view text) {
  if (text.size() != 17) return std::nullopt;
  for (std::size_t i = 0; i < 17; ++i) {
    const bool separator_place = i % 3 == 2;
    if (separator_place ? (text[i] != ':' && text[i] != '-') : !is_hex(text[i])) {
      return std::nullopt;
    }
  }
  std::string result = upper(text);
  for (char& c : result) {
    if (c == '-') c = ':';
  }
  return result;
}

// A decimal integer (optional sign) reduced to its low eight bits, as a
// two's-complement mask of any size would.
std::optional<unsigned> low_byte_of_integer(std::string_view part) {
  bool negative = false;
  if (!part.empty() && (part.front() == '+' || part.front() == '-')) {
    negative = part.front() == '-';
    part.remove_prefix(1);
  }
  if (part.empty()) return std::nullopt;
  unsigned remainder = 0;
  for (const char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
    remainder = (remainder * 10 + static_cast<unsigned>(c - '0')) % 256;
  }
  return negative ? (256 - remainder) % 256 : remainder;
}

// Six decimal numbers split by runs of white space or commas.
std::optional<std::string> from_decimal_parts(std::string_view text) {
  const auto separator = [](char c) { return is_space(c) || c == ','; };
  std::vector<std::string_view> parts;
  for (std::size_t i = 0;;) {
    std::size_t end = i;
    while (end < text.size() && !separator(text[end])) ++end;
    parts.push_back(text.substr(i, end - i));
    if (end == text.size()) break;
    while (end < text.size() && separator(text[end])) ++end;
    i = end;
  }
  if (parts.size() != 6) return std::nullopt;
  std::vector<unsigned> bytes;
  for (const std::string_view part : parts) {
    const auto byte = low_byte_of_integer(part);
    if (!byte) return std::nullopt;
    bytes.push_back(*byte);
  }
  return join_bytes(bytes);
}

// Six characters of one byte each.
std::optional<std::string> from_six_bytes(std::string_view text) {
  const std::vector<std::uint32_t> points = code_points(text);
  if (points.size() != 6) return std::nullopt;
  std::vector<unsigned> bytes;
  for (const std::uint32_t point : points) {
    if (point > 0xFF) return std::nullopt;
    bytes.push_back(point);
  }
  return join_bytes(bytes);
}

// Six pairs of hex digits once ":" and "-" are gone.
std::optional<std::string> from_hex_pairs(std::string_view text) {
  std::string compact;
  for (const char c : text) {
    if (c != ':' && c != '-') compact += c;
  }
  std::string result;
  int pairs = 0;
  for (std::size_t i = 0; i + 1 < compact.size();) {
    if (is_hex(compact[i]) && is_hex(compact[i + 1])) {
      if (pairs > 0) result += ':';
      result.append(compact, i, 2);
      ++pairs;
      i += 2;
    } else {
      ++i;
    }
  }
  if (pairs != 6) return std::nullopt;
  return upper(result);
}

}  // namespace

std::string mac_from_octets(std::string_view value) {
  const std::string_view text = trim(value);
  for (const auto form :
       {from_0x, from_separated_pairs, from_decimal_parts, from_six_bytes, from_hex_pairs}) {
    if (auto mac = form(text)) return *mac;
  }
  return upper(text);
}

}  // namespace quelmo::layer2
