// The switches' state in the Prometheus text exposition format (version
// 0.0.4): per switch up, identity, CPU, memory, poll duration, alarm and
// syslog-error counts; per interface admin and oper status (IF-MIB codes),
// speed and the octet counters; and the process's own figures. Every series
// is labelled with the switch's address ("ip"), interface series also with
// "ifindex" and "ifname". Each family has one HELP and TYPE, followed by its
// samples of every switch in inventory order.
//
// The text is made in two steps so that a scrape can reuse what did not
// change: the samples of each switch record (`switch_samples`, which depend
// on that record alone), then the exposition of them all. Pure functions,
// safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "poller/switch_data.h"

namespace quelmo {

struct ProcessFigures {
  double resident_bytes = 0;
  double last_cycle_seconds = 0;  // 0 before the first cycle ends
};

// The sample lines of one switch, one text per family of switch and
// interface series, in the order of the exposition.
struct SwitchSamples {
  static constexpr std::size_t FAMILIES = 17;
  std::array<std::string, FAMILIES> family_lines;
};

// Switches never polled yet have no samples; switches whose last poll
// failed have "up" 0 and their poll duration only.
SwitchSamples switch_samples(const SwitchData& sw);

// The exposition of every switch's samples (one per switch of the
// inventory, in its order; "quelmo_switches" counts them) and the process's
// figures, as its parts in order: the family heads, the samples' own texts
// (shared with `switches`, not copied) and the process's lines.
std::vector<std::shared_ptr<const std::string>> prometheus_parts(
    const std::vector<std::shared_ptr<const SwitchSamples>>& switches,
    const ProcessFigures& process);

// The whole exposition made from the records themselves.
std::string prometheus_text(const std::vector<std::shared_ptr<const SwitchData>>& switches,
                            const ProcessFigures& process);

// The process's resident memory in bytes (0 where it cannot be read).
double resident_memory_bytes();

}  // namespace quelmo
