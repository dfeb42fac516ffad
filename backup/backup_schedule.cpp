#include "backup/backup_schedule.h"

#include <ctime>

namespace quelmo {

TimePoint next_backup_run(TimePoint now) {
  const std::time_t now_seconds = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&now_seconds, &local);
  std::tm target = local;
  target.tm_hour = 19;
  target.tm_min = 0;
  target.tm_sec = 0;
  target.tm_isdst = -1;
  std::time_t target_seconds = std::mktime(&target);
  // The moment itself counts as come: the run is then tomorrow's.
  if (std::chrono::system_clock::from_time_t(target_seconds) <= now) {
    target = local;
    target.tm_mday += 1;  // mktime carries into the next month and year
    target.tm_hour = 19;
    target.tm_min = 0;
    target.tm_sec = 0;
    target.tm_isdst = -1;
    target_seconds = std::mktime(&target);
  }
  return std::chrono::system_clock::from_time_t(target_seconds);
}

}  // namespace quelmo
