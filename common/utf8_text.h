// UTF-8 text helpers: counting and cutting by code points, and the Unicode
// character classes the password rules and the event keys need.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quelmo::utf8 {

// Number of code points; an invalid byte counts as one.
std::size_t length(std::string_view text);

// The first `count` code points of `text`.
std::string prefix(std::string_view text, std::size_t count);

// True when `text` holds a code point of the class:
// upper-case letter (Lu), lower-case letter (Ll), decimal digit (Nd).
bool has_upper(std::string_view text);
bool has_lower(std::string_view text);
bool has_digit(std::string_view text);

// True when `text` is valid UTF-8.
bool is_valid(std::string_view text);

// `bytes` as valid UTF-8: each byte of an invalid sequence (overlong forms,
// surrogates and values beyond U+10FFFF included) becomes U+FFFD.
std::string with_replacements(std::string_view bytes);

// `text` without leading and trailing white space (ASCII and Unicode).
std::string trim(std::string_view text);

}  // namespace quelmo::utf8
