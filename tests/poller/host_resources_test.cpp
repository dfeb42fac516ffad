// A device without Cisco's MIBs: a real net-snmp agent (a Linux host) gives
// CPU load and memory through HOST-RESOURCES-MIB and port descriptions
// through ifAlias. Addresses 127.0.191.x belong to this file.
#include <gtest/gtest.h>

#include <algorithm>

#include "poller/snmp_client.h"
#include "poller/snmp_poller.h"
#include "support/net_snmp_agent.h"

namespace quelmo {
namespace {

// The agent's own processor rows need a minute of samples before they show
// a load; two rows with known loads stand in for them.
const std::vector<std::string> AGENT_CONFIG = {
    "override 1.3.6.1.2.1.31.1.1.1.18.1 octet_str \"uplink to core-1\"",
    "override 1.3.6.1.2.1.25.3.3.1.2.196608 integer 37",
    "override 1.3.6.1.2.1.25.3.3.1.2.196609 integer 12",
};

std::int64_t number_at(const std::string& address, const std::string& oid) {
  const SnmpGetResult answer = async_get(address, "hostres", {oid}, 161, 1, 1);
  if (!answer.ok() || answer.values.empty()) return -1;
  return std::stoll(answer.values[0].second);
}

TEST(HostResources, CpuMemoryAndPortDescriptionsOfALinuxHost) {
  test::NetSnmpAgent agent("127.0.191.1", "hostres", AGENT_CONFIG);
  const SwitchData data = SNMPPoller(1, 1).poll_switch(agent.address(), SnmpCredentials::v2c("hostres"));
  ASSERT_EQ(data.poll_status, "ok") << data.error_message;

  EXPECT_EQ(data.cpu_source, "HOST-RESOURCES-MIB");
  EXPECT_EQ(data.cpu_1min, 25);  // the mean of 37 and 12, rounded
  EXPECT_EQ(data.cpu_5min, 25);

  // Memory: the storage row of type RAM, as the agent reports it.
  EXPECT_EQ(data.mem_source, "HOST-RESOURCES-MIB");
  std::int64_t ram_row = 0;
  for (std::int64_t row = 1; row < 100 && ram_row == 0; ++row) {
    const SnmpGetResult type = async_get(
        agent.address(), "hostres", {"1.3.6.1.2.1.25.2.3.1.2." + std::to_string(row)}, 161, 1, 1);
    if (type.ok() && type.values[0].second == "1.3.6.1.2.1.25.2.1.2") ram_row = row;
  }
  ASSERT_NE(ram_row, 0) << "the agent lists no RAM row";
  const std::string row = "." + std::to_string(ram_row);
  const std::int64_t unit = number_at(agent.address(), "1.3.6.1.2.1.25.2.3.1.4" + row);
  const std::int64_t size = number_at(agent.address(), "1.3.6.1.2.1.25.2.3.1.5" + row);
  const std::int64_t used = number_at(agent.address(), "1.3.6.1.2.1.25.2.3.1.6" + row);
  ASSERT_GT(unit, 0);
  ASSERT_GT(size, 0);
  // Memory moves between two reads; a few MB of it is no fault.
  const std::int64_t slack = 64LL * 1024 * 1024;
  EXPECT_NEAR(static_cast<double>(data.mem_used), static_cast<double>(used * unit),
              static_cast<double>(slack));
  EXPECT_NEAR(static_cast<double>(data.mem_used + data.mem_free), static_cast<double>(size * unit),
              1.0);
  EXPECT_GT(data.mem_pct, 0.0);
  EXPECT_LT(data.mem_pct, 100.0);

  const auto first = std::find_if(data.interfaces.begin(), data.interfaces.end(),
                                  [](const InterfaceInfo& i) { return i.index == 1; });
  ASSERT_NE(first, data.interfaces.end());
  EXPECT_EQ(first->alias, "uplink to core-1");
  // A host has no chassis in an entity table; its sysDescr names no
  // "Version" either.
  EXPECT_EQ(data.hardware.model, "");
  EXPECT_TRUE(data.hardware.inventory.empty());
}

}  // namespace
}  // namespace quelmo
