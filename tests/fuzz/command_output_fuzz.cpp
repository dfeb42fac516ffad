// Fuzzes the readers of ping and trace output (diagnostics/command_output.cpp)
// with any text: nothing crashes; every hop has an address ("*" or text
// without white space) and a no-answer hop no times; times are never
// negative; the ping plot's reading has each hop number once.
#include <cmath>
#include <cstdint>
#include <set>
#include <string>

#include "diagnostics/command_output.h"
#include "fuzz_check.h"

using namespace quelmo::diagnostics;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string output(reinterpret_cast<const char*>(data), size);

  if (const auto rtt = parse_ping_rtt(output)) {
    FUZZ_CHECK(*rtt >= 0 || std::isnan(*rtt), "a ping time is never negative");
  }

  for (const TraceHop& hop : parse_traceroute_hops(output)) {
    FUZZ_CHECK(hop.hop >= 0, "hop numbers are digits");
    FUZZ_CHECK(!hop.ip.empty(), "every hop has an address or a star");
    FUZZ_CHECK(hop.ip.find_first_of(" \t\n") == std::string::npos, "an address is one word");
    if (hop.ip == "*") FUZZ_CHECK(hop.rtt_ms.empty(), "a hop without answer has no times");
    for (const double rtt : hop.rtt_ms) FUZZ_CHECK(!(rtt < 0), "times are never negative");
  }

  std::set<int> numbers;
  for (const TraceHop& hop : parse_trace_addresses(output)) {
    FUZZ_CHECK(numbers.insert(hop.hop).second, "each hop number once");
    FUZZ_CHECK(!hop.ip.empty(), "every hop has an address or a star");
    FUZZ_CHECK(hop.rtt_ms.empty(), "the ping plot reads no times from the trace");
  }
  return 0;
}
