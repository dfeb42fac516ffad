// Placing a switch's syslog history lines in time from their uptime stamps.
#include "poller/syslog_time.h"

#include <gtest/gtest.h>

#include <chrono>

namespace quelmo {
namespace {

using std::chrono::milliseconds;

TEST(SyslogTime, PlacesStampsAgainstTheUptimeRead) {
  // A fixed read time makes the expected ages exact.
  const TimePoint read_at = std::chrono::system_clock::from_time_t(1714550400);
  // The largest TimeTicks value; one tick is a hundredth of a second, hence the factor of 10 to
  // milliseconds.
  constexpr std::int64_t MAX_TICKS = TIME_TICKS_MODULUS - 1;
  const struct {
    const char* name;
    std::int64_t uptime, entry;
    // A negative age places the entry after the uptime read.
    std::optional<std::int64_t> age_ms;  // before the read; none: no time
  } cases[] = {
      {"logged a minute ago", 100'000, 94'000, 60'000},
      {"logged at boot", 100'000, 0, 1'000'000},
      {"logged as the uptime was read", 5, 5, 0},
      {"logged during the poll, after the read", 100'000, 100'250, -2'500},
      {"at the edge of the poll's allowance", 0, LOGGED_DURING_POLL_TICKS,
       -LOGGED_DURING_POLL_TICKS * 10},
      // Above the uptime by more than a poll could take: before the last wrap.
      {"just before the wrap", 1'000, MAX_TICKS, (1'000 + 1) * 10},
      {"long before the wrap", 200, 300'000'000, (200 + TIME_TICKS_MODULUS - 300'000'000) * 10},
      {"beyond the allowance", 0, LOGGED_DURING_POLL_TICKS + 1,
       (TIME_TICKS_MODULUS - LOGGED_DURING_POLL_TICKS - 1) * 10},
      {"stamp not a TimeTicks value", 100, TIME_TICKS_MODULUS, std::nullopt},
      {"negative stamp", 100, -1, std::nullopt},
      {"uptime not a TimeTicks value", TIME_TICKS_MODULUS, 5, std::nullopt},
  };
  // Example: uptime 100,000 and stamp 94,000 differ by 6,000 ticks, which is 60,000 ms before the
  // read; stamp 100,250 lies 250 ticks later, which is -2,500 ms.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<TimePoint> logged = syslog_entry_time(read_at, c.uptime, c.entry);
    // Stamps or uptimes outside the TimeTicks range must give no time at all rather than a wrong
    // one.
    ASSERT_EQ(logged.has_value(), c.age_ms.has_value());
    if (logged) {
      EXPECT_EQ(read_at - *logged, milliseconds(*c.age_ms));
    }
  }
}

TEST(SyslogTime, TellsTicksFromOtherStamps) {
  // The accepted forms are plain decimal digits up to 4294967295; an empty string, signs, hex,
  // spaces, clock times and longer numbers are refused.
  for (const char* ticks : {"0", "697205634", "4294967295"}) EXPECT_TRUE(is_ticks_text(ticks));
  for (const char* other : {"", "12:00:01", "-5", "0x1f", " 42", "12345678901"})
    EXPECT_FALSE(is_ticks_text(other)) << other;
}

}  // namespace
}  // namespace quelmo
