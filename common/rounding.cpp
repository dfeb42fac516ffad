/*
 * Rounds by printing the value with printf's %.*f and reading the text back. Also writes a double
 * as its shortest text that reads back as the same number.
 */
#include "common/rounding.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace quelmo {

double round_half_even(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return std::strtod(text, nullptr);
}

}  // namespace quelmo

namespace quelmo {

std::string float_text(double value) {
  std::string text = fmt::format("{}", value);
  // fmt writes 12.0 as "12", so ".0" is added. "1e+16" already has its exponent and is left as it
  // is.
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";  // "n": inf, nan
  return text;
}

}  // namespace quelmo
