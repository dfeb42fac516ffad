/*
 * Walks UTF-8 text one code point at a time through utf8proc, and builds counting, cutting, class
 * tests, validity checks and trimming on that one walk, where a malformed byte always advances by
 * one and is seen as code point -1. with_replacements decodes by hand instead, so that it can keep
 * each valid sequence byte for byte and swap every other byte for U+FFFD.
 */
#include "common/utf8_text.h"

#include <utf8proc.h>

#include <cstdint>
#include <functional>

namespace quelmo::utf8 {
namespace {

// Calls `visit(code_point, byte_offset, byte_length)` for every code point;
// an invalid byte is reported as code point -1 of length 1.
void for_each(std::string_view text,
              const std::function<bool(utf8proc_int32_t, std::size_t, std::size_t)>& visit) {
  std::size_t offset = 0;
  while (offset < text.size()) {
    utf8proc_int32_t cp = -1;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + offset),
                              static_cast<utf8proc_ssize_t>(text.size() - offset), &cp);
    // A failed decode still moves one byte, so the walk always ends and each bad byte counts once;
    // the visitor stops the walk by returning false.
    std::size_t step = n > 0 ? static_cast<std::size_t>(n) : 1;
    if (n <= 0) cp = -1;
    if (!visit(cp, offset, step)) return;
    offset += step;
  }
}

bool has_category(std::string_view text, utf8proc_category_t category) {
  bool found = false;
  for_each(text, [&](utf8proc_int32_t cp, std::size_t, std::size_t) {
    if (cp >= 0 && utf8proc_category(cp) == category) found = true;
    // Returning false once a match is found stops the walk early.
    return !found;
  });
  return found;
}

bool is_space(utf8proc_int32_t cp) {
  if (cp < 0) return false;
  // Control characters that count as space are listed by hand, since they are not in the separator
  // categories; an invalid byte (-1) is never space.
  if (cp == ' ' || (cp >= 0x09 && cp <= 0x0d) || (cp >= 0x1c && cp <= 0x1f) || cp == 0x85)
    return true;
  auto category = utf8proc_category(cp);
  return category == UTF8PROC_CATEGORY_ZS || category == UTF8PROC_CATEGORY_ZL ||
         category == UTF8PROC_CATEGORY_ZP;
}

}  // namespace

std::size_t length(std::string_view text) {
  std::size_t count = 0;
  for_each(text, [&](utf8proc_int32_t, std::size_t, std::size_t) {
    ++count;
    return true;
  });
  return count;
}

std::string prefix(std::string_view text, std::size_t count) {
  std::size_t end = 0, seen = 0;
  for_each(text, [&](utf8proc_int32_t, std::size_t offset, std::size_t step) {
    // Checked before counting, so the code point after the wanted ones ends the walk, and a count
    // of 0 leaves end at 0. For "héllo" and 2, end is 3: one byte for h, two for é.
    if (seen == count) return false;
    ++seen;
    end = offset + step;
    return true;
  });
  return std::string(text.substr(0, end));
}

bool has_upper(std::string_view text) { return has_category(text, UTF8PROC_CATEGORY_LU); }
bool has_lower(std::string_view text) { return has_category(text, UTF8PROC_CATEGORY_LL); }
bool has_digit(std::string_view text) { return has_category(text, UTF8PROC_CATEGORY_ND); }

bool is_valid(std::string_view text) {
  bool valid = true;
  for_each(text, [&](utf8proc_int32_t cp, std::size_t, std::size_t) {
    if (cp < 0) valid = false;
    return valid;
  });
  return valid;
}

std::string trim(std::string_view text) {
  // begin starts at text.size() as an unset mark; text of only white space leaves begin past end
  // and gives an empty result.
  std::size_t begin = text.size(), end = 0;
  for_each(text, [&](utf8proc_int32_t cp, std::size_t offset, std::size_t step) {
    if (!is_space(cp)) {
      if (begin == text.size()) begin = offset;
      end = offset + step;
    }
    return true;
  });
  if (begin >= end) return "";
  return std::string(text.substr(begin, end - begin));
}

// `bytes` as valid UTF-8: each byte of an invalid sequence becomes U+FFFD.
std::string with_replacements(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    // The sequence length comes from the lead byte; a continuation byte, or 0xF8 and above, as a
    // lead gives 0, which is invalid.
    std::size_t length = lead < 0x80           ? 1
                         : (lead >> 5) == 0x6  ? 2
                         : (lead >> 4) == 0xE  ? 3
                         : (lead >> 3) == 0x1E ? 4
                                               : 0;
    bool valid = length > 0 && i + length <= bytes.size();
    // The lead keeps 7 - length bits: 0x1F for two bytes, 0x0F for three, 0x07 for four.
    std::uint32_t point = length == 1 ? lead : (length == 0 ? 0 : lead & (0x7Fu >> length));
    for (std::size_t k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(bytes[i + k]);
      valid = (next & 0xC0) == 0x80;
      point = (point << 6) | (next & 0x3Fu);
    }
    // Overlong forms, surrogates and values beyond U+10FFFF are invalid too.
    if (valid) {
      valid = !(length == 2 && point < 0x80) && !(length == 3 && point < 0x800) &&
              !(length == 4 && (point < 0x10000 || point > 0x10FFFF)) &&
              !(point >= 0xD800 && point <= 0xDFFF);
    }
    if (valid) {
      text.append(bytes.substr(i, length));
      i += length;
    } else {
      text += "\xEF\xBF\xBD";
      // Only one byte is replaced and the scan resumes at the next, so "\xC0\x80" (an overlong
      // NUL) becomes two U+FFFD.
      ++i;
    }
  }
  return text;
}

}  // namespace quelmo::utf8
