// The one clock of the program and the time texts it writes.
// `Clock` is an interface so that tests can set the time; `system_clock()`
// is the real one. All texts are local time.
#pragma once

#include <chrono>
#include <string>

namespace quelmo {

using TimePoint = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
};

// The wall clock. Shared, stateless, safe from any thread.
const Clock& system_clock();

// Seconds since the epoch, with fractions.
double to_seconds(TimePoint t);

// "%Y-%m-%d %H:%M:%S" in local time.
std::string local_time_text(TimePoint t);

// `t` in local time with a strftime `format` of at most 60 characters out.
std::string local_time_text(TimePoint t, const char* format);

// ISO 8601 local time with microseconds and no zone, e.g.
// "2024-05-01T08:00:00.123456"; the fraction is left out when it is zero.
std::string iso_local_time_text(TimePoint t);

}  // namespace quelmo
