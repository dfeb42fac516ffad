// SNMP access against snmpsimd on loopback. Addresses 127.0.3.x belong to
// this file, one set per test, so that tests may run in parallel.
#include "poller/snmp_client.h"

#include <gtest/gtest.h>

#include <chrono>

#include "support/silent_udp_port.h"
#include "support/sim_switch.h"

namespace quelmo {
namespace {

using test::SimSwitches;

constexpr double SHORT_TIMEOUT = 0.3;

const char* const VALUE_RECORDS = R"(1.3.6.1.2.1.1.1.0|4x|6c696e6520310a6c696e652032
1.3.6.1.2.1.1.2.0|6|1.3.6.1.4.1.9.1.516
1.3.6.1.2.1.1.3.0|67|4294967295
1.3.6.1.2.1.1.4.0|4x|4ac3a972c3b46d65
1.3.6.1.2.1.1.5.0|4|core-sw1
1.3.6.1.2.1.1.6.0|4x|ac1b3154
1.3.6.1.2.1.1.7.0|2|-3
1.3.6.1.2.1.1.8.0|4x|6f6e650074776f
1.3.6.1.2.1.1.9.0|4|
1.3.6.1.2.1.2.2.1.2.1|4|Gi1/0/1
1.3.6.1.2.1.2.2.1.2.2|4|Gi1/0/2
1.3.6.1.2.1.2.2.1.2.3|4|Gi1/0/3
1.3.6.1.2.1.2.2.1.3.1|2|6
1.3.6.1.2.1.2.2.1.5.1|66|4294967295
1.3.6.1.2.1.4.20.1.1.10.0.0.1|64|10.0.0.1
1.3.6.1.2.1.31.1.1.1.6.1|70|18446744073709551615
1.3.6.1.4.1.9.9.23.1.2.1.1.6.1.1|4|sw2
1.3.6.1.4.1.9.9.23.1.2.1.1.6.2.1|4|sw3
1.3.6.1.4.1.9.9.23.1.2.1.1.6.3.1|4|sw4
)";

TEST(SnmpGet, RendersEveryValueTypeAsText) {
  SimSwitches sims({{.address = "127.0.3.1", .records = VALUE_RECORDS}});
  const std::vector<std::string_view> oids = {
      "1.3.6.1.2.1.1.5.0",              // printable text
      "1.3.6.1.2.1.1.1.0",              // text with a line feed
      "1.3.6.1.2.1.1.4.0",              // UTF-8 text
      "1.3.6.1.2.1.1.6.0",              // four binary bytes
      "1.3.6.1.2.1.1.8.0",              // text with a NUL byte
      "1.3.6.1.2.1.1.9.0",              // empty string
      "1.3.6.1.2.1.1.7.0",              // negative INTEGER
      "1.3.6.1.2.1.1.3.0",              // TimeTicks
      "1.3.6.1.2.1.2.2.1.5.1",          // Gauge32
      "1.3.6.1.2.1.31.1.1.1.6.1",       // Counter64
      "1.3.6.1.2.1.4.20.1.1.10.0.0.1",  // IpAddress
      "1.3.6.1.2.1.1.2.0",              // OBJECT IDENTIFIER
      ".1.3.6.1.2.1.1.99.0",            // missing, written with a leading dot
  };
  const SnmpGetResult result = async_get(sims.address(0), "public", oids, 161, SHORT_TIMEOUT, 1);
  ASSERT_TRUE(result.ok()) << result.error;
  const SnmpRows expected = {
      {"1.3.6.1.2.1.1.5.0", "core-sw1"},
      {"1.3.6.1.2.1.1.1.0", "line 1\nline 2"},
      {"1.3.6.1.2.1.1.4.0", "J\u00e9r\u00f4me"},
      {"1.3.6.1.2.1.1.6.0", "0xac1b3154"},
      {"1.3.6.1.2.1.1.8.0", "0x6f6e650074776f"},
      {"1.3.6.1.2.1.1.9.0", ""},
      {"1.3.6.1.2.1.1.7.0", "-3"},
      {"1.3.6.1.2.1.1.3.0", "4294967295"},
      {"1.3.6.1.2.1.2.2.1.5.1", "4294967295"},
      {"1.3.6.1.2.1.31.1.1.1.6.1", "18446744073709551615"},
      {"1.3.6.1.2.1.4.20.1.1.10.0.0.1", "10.0.0.1"},
      {"1.3.6.1.2.1.1.2.0", "1.3.6.1.4.1.9.1.516"},
      {"1.3.6.1.2.1.1.99.0", std::string(NO_SUCH_INSTANCE_TEXT)},
  };
  EXPECT_EQ(result.values, expected);
}

TEST(SnmpGet, TellsTimeoutFromErrorStatus) {
  const test::ErrorStatusAgent agent("127.0.3.2");
  const SnmpGetResult error =
      async_get(agent.address(), "public", {"1.3.6.1.2.1.1.5.0"}, 161, SHORT_TIMEOUT, 0);
  EXPECT_EQ(error.status, SnmpStatus::error);
  EXPECT_EQ(error.error, "SNMP error: genErr");
  EXPECT_TRUE(error.values.empty());

  // Nothing listens on 127.0.3.3; snmpsimd does not answer a wrong community.
  SimSwitches sims({{.address = "127.0.3.7", .records = VALUE_RECORDS}});
  for (const auto& [ip, community] :
       {std::pair{"127.0.3.3", "public"}, std::pair{"127.0.3.7", "not-the-community"}}) {
    const auto started = std::chrono::steady_clock::now();
    const SnmpGetResult silent = async_get(ip, community, {"1.3.6.1.2.1.1.5.0"}, 161, 0.2, 1);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(silent.status, SnmpStatus::connection_failure) << ip;
    EXPECT_FALSE(silent.error.empty());
    EXPECT_GE(took.count(), 0.35) << "one retry of 0.2 s should have been waited for";
  }
}

TEST(SnmpWalk, StopsAtTheEndOfTheSubtreeAndAtTheRowLimit) {
  SimSwitches sims({{.address = "127.0.3.4", .records = VALUE_RECORDS}});
  const std::string ip = sims.address(0);
  const SnmpRows descr = {{"1.3.6.1.2.1.2.2.1.2.1", "Gi1/0/1"},
                          {"1.3.6.1.2.1.2.2.1.2.2", "Gi1/0/2"},
                          {"1.3.6.1.2.1.2.2.1.2.3", "Gi1/0/3"}};
  // Followed by the next column.
  EXPECT_EQ(async_walk(ip, "public", "1.3.6.1.2.1.2.2.1.2", 161, SHORT_TIMEOUT, 1).rows, descr);
  // Followed by the end of the agent's data (endOfMibView).
  const SnmpWalkResult last =
      async_walk(ip, "public", "1.3.6.1.4.1.9.9.23.1.2.1.1.6", 161, SHORT_TIMEOUT, 1);
  EXPECT_EQ(last.rows.size(), 3u);
  EXPECT_TRUE(last.setup_error.empty());
  // Bounded.
  const SnmpWalkResult two =
      async_walk(ip, "public", "1.3.6.1.2.1.2.2.1.2", 161, SHORT_TIMEOUT, 1, 2);
  EXPECT_EQ(two.rows, SnmpRows(descr.begin(), descr.begin() + 2));
  // A subtree the agent lacks.
  EXPECT_TRUE(async_walk(ip, "public", "1.3.6.1.2.1.2.2.1.4", 161, SHORT_TIMEOUT, 1).rows.empty());
  // A whole table, across its columns.
  EXPECT_EQ(async_walk(ip, "public", "1.3.6.1.2.1.2.2", 161, SHORT_TIMEOUT, 1).rows.size(), 5u);
}

TEST(SnmpWalk, FailsQuietlyOnSilenceAndLoudlyOnlyOnSetup) {
  const SnmpWalkResult silent =
      async_walk("127.0.3.5", "public", "1.3.6.1.2.1.2.2.1.2", 161, 0.2, 0);
  EXPECT_TRUE(silent.rows.empty());
  EXPECT_TRUE(silent.setup_error.empty());

  // An error status ends the walk without a failure.
  const test::ErrorStatusAgent agent("127.0.3.6");
  const SnmpWalkResult refused =
      async_walk(agent.address(), "public", "1.3.6.1.2.1.1", 161, 0.3, 0);
  EXPECT_TRUE(refused.rows.empty());
  EXPECT_TRUE(refused.setup_error.empty());

  const SnmpWalkResult bad_oid = async_walk("127.0.3.5", "public", "ifDescr", 161, 0.2, 0);
  EXPECT_TRUE(bad_oid.rows.empty());
  EXPECT_FALSE(bad_oid.setup_error.empty());

  // Worded as net-snmp words a peer it cannot use.
  EXPECT_EQ(async_walk("127.0.3.5", "public", "1.3.6.1.2.1.1", 70000, 0.2, 0).setup_error,
            "Unknown host (udp:127.0.3.5:70000)");
}

// An agent must answer with increasing names; following one that does not
// would read the same row until the row limit. Both ways of walking stop.
TEST(SnmpWalk, StopsWhereTheAgentsNamesStopIncreasing) {
  const test::StuckAgent agent("127.0.3.8", "1.3.6.1.2.1.2.2.1.2.1");
  const SnmpRows first_only = {{"1.3.6.1.2.1.2.2.1.2.1", "stuck"}};
  const SnmpWalkResult getnext =
      async_walk(agent.address(), "public", "1.3.6.1.2.1.2.2.1.2", 161, SHORT_TIMEOUT, 0);
  EXPECT_EQ(getnext.rows, first_only);
  EXPECT_FALSE(getnext.timed_out);
  const SnmpWalkResult bulk =
      async_bulk_walk(agent.address(), "public", "1.3.6.1.2.1.2.2.1.2", 161, SHORT_TIMEOUT, 0);
  EXPECT_EQ(bulk.rows, first_only);
  EXPECT_FALSE(bulk.timed_out);
}

// A switch given by name is asked at the name's address (from the hosts
// file: no name server is asked).
TEST(SnmpGet, ReachesAnAgentByName) {
  const test::SilentUdpPort agent("127.0.0.1", 0);
  const SnmpGetResult result =
      async_get("localhost", "by-name", {"1.3.6.1.2.1.1.5.0"}, agent.port(), 0.2, 0);
  EXPECT_EQ(result.status, SnmpStatus::connection_failure);
  const std::vector<std::string> requests = agent.received();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].find("by-name"), std::string::npos);
}

}  // namespace
}  // namespace quelmo
