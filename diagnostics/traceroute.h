// The path to a host hop by hop, through the system's trace command
// (`traceroute`, or `tracert` on Windows). Safe to call from any thread.
#pragma once

#include <string>

#include "diagnostics/command_output.h"

namespace quelmo::diagnostics {

// A time-out as the trace's messages write it: "60" or "0.5".
std::string seconds_text(double seconds);

struct TraceRun {
  bool started = false;
  bool timed_out = false;
  std::string error;  // why it could not start, or what the command reported
  std::string output;
};

// Runs the trace command to `destination` (at most 20 hops, one probe per
// hop, `probe_wait_seconds` per probe) for at most `timeout_seconds`.
// REQUIRES: `destination` is an address or host name, never an option.
TraceRun run_trace(const std::string& destination, int probe_wait_seconds, double timeout_seconds);

}  // namespace quelmo::diagnostics
