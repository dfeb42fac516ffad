// Throttles a repeated warning to one log line a minute: the lines left out
// are counted into the next one, so a flood of the same fault reads as one
// line with a count, not as thousands of lines.
//
// Not thread-safe: one owner (a receiving thread) uses it.
#pragma once

#include <chrono>
#include <cstdint>
#include <utility>

namespace quelmo {

class MinuteLog {
 public:
  using Time = std::chrono::steady_clock::time_point;

  // True when a line may be written at `now`; `left_out` is then how many
  // were not written since the last one.
  bool due(Time now, std::uint64_t& left_out) {
    if (written_ && now - last_ < std::chrono::minutes(1)) {
      ++left_out_;
      return false;
    }
    written_ = true;
    last_ = now;
    left_out = std::exchange(left_out_, 0);
    return true;
  }

 private:
  bool written_ = false;
  Time last_{};
  std::uint64_t left_out_ = 0;
};

}  // namespace quelmo
