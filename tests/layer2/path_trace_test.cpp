/*
 * Checks l2_trace, which resolves two addresses to MACs, finds where each switch learnt them and
 * follows CDP neighbours beyond the inventory. network() builds a chain of six simulated switches,
 * inventory_switch builds the inventory entries, and QUICK keeps every SNMP wait short. The tests
 * check the order and fields of the path, the result for addresses that cannot be resolved, and
 * that a neighbour found through CDP is asked only with the community of the switch that reported
 * it.
 */
#include "layer2/path_trace.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "silent_udp_port.h"
#include "sim_network.h"
#include "sim_switch.h"

namespace quelmo::layer2 {
namespace {

using test::SwitchRecords;

const std::string H1_MAC = "00:00:5E:00:53:10";  // 10.1.1.10, on access-1 Gi1/0/5
const std::string H2_MAC = "00:00:5E:00:53:20";  // 10.1.1.20, on access-1 Gi1/0/6

// dist-1 (inventory, community "private") and access-1 (inventory,
// "public"); access-1 names edge-1 by CDP, edge-1 names far-1, far-1 names
// beyond-1, beyond-1 names last-1: a chain the trace follows for three
// passes only. Every switch but last-1 has learned H2; only the inventory
// switches have learned H1.
std::vector<::quelmo::test::SimSwitch> network() {
  // Every simulated switch shares these four interfaces, so each port name maps the same way on
  // all of them.
  const std::vector<test::Port> ports = {{1, "GigabitEthernet1/0/1"},
                                         {5, "GigabitEthernet1/0/5"},
                                         {6, "GigabitEthernet1/0/6"},
                                         {24, "GigabitEthernet1/0/24"}};
  // Holds the only ARP rows in the network, which is where both host MACs must be resolved from.
  // It learnt both MACs on interface 1, its CDP link to access-1.
  SwitchRecords dist{"dist-1",
                     ports,
                     {{H1_MAC, 1}, {H2_MAC, 1}},
                     {{1, "access-1.lab", "127.0.65.2", "GigabitEthernet1/0/24"}},
                     {{"10.1.1.10", H1_MAC}, {"10.1.1.20", H2_MAC}}};
  // The access switch learnt H1 on port 5 and H2 on port 6. Its CDP cache names dist-1 on port 24
  // and edge-1 on port 1.
  SwitchRecords access{"access-1",
                       ports,
                       {{H1_MAC, 5}, {H2_MAC, 6}},
                       {{24, "dist-1.lab", "127.0.65.1", "GigabitEthernet1/0/1"},
                        {1, "edge-1.lab", "127.0.65.3", "GigabitEthernet1/0/1"}},
                       {}};
  // edge-1, far-1 and beyond-1 learnt only H2, so each appears in the path with an out port and no
  // in port.
  SwitchRecords edge{"edge-1",
                     ports,
                     {{H2_MAC, 1}},
                     {{1, "access-1.lab", "127.0.65.2", "GigabitEthernet1/0/1"},
                      {24, "far-1.lab", "127.0.65.4", "GigabitEthernet1/0/1"}},
                     {}};
  SwitchRecords far{"far-1",
                    ports,
                    {{H2_MAC, 1}},
                    {{24, "beyond-1.lab", "127.0.65.5", "GigabitEthernet1/0/1"}},
                    {}};
  SwitchRecords beyond{"beyond-1",
                       ports,
                       {{H2_MAC, 24}},
                       {{24, "last-1.lab", "127.0.65.6", "GigabitEthernet1/0/1"}},
                       {}};
  // Empty tables: last-1 lies beyond the third pass and must never be polled or listed.
  SwitchRecords last{"last-1", ports, {}, {}, {}};
  // Only dist-1 answers to "private"; the others take the simulator's default community, which the
  // inventory gives access-1 as "public".
  return {{.address = "127.0.65.1", .records = dist.text(), .community = "private"},
          {.address = "127.0.65.2", .records = access.text()},
          {.address = "127.0.65.3", .records = edge.text()},
          {.address = "127.0.65.4", .records = far.text()},
          {.address = "127.0.65.5", .records = beyond.text()},
          {.address = "127.0.65.6", .records = last.text()}};
}

// Fills only the address, hostname and community of a SwitchData, which is all l2_trace needs from
// the inventory here.
SwitchData inventory_switch(std::string ip, std::string hostname, std::string community) {
  SwitchData sw;
  sw.ip = std::move(ip);
  sw.hostname = std::move(hostname);
  sw.snmp.credentials.community = std::move(community);
  return sw;
}

// Short reader and sysName waits keep the runs brief when a switch does not answer.
const TraceOptions QUICK{.readers = {.client = 0.5, .client_fdb = 0.5, .command = 2},
                         .sysname_timeout = 0.3};

TEST(PathTrace, NamesTheAccessPortAndFollowsNeighboursForThreePasses) {
  ::quelmo::test::SimSwitches sims(network());
  const std::vector<SwitchData> inventory = {inventory_switch("127.0.65.1", "dist-1", "private"),
                                             inventory_switch("127.0.65.2", "access-1", "public")};
  const auto result = l2_trace("10.1.1.10", "10.1.1.20", inventory, QUICK);

  EXPECT_EQ(result["src_mac"], H1_MAC);
  EXPECT_EQ(result["dst_mac"], H2_MAC);
  EXPECT_EQ(result["errors"], nlohmann::json::array());
  // dist-1, access-1, edge-1 (pass 1), far-1 (pass 2), beyond-1 (pass 3);
  // last-1, beyond the third pass, is never added.
  EXPECT_EQ(result["sw_count"], 5);

  const auto& path = result["path"];
  ASSERT_EQ(path.size(), 5u);
  // Switches that learned both MACs first, in inventory order.
  EXPECT_EQ(path[0]["sw_ip"], "127.0.65.1");
  // dist-1 learnt H2 on interface 1, so that is its out port, and the CDP row on the same
  // interface gives its neighbour.
  EXPECT_EQ(path[0]["out_port"]["if_descr"], "GigabitEthernet1/0/1");
  EXPECT_EQ(path[0]["neighbour"],
            (nlohmann::json{
                {"id", "access-1.lab"}, {"ip", "127.0.65.2"}, {"port", "GigabitEthernet1/0/24"}}));
  EXPECT_EQ(path[1]["sw_ip"], "127.0.65.2");
  EXPECT_EQ(path[1]["sw_hostname"], "access-1");
  EXPECT_EQ(path[1]["in_port"]["if_descr"], "GigabitEthernet1/0/5");
  EXPECT_EQ(path[1]["out_port"]["if_descr"], "GigabitEthernet1/0/6");
  // The interface index comes back as text, not as a number.
  EXPECT_EQ(path[1]["out_port"]["if_index"], "6");
  EXPECT_TRUE(path[1]["neighbour"].is_null()) << "the host itself is on the access port";
  // Then the discovered switches, without the source MAC.
  EXPECT_EQ(path[2]["sw_ip"], "127.0.65.3");
  EXPECT_EQ(path[2]["sw_hostname"], "edge-1");
  // edge-1 never learnt H1, so it has no in port.
  EXPECT_TRUE(path[2]["in_port"].is_null());
  EXPECT_EQ(path[3]["sw_ip"], "127.0.65.4");
  EXPECT_EQ(path[4]["sw_ip"], "127.0.65.5");
  // beyond-1 still reports its neighbour on port 24, even though last-1 is never visited.
  EXPECT_EQ(path[4]["neighbour"]["id"], "last-1.lab");
}

TEST(PathTrace, UnresolvedAddressesGiveAnEmptyPathAndOneError) {
  ::quelmo::test::SimSwitches sims(
      {{.address = "127.0.65.11", .records = SwitchRecords{"lonely", {{1, "Gi1/0/1"}}}.text()}});
  const std::vector<SwitchData> inventory = {inventory_switch("127.0.65.11", "lonely", "public")};
  const auto result = l2_trace("10.9.9.1", "10.9.9.2", inventory, QUICK);
  // The lonely switch has no ARP rows, so neither address resolves. Still, only one error is
  // expected, the one naming the destination.
  EXPECT_EQ(result["src_mac"], "Unknown");
  EXPECT_EQ(result["dst_mac"], "Unknown");
  EXPECT_EQ(result["path"], nlohmann::json::array());
  EXPECT_EQ(result["errors"],
            nlohmann::json::array({"Could not resolve MAC for 10.9.9.2. Ensure device is reachable "
                                   "and ARP is populated."}));
  // The switch count is the inventory size even when the path is empty. With no inventory it is
  // zero and the given addresses are still echoed.
  EXPECT_EQ(result["sw_count"], 1);

  const auto empty = l2_trace("10.9.9.1", "10.9.9.2", {}, QUICK);
  EXPECT_EQ(empty["sw_count"], 0);
  EXPECT_EQ(empty["src_ip"], "10.9.9.1");
}

// How many of `datagrams` hold `text`, and how many there are in all.
std::pair<int, int> count_holding(const std::vector<std::string>& datagrams,
                                  const std::string& text) {
  int holding = 0;
  // Each datagram adds 1 when it contains the text and 0 otherwise, through the bool-to-int
  // conversion.
  for (const auto& datagram : datagrams) holding += datagram.find(text) != std::string::npos;
  return {holding, static_cast<int>(datagrams.size())};
}

TEST(PathTrace, AClaimedNeighbourIsAskedOnlyWithItsReportersCommunity) {
  // core-1 ("core-secret-7") reports nothing; edge-9 ("edge-secret-3")
  // reports by CDP a neighbour at 127.0.65.43, where anything may listen.
  const std::vector<test::Port> ports = {{1, "GigabitEthernet1/0/1"}};
  SwitchRecords core{"core-1", ports, {}, {}, {}};
  SwitchRecords edge{
      "edge-9", ports, {}, {{1, "claimed.lab", "127.0.65.43", "GigabitEthernet0/1"}}, {}};
  ::quelmo::test::SimSwitches sims(
      {{.address = "127.0.65.41", .records = core.text(), .community = "core-secret-7"},
       {.address = "127.0.65.42", .records = edge.text(), .community = "edge-secret-3"}});
  // A device that claims the address and waits for SNMP probes.
  const ::quelmo::test::SilentUdpPort claimed("127.0.65.43", 161);

  const std::vector<SwitchData> inventory = {
      inventory_switch("127.0.65.41", "core-1", "core-secret-7"),
      inventory_switch("127.0.65.42", "edge-9", "edge-secret-3")};
  // Both addresses are unresolvable, yet the expects below need the CDP neighbour to be probed
  // anyway.
  l2_trace("127.0.65.91", "127.0.65.92", inventory, QUICK);

  const std::vector<std::string> probes = claimed.received();
  // SNMPv2c sends the community as plain bytes in each datagram, so a substring search shows which
  // community a probe used.
  const auto [with_reporter, total] = count_holding(probes, "edge-secret-3");
  EXPECT_GT(with_reporter, 0) << "the reporter's community names the neighbour";
  EXPECT_EQ(with_reporter, total) << "every probe carried the reporter's community";
  EXPECT_EQ(count_holding(probes, "core-secret-7").first, 0);
  // Neither the other inventory switch's community nor the default community may reach the claimed
  // address.
  EXPECT_EQ(count_holding(probes, "public").first, 0);
}

}  // namespace
}  // namespace quelmo::layer2
