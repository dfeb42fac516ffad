// The path to a host hop by hop, through the system's trace command
// (`traceroute`, or `tracert` on Windows): running it, and reading its hop
// lines, both Linux and Windows forms. Safe to call from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quelmo::diagnostics {

struct TraceHop {
  int hop = 0;
  std::string ip;              // "*" for a hop that did not answer
  std::vector<double> rtt_ms;  // every time on the line, in order
};

// The hop lines of a trace's output, in output order. A line whose first
// probe shows "*" is a hop that did not answer.
std::vector<TraceHop> parse_traceroute_hops(const std::string& output);

// The hop lines as the ping plot reads them: the address is the line's
// first IPv4 address, else its first word when that is an IPv6 address,
// else "*" (so a Windows line whose first probe timed out still yields the
// address at its end). A later line with the same hop number replaces an
// earlier one; the result keeps the order of first appearance.
std::vector<TraceHop> parse_trace_addresses(const std::string& output);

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
