/*
 * Supplies the real clock behind the Clock interface and formats time points as local-time text.
 * Each formatter first cuts the time point to whole seconds. It then converts those seconds with
 * localtime_r, which fills the caller's struct rather than a shared one.
 */
#include "common/time_text.h"

#include <ctime>

#include <fmt/format.h>

namespace quelmo {
namespace {

class SystemClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::system_clock::now(); }
};

std::tm local_tm(std::time_t seconds) {
  std::tm tm{};
  localtime_r(&seconds, &tm);
  return tm;
}

}  // namespace

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

double to_seconds(TimePoint t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

std::string local_time_text(TimePoint t) { return local_time_text(t, "%Y-%m-%d %H:%M:%S"); }

std::string local_time_text(TimePoint t, const char* format) {
  // Flooring first keeps a time such as 12:00:00.9 at 12:00:00.
  std::tm tm = local_tm(std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(t)));
  char buffer[64];
  // strftime returns 0 when the text does not fit in 64 bytes, and the result is then empty.
  if (std::strftime(buffer, sizeof buffer, format, &tm) == 0) return "";
  return buffer;
}

std::string iso_local_time_text(TimePoint t) {
  auto whole = std::chrono::floor<std::chrono::seconds>(t);
  // Flooring keeps this count between 0 and 999,999. A quarter second gives ".250000"; no fraction
  // at all gives no suffix.
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t - whole).count();
  std::tm tm = local_tm(std::chrono::system_clock::to_time_t(whole));
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &tm);
  if (micros == 0) return buffer;
  return fmt::format("{}.{:06d}", buffer, micros);
}

}  // namespace quelmo
