// Traffic rates of a switch's interfaces from the octet counters of two good
// polls: bits per second in and out, and the busier direction against the
// interface speed.
//
// A counter that went back is taken for a wrap only when it is a 32-bit
// counter and the wrapped difference stays within the interface speed;
// otherwise (a 64-bit counter going back, the switch restarted: sysUpTime
// went back, the counter width changed) the interval says nothing about the
// traffic, and the rates stay unset. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>

#include "poller/switch_data.h"

namespace quelmo {

// Octets counted between two readings of one counter `bits` wide (32 or
// 64), or nothing when the counter cannot have moved from `before` to
// `after` by counting alone. `max_octets` bounds a wrapped difference (the
// most the interface can carry in the interval; 0 when unknown).
std::optional<std::uint64_t> counter_delta(std::uint64_t before, std::uint64_t after, int bits,
                                           double max_octets);

// Fills in_bps, out_bps and util_pct of `current`'s interfaces from
// `previous`, the same switch's previous good poll. Leaves them unset when
// either poll is not "ok", lacks its counter time, the time did not move on,
// or the switch restarted in between.
void compute_traffic_rates(const SwitchData& previous, SwitchData& current);

}  // namespace quelmo
