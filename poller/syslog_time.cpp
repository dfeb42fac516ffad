/*
 * Turns the sysUpTime stamp of a syslog history line into a wall-clock time, and tells whether a
 * stamp text is a tick count.
 */
#include "poller/syslog_time.h"

#include <algorithm>
#include <chrono>

namespace quelmo {

std::optional<TimePoint> syslog_entry_time(TimePoint uptime_read_at, std::int64_t uptime_ticks,
                                           std::int64_t entry_ticks) {
  const auto in_range = [](std::int64_t ticks) { return ticks >= 0 && ticks < TIME_TICKS_MODULUS; };
  if (!in_range(uptime_ticks) || !in_range(entry_ticks)) return std::nullopt;
  std::int64_t age_ticks = uptime_ticks - entry_ticks;  // negative: logged after the read
  // Example: uptime 1000 and entry 4294967000 give an age of -4294966000; adding 2^32 makes it
  // 1296 ticks, so the line was logged 12.96 s before the read.
  if (-age_ticks > LOGGED_DURING_POLL_TICKS) age_ticks += TIME_TICKS_MODULUS;
  return uptime_read_at - std::chrono::milliseconds(age_ticks * 10);
}

bool is_ticks_text(std::string_view text) {
  return !text.empty() && text.size() <= 10 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace quelmo
