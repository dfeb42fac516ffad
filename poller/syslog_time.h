// When a line of a switch's syslog history (CISCO-SYSLOG-MIB) was logged:
// the history stamps each line with sysUpTime, which means nothing to a
// reader, so the poller turns it into a wall-clock time from the uptime it
// read at a known moment of the poll. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/time_text.h"

namespace quelmo {

// sysUpTime is a 32-bit TimeTicks value: it wraps after 2^32 hundredths of
// a second (about 497 days).
inline constexpr std::int64_t TIME_TICKS_MODULUS = std::int64_t{1} << 32;

// How far a line's stamp may lie above the uptime read earlier in the same
// poll and still count as logged during that poll rather than before a wrap:
// the history is walked after the uptime is read, and a line logged in
// between is newer than that uptime (ten minutes covers a poll that waits on
// time-outs and retries).
inline constexpr std::int64_t LOGGED_DURING_POLL_TICKS = 10 * 60 * 100;

// The time a history line stamped `entry_ticks` was logged, given that the
// switch's sysUpTime was `uptime_ticks` at `uptime_read_at`. A stamp above
// the uptime by more than LOGGED_DURING_POLL_TICKS was taken before the
// uptime last wrapped. None when either value is outside 0..2^32-1.
std::optional<TimePoint> syslog_entry_time(TimePoint uptime_read_at, std::int64_t uptime_ticks,
                                           std::int64_t entry_ticks);

// Whether a history time stamp as the poller read it is a number of ticks
// (digits only); other stamps are shown as the switch sent them.
bool is_ticks_text(std::string_view text);

}  // namespace quelmo
