/*
 * Derives summary figures from one polled switch record. It counts error-level and warning-level
 * syslog entries and active alarms, which feed a three-level overall status. It also holds the
 * name tables and an uptime formatter.
 */
#include "poller/switch_data.h"

#include <algorithm>

namespace quelmo {

const std::map<std::int64_t, std::string> SEVERITY_MAP = {
    {1, "Emergency"}, {2, "Alert"},  {3, "Critical"},      {4, "Error"},
    {5, "Warning"},   {6, "Notice"}, {7, "Informational"}, {8, "Debug"},
};

const std::map<std::int64_t, std::string> IF_STATUS_MAP = {
    {1, "up"},      {2, "down"},       {3, "testing"},        {4, "unknown"},
    {5, "dormant"}, {6, "notPresent"}, {7, "lowerLayerDown"},
};

int SwitchData::error_count() const {
  return static_cast<int>(std::count_if(syslog_entries.begin(), syslog_entries.end(),
                                        [](const SyslogEntry& e) { return e.severity <= 4; }));
}

int SwitchData::warning_count() const {
  return static_cast<int>(std::count_if(syslog_entries.begin(), syslog_entries.end(),
                                        [](const SyslogEntry& e) { return e.severity == 5; }));
}

int SwitchData::active_alarm_count() const {
  return static_cast<int>(
      std::count_if(alarms.begin(), alarms.end(), [](const Alarm& a) { return a.active; }));
}

std::string SwitchData::overall_status() const {
  // A failed poll outranks content: a timed-out record is critical even with empty lists, while
  // "unknown" falls through to the counts.
  if (poll_status == "error" || poll_status == "timeout") return "critical";
  if (active_alarm_count() > 0 || error_count() > 0) return "warning";
  return "ok";
}

std::string ticks_to_uptime(std::int64_t ticks) {
  // Example: 12345600 ticks is 123456 s, so 1 day with 37056 s left, 10 h with 1056 s left, 17 m
  // and 36 s, giving "1d 10h 17m 36s"; a zero middle unit is dropped, so 360000 ticks gives "1h
  // 0s".
  std::int64_t seconds = ticks / 100;
  const std::int64_t days = seconds / 86400;
  seconds %= 86400;
  const std::int64_t hours = seconds / 3600;
  seconds %= 3600;
  const std::int64_t minutes = seconds / 60;
  seconds %= 60;
  std::string text;
  if (days != 0) text += std::to_string(days) + "d ";
  if (hours != 0) text += std::to_string(hours) + "h ";
  if (minutes != 0) text += std::to_string(minutes) + "m ";
  text += std::to_string(seconds) + "s";
  return text;
}

}  // namespace quelmo
