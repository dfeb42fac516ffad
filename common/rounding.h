// Rounding to a number of decimals the way the program's texts show
// numbers: the exact binary value is rounded, an exact half to even (as
// "%.1f" does), so 0.25 gives 0.2 and 0.35 gives 0.3 (0.35 is a little less
// than a half).
#pragma once

#include <string>

namespace quelmo {

double round_half_even(double value, int decimals);

}  // namespace quelmo

namespace quelmo {

// `value` as the shortest decimal text that reads back as the same number,
// always with a fraction or exponent ("12.0", "33.3", "1e+16").
std::string float_text(double value);

}  // namespace quelmo
