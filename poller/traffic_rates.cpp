#include "poller/traffic_rates.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <unordered_map>

#include "common/rounding.h"

namespace quelmo {
namespace {

constexpr double TICKS_PER_SECOND = 100;      // sysUpTime counts hundredths
constexpr double UPTIME_WRAP = 4294967296.0;  // TimeTicks is 32 bits wide
constexpr double WRAP_SPEED_MARGIN = 1.1;     // counters run a little ahead of line rate

// True when the switch's agent restarted between the two polls: its uptime
// went back, other than by the 32-bit wrap of sysUpTime after 497 days.
bool restarted(const SwitchData& previous, const SwitchData& current, double seconds) {
  if (current.uptime_ticks >= previous.uptime_ticks) return false;
  const double expected = static_cast<double>(previous.uptime_ticks) + seconds * TICKS_PER_SECOND;
  return expected < UPTIME_WRAP;
}

}  // namespace

std::optional<std::uint64_t> counter_delta(std::uint64_t before, std::uint64_t after, int bits,
                                           double max_octets) {
  if (after >= before) return after - before;
  // A 64-bit counter does not wrap in the life of a switch: it was reset.
  if (bits != 32 || before > 0xFFFFFFFFull || after > 0xFFFFFFFFull) return std::nullopt;
  const std::uint64_t wrapped = (0x100000000ull - before) + after;
  if (max_octets > 0 && static_cast<double>(wrapped) > max_octets) return std::nullopt;
  return wrapped;
}

void compute_traffic_rates(const SwitchData& previous, SwitchData& current) {
  if (previous.poll_status != "ok" || current.poll_status != "ok") return;
  if (!previous.counters_read_at || !current.counters_read_at) return;
  const double seconds =
      std::chrono::duration<double>(*current.counters_read_at - *previous.counters_read_at).count();
  if (seconds <= 0 || restarted(previous, current, seconds)) return;

  std::unordered_map<std::int64_t, const InterfaceInfo*> before;
  for (const InterfaceInfo& info : previous.interfaces) before.emplace(info.index, &info);
  for (InterfaceInfo& info : current.interfaces) {
    const auto found = before.find(info.index);
    if (found == before.end()) continue;
    const InterfaceInfo& old = *found->second;
    if (info.counter_bits == 0 || info.counter_bits != old.counter_bits) continue;
    const double max_octets = info.speed_mbps * 1e6 / 8 * seconds * WRAP_SPEED_MARGIN;
    const auto in = counter_delta(*old.in_octets, *info.in_octets, info.counter_bits, max_octets);
    const auto out =
        counter_delta(*old.out_octets, *info.out_octets, info.counter_bits, max_octets);
    if (!in || !out) continue;
    info.in_bps = round_half_even(static_cast<double>(*in) * 8 / seconds, 1);
    info.out_bps = round_half_even(static_cast<double>(*out) * 8 / seconds, 1);
    if (info.speed_mbps > 0) {
      const double busier = std::max(*info.in_bps, *info.out_bps);
      info.util_pct = round_half_even(busier / (info.speed_mbps * 1e6) * 100, 1);
    }
  }
}

}  // namespace quelmo
