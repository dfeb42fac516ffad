// Reading what the outside diagnostic commands print: ping's round-trip
// time and the hop lines of a trace (Linux and Windows forms). Pure
// functions of their input, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quelmo::diagnostics {

// The first "time=0.043 ms" / "time<1ms" figure of ping's output, if any.
std::optional<double> parse_ping_rtt(const std::string& output);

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

}  // namespace quelmo::diagnostics
