// The switches' state in the Prometheus text exposition format (version
// 0.0.4): per switch up, identity, CPU, memory, poll duration, alarm and
// syslog-error counts; per interface admin and oper status (IF-MIB codes),
// speed and the octet counters; and the process's own figures. Every series
// is labelled with the switch's address ("ip"), interface series also with
// "ifindex" and "ifname". Pure function, safe from any thread.
#pragma once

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

// Switches never polled yet have no series but "quelmo_switches" counts
// them; switches whose last poll failed have "up" 0 and their poll duration.
std::string prometheus_text(const std::vector<std::shared_ptr<const SwitchData>>& switches,
                            const ProcessFigures& process);

// The process's resident memory in bytes (0 where it cannot be read).
double resident_memory_bytes();

}  // namespace quelmo
