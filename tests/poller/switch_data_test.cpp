/*
 * Tests the plain value logic of switch records with no network: the uptime text made from timer
 * ticks, the overall status drawn from poll status, syslog severities and alarms, and the counts
 * of each. Small helpers build entries and alarms with only the one field that matters set.
 */
#include "poller/switch_data.h"

#include <gtest/gtest.h>

namespace quelmo {
namespace {

// 12345678 ticks are 123456 s: 1 d (86400) leaves 37056, 10 h leaves 1056, 17 m leaves 36 s; zero
// days, hours or minutes are left out but seconds always show.
TEST(TicksToUptime, FormatsDaysHoursMinutesAndAlwaysSeconds) {
  const struct {
    std::int64_t ticks;
    const char* text;
  } cases[] = {
      {0, "0s"},
      {99, "0s"},  // hundredths are dropped, not rounded
      {6000, "1m 0s"},
      {366100, "1h 1m 1s"},
      {8640000, "1d 0s"},
      {12345678, "1d 10h 17m 36s"},
      {4294967295, "497d 2h 27m 52s"},
  };
  for (const auto& c : cases) EXPECT_EQ(ticks_to_uptime(c.ticks), c.text) << c.ticks;
}

SyslogEntry entry(std::int64_t severity) {
  SyslogEntry e;
  e.severity = severity;
  return e;
}

Alarm alarm(bool active) {
  Alarm a;
  a.active = active;
  return a;
}

// A failed poll is critical whatever else holds; after a good poll, an entry of severity 4 or
// lower or an active alarm gives a warning.
TEST(SwitchData, OverallStatusFollowsPollThenAlarmsAndErrors) {
  const struct {
    const char* name;
    std::string poll_status;
    std::vector<SyslogEntry> syslog;
    std::vector<Alarm> alarms;
    const char* expected;
  } cases[] = {
      {"never polled", "unknown", {}, {}, "ok"},
      {"timeout with nothing else", "timeout", {}, {}, "critical"},
      {"error beats alarms", "error", {entry(1)}, {alarm(true)}, "critical"},
      {"one error-level entry", "ok", {entry(4)}, {}, "warning"},
      {"emergency entry", "ok", {entry(1)}, {}, "warning"},
      {"only warnings", "ok", {entry(5), entry(5)}, {}, "ok"},
      {"severity 9 counts as nothing", "ok", {entry(9)}, {}, "ok"},
      {"active alarm", "ok", {}, {alarm(true)}, "warning"},
      {"inactive alarm", "ok", {}, {alarm(false)}, "ok"},
  };
  for (const auto& c : cases) {
    SwitchData data;
    data.ip = "127.0.0.1";
    data.poll_status = c.poll_status;
    data.syslog_entries = c.syslog;
    data.alarms = c.alarms;
    EXPECT_EQ(data.overall_status(), c.expected) << c.name;
  }
}

// Severities 1 and 4 count as errors and the two 5s as warnings, while 6, 7 and 9 count as
// neither; only active alarms count.
TEST(SwitchData, CountsBySeverityAndActivity) {
  SwitchData data;
  data.syslog_entries = {entry(1), entry(4), entry(5), entry(5), entry(6), entry(9), entry(7)};
  data.alarms = {alarm(true), alarm(false), alarm(true)};
  EXPECT_EQ(data.error_count(), 2);
  EXPECT_EQ(data.warning_count(), 2);
  EXPECT_EQ(data.active_alarm_count(), 2);
}

}  // namespace
}  // namespace quelmo
