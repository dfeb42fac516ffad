// Asking one host whether it answers, through the system's `ping` command:
// one echo request, one second's wait, the round-trip time read from the
// command's output. Safe to call from any thread.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

namespace quelmo::diagnostics {

struct ProbeResult {
  std::string ip;
  bool alive = false;            // the command ended with status 0
  std::optional<double> rtt_ms;  // none when no time could be read
};

// One probe of `ip`; never fails: a probe that cannot be made (no ping
// command, a time-out after 3 s, an address that reads as an option)
// reports the host as not alive.
ProbeResult ping_host(const std::string& ip);

// {"ip", "alive", "rtt_ms"} with null for a missing time.
nlohmann::json probe_to_json(const ProbeResult& result);

}  // namespace quelmo::diagnostics
