// Reading trace output (captured Linux, Windows and IPv6 forms) and running
// the real command on the test's own network.
#include "diagnostics/traceroute.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace quelmo::diagnostics {
namespace {

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(QUELMO_TEST_SOURCE_DIR) + "/diagnostics/fixtures/" + name,
                   std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Expected {
  int hop;
  std::string ip;
  std::vector<double> rtt_ms;
};

void expect_hops(const std::vector<TraceHop>& hops, const std::vector<Expected>& expected) {
  ASSERT_EQ(hops.size(), expected.size());
  for (std::size_t i = 0; i < hops.size(); ++i) {
    EXPECT_EQ(hops[i].hop, expected[i].hop) << i;
    EXPECT_EQ(hops[i].ip, expected[i].ip) << i;
    EXPECT_EQ(hops[i].rtt_ms, expected[i].rtt_ms) << i;
  }
}

TEST(TracerouteHops, LinuxOutput) {
  expect_hops(parse_traceroute_hops(fixture("traceroute-linux.txt")),
              {{1, "192.168.1.1", {0.512}},
               {2, "*", {}},
               {3, "10.0.0.1", {4.201}},
               {4, "172.16.5.9", {12.5, 11.25, 13}},
               {5, "10.20.30.40", {15.046}}});
}

TEST(TracerouteHops, WindowsOutput) {
  // "<1 ms" reads as 1; a line whose first probe timed out is a hop that
  // did not answer; the header and "Trace complete." are no hops.
  expect_hops(parse_traceroute_hops(fixture("traceroute-windows.txt")),
              {{1, "192.168.1.1", {1, 1, 1}},
               {2, "*", {}},
               {3, "*", {}},
               {4, "10.20.30.40", {15, 14, 16}}});
}

TEST(TracerouteHops, Ipv6AddressIsTheFirstWord) {
  expect_hops(parse_traceroute_hops(fixture("traceroute-linux-ipv6.txt")),
              {{1, "2001:db8::1", {0.402}}, {2, "*", {}}, {3, "2001:db8::40", {3.114}}});
}

TEST(TraceAddresses, AsThePingPlotReadsThem) {
  // The Windows hop 3 keeps the address its later probes found.
  expect_hops(parse_trace_addresses(fixture("traceroute-windows.txt")),
              {{1, "192.168.1.1", {}}, {2, "*", {}}, {3, "10.0.0.1", {}}, {4, "10.20.30.40", {}}});
  expect_hops(parse_trace_addresses(fixture("traceroute-linux-ipv6.txt")),
              {{1, "2001:db8::1", {}}, {2, "*", {}}, {3, "2001:db8::40", {}}});
  // A repeated hop number replaces the earlier line, in its first place.
  expect_hops(parse_trace_addresses(" 1  10.0.0.1  1 ms\n 2  *\n 1  10.0.0.9  2 ms\n"),
              {{1, "10.0.0.9", {}}, {2, "*", {}}});
  expect_hops(parse_trace_addresses(" 1  *\n 2  *\n 3  *\n"),
              {{1, "*", {}}, {2, "*", {}}, {3, "*", {}}});
}

TEST(RunTrace, ReachesLoopbackInOneHop) {
  const TraceRun run = run_trace("127.0.0.1", 1, 10);
  ASSERT_TRUE(run.started) << run.error;
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.error, "");
  const auto hops = parse_traceroute_hops(run.output);
  ASSERT_EQ(hops.size(), 1u) << run.output;
  EXPECT_EQ(hops[0].ip, "127.0.0.1");
  EXPECT_EQ(hops[0].rtt_ms.size(), 1u);
}

TEST(RunTrace, FailuresAreReported) {
  // A silent destination runs into the time-out (20 silent hops take 2 s).
  const TraceRun silent = run_trace("127.0.91.10", 1, 0.5);
  EXPECT_TRUE(silent.timed_out);
  // The command's own complaint about a name it cannot resolve.
  const TraceRun unknown = run_trace("no-such-host.invalid", 1, 10);
  EXPECT_TRUE(unknown.started);
  EXPECT_NE(unknown.error.find("no-such-host.invalid"), std::string::npos) << unknown.error;
  // An option never reaches the command.
  const TraceRun option = run_trace("-V", 1, 10);
  EXPECT_FALSE(option.started);
  EXPECT_EQ(option.error, "Invalid destination");
}

}  // namespace
}  // namespace quelmo::diagnostics
