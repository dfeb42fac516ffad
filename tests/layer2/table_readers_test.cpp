/*
 * Checks the SNMP table readers against a simulated switch agent loaded with the ACCESS_SWITCH
 * records, and against an address where no agent runs. Each test starts its own SimSwitches on a
 * separate 127.0.60.x address, so the readers walk real SNMP over loopback. The expectations fix
 * how rows are joined: MAC entries map from bridge port to interface, several neighbour rows on
 * one local port collapse to the last one, and the ARP lookup must match the whole address.
 * Switches that don't answer must give empty results.
 */
#include "layer2/table_readers.h"

#include <gtest/gtest.h>

#include "sim_switch.h"

namespace quelmo::layer2 {
namespace {

using test::SimSwitches;

// An access switch: three interfaces, a MAC table with a MAC on a bridge
// port that maps to no interface and one on bridge port 0, CDP and LLDP
// caches with two neighbours behind one port, and an ARP table holding
// addresses that share digits with 10.0.0.1.
const char* const ACCESS_SWITCH =
    "1.3.6.1.2.1.1.5.0|4|access-1\n"
    "1.3.6.1.2.1.2.2.1.2.1|4|GigabitEthernet1/0/1\n"
    "1.3.6.1.2.1.2.2.1.2.2|4|GigabitEthernet1/0/2\n"
    "1.3.6.1.2.1.2.2.1.2.3|4|Vlan1\n"
    "1.3.6.1.2.1.2.2.1.8.1|2|1\n"
    "1.3.6.1.2.1.2.2.1.8.2|2|2\n"
    "1.3.6.1.2.1.2.2.1.8.3|2|7\n"
    "1.3.6.1.2.1.31.1.1.1.18.1|4|printer \"lab\"\n"
    "1.3.6.1.2.1.31.1.1.1.18.2|4|\n"
    "1.3.6.1.2.1.17.1.4.1.2.1|2|1\n"
    "1.3.6.1.2.1.17.1.4.1.2.2|2|2\n"
    "1.3.6.1.2.1.17.4.3.1.2.0.26.43.60.77.94|2|1\n"
    "1.3.6.1.2.1.17.4.3.1.2.0.26.43.60.77.95|2|2\n"
    "1.3.6.1.2.1.17.4.3.1.2.170.187.204.221.238.255|2|9\n"
    "1.3.6.1.2.1.17.4.3.1.2.170.187.204.221.238.254|2|0\n"
    // CDP: two neighbours behind interface 1; one binary address, one text.
    "1.3.6.1.4.1.9.9.23.1.2.1.1.4.1.3|4x|0a000001\n"
    "1.3.6.1.4.1.9.9.23.1.2.1.1.4.1.4|4x|0a000002\n"
    "1.3.6.1.4.1.9.9.23.1.2.1.1.4.2.1|4|10.0.0.9\n"
    "1.3.6.1.4.1.9.9.23.1.2.1.1.6.1.3|4|phone-a\n"
    "1.3.6.1.4.1.9.9.23.1.2.1.1.6.1.4|4|core-1.lab.example\n"
    "1.3.6.1.4.1.9.9.23.1.2.1.1.6.2.1|4|dist-1\n"
    "1.3.6.1.4.1.9.9.23.1.2.1.1.7.1.3|4|Port 1\n"
    "1.3.6.1.4.1.9.9.23.1.2.1.1.7.1.4|4|TenGigabitEthernet1/1/1\n"
    // LLDP: two rows on local port 5, one on port 2 without a port id.
    "1.0.8802.1.1.2.1.4.1.1.7.0.5.1|4|Gi0/1\n"
    "1.0.8802.1.1.2.1.4.1.1.7.0.5.2|4|Gi0/2\n"
    "1.0.8802.1.1.2.1.4.1.1.9.0.2.1|4|ap-7\n"
    "1.0.8802.1.1.2.1.4.1.1.9.0.5.1|4|old-name\n"
    "1.0.8802.1.1.2.1.4.1.1.9.0.5.2|4|dist-2\n"
    // ARP: 10.0.0.12 and 110.0.0.1 come before 10.0.0.1 in walk order.
    "1.3.6.1.2.1.4.22.1.2.1.10.0.0.12|4x|00000000000c\n"
    "1.3.6.1.2.1.4.22.1.2.1.110.0.0.1|4x|000000000110\n"
    "1.3.6.1.2.1.4.22.1.2.2.10.0.0.1|4x|001a2b3c4d5e\n";

TEST(TableReaders, ReadInterfacesMacTableAndNeighbours) {
  // The agent lives only as long as sims, so every reader call below must run inside this scope.
  SimSwitches sims({{.address = "127.0.60.11", .records = ACCESS_SWITCH}});
  const std::string ip = "127.0.60.11";

  const InterfaceMap interfaces = get_switch_interfaces(ip, SnmpCredentials::v2c("public"));
  ASSERT_EQ(interfaces.size(), 3u);
  EXPECT_EQ(interfaces.at("1").descr, "GigabitEthernet1/0/1");
  EXPECT_EQ(interfaces.at("1").oper, "1");
  EXPECT_EQ(interfaces.at("1").alias, "printer \"lab");  // quotes stripped at both ends
  // Interface 2's status value 2 reads as "0", as does any value other than up (see
  // OperStatusReadsNumbersAndLabels).
  EXPECT_EQ(interfaces.at("2").oper, "0");
  // An alias row that is present but empty gives an empty string, while interface 3, which has no
  // alias row, gives no value at all.
  EXPECT_EQ(interfaces.at("2").alias, "");
  EXPECT_EQ(interfaces.at("3").oper, "0");  // lowerLayerDown
  EXPECT_FALSE(interfaces.at("3").alias.has_value());

  const CamTable cam = get_cam_table(ip, SnmpCredentials::v2c("public"));
  ASSERT_EQ(cam.size(), 4u);
  // The MAC comes from the row's OID suffix, with each decimal byte written as two upper-case hex
  // digits: 0.26.43.60.77.94 gives 00:1A:2B:3C:4D:5E.
  EXPECT_EQ(cam[0].first, "00:1A:2B:3C:4D:5E");
  EXPECT_EQ(cam[0].second.bridge_port, "1");
  // Bridge port 1 maps to interface index 1 through the bridge-port rows, which supply the
  // interface's description and status.
  EXPECT_EQ(cam[0].second.if_index, "1");
  EXPECT_EQ(cam[0].second.if_descr, "GigabitEthernet1/0/1");
  EXPECT_EQ(cam[0].second.if_oper, "1");
  EXPECT_EQ(cam[1].second.if_descr, "GigabitEthernet1/0/2");
  EXPECT_EQ(cam[1].second.if_oper, "0");
  // Walk order: ...238.254 (bridge port 0) before ...238.255 (port 9).
  EXPECT_EQ(cam[2].first, "AA:BB:CC:DD:EE:FE");
  EXPECT_EQ(cam[2].second.bridge_port, "0");
  EXPECT_EQ(cam[3].first, "AA:BB:CC:DD:EE:FF");
  // Bridge port 9 has no bridge-port row, so the entry keeps its port number but gets no interface
  // index, a "Port 9" description, a down status and an empty alias.
  const CamEntry& unmapped = cam[3].second;
  EXPECT_EQ(unmapped.bridge_port, "9");
  EXPECT_EQ(unmapped.if_index, "");
  EXPECT_EQ(unmapped.if_descr, "Port 9");
  EXPECT_EQ(unmapped.if_oper, "0");
  EXPECT_EQ(unmapped.if_alias, "");

  // One neighbour per local interface, each member from the last row.
  const auto cdp = get_cdp_neighbours(ip, SnmpCredentials::v2c("public"));
  ASSERT_EQ(cdp.size(), 2u);
  // Interface 1 has device rows 3 and 4, and row 4 wins; its four-byte binary address 0a000002
  // reads as 10.0.0.2.
  EXPECT_EQ(cdp[0].local_ifindex, "1");
  EXPECT_EQ(cdp[0].neighbour_id, "core-1.lab.example");
  EXPECT_EQ(cdp[0].neighbour_ip, "10.0.0.2");
  EXPECT_EQ(cdp[0].neighbour_port, "TenGigabitEthernet1/1/1");
  EXPECT_EQ(cdp[1].local_ifindex, "2");
  EXPECT_EQ(cdp[1].neighbour_ip, "") << "an address given as text is not read";
  // Interface 2 has no port row, so its port is empty.
  EXPECT_EQ(cdp[1].neighbour_port, "");

  const auto lldp = get_lldp_neighbours(ip, SnmpCredentials::v2c("public"));
  ASSERT_EQ(lldp.size(), 2u);
  // Local port 2 has a name row but no port row, so its port stays empty; on port 5 the second row
  // replaces the first, turning old-name into dist-2.
  EXPECT_EQ(lldp[0].local_ifindex, "2");
  EXPECT_EQ(lldp[0].neighbour_name, "ap-7");
  EXPECT_EQ(lldp[0].neighbour_port, "");
  EXPECT_EQ(lldp[1].local_ifindex, "5");
  EXPECT_EQ(lldp[1].neighbour_name, "dist-2");
  EXPECT_EQ(lldp[1].neighbour_port, "Gi0/2");
  // The records hold no LLDP address rows, so the IP stays empty.
  EXPECT_EQ(lldp[1].neighbour_ip, "");
}

TEST(TableReaders, ArpTablesOfTheSwitchesGiveTheExactAddressOnly) {
  SimSwitches sims({{.address = "127.0.60.12", .records = ACCESS_SWITCH}});
  // The first two entries fail, one with no agent at its address and one with another community,
  // so the lookup must go on to the next switch rather than stop.
  SwitchData silent, wrong_community, answering;
  silent.ip = "127.0.60.13";
  wrong_community.ip = "127.0.60.12";
  wrong_community.snmp.credentials.community = "private";
  answering.ip = "127.0.60.12";
  const std::vector<SwitchData> switches = {silent, wrong_community, answering};
  // A short client time-out keeps the failing switches from slowing the test.
  const ReaderTimeouts quick{.client = 0.3};

  EXPECT_EQ(get_mac_from_snmp_arp(switches, "10.0.0.1", quick), "00:1A:2B:3C:4D:5E");
  // The hex value 00000000000c is split into byte pairs and upper-cased.
  EXPECT_EQ(get_mac_from_snmp_arp(switches, "10.0.0.12", quick), "00:00:00:00:00:0C");
  EXPECT_EQ(get_mac_from_snmp_arp(switches, "10.0.0.2", quick), std::nullopt);
  // With only the silent switch, the answer is no value rather than an error.
  EXPECT_EQ(get_mac_from_snmp_arp({silent}, "10.0.0.1", quick), std::nullopt);
}

TEST(TableReaders, UnreachableSwitchGivesEmptyResults) {
  const ReaderTimeouts quick{.client = 0.1, .client_fdb = 0.1, .command = 0.5};
  EXPECT_TRUE(get_switch_interfaces("127.0.60.14", SnmpCredentials::v2c("public"), quick).empty());
  EXPECT_TRUE(get_cam_table("127.0.60.14", SnmpCredentials::v2c("public"), quick).empty());
  EXPECT_TRUE(get_cdp_neighbours("127.0.60.14", SnmpCredentials::v2c("public"), quick).empty());
  EXPECT_TRUE(get_lldp_neighbours("127.0.60.14", SnmpCredentials::v2c("public"), quick).empty());
}

TEST(TableReaders, OperStatusReadsNumbersAndLabels) {
  // Plain numbers, lower-case and capitalised labels, label-with-number forms and typed values all
  // read as up.
  for (const char* up : {"1", "up", "up(1)", "INTEGER: 1", "Up"}) {
    EXPECT_EQ(interface_oper(up), "1") << up;
  }
  // Any other status, including 7, reads as down and gives "0".
  for (const char* down : {"2", "down", "lowerLayerDown", "INTEGER: 2", "7"}) {
    EXPECT_EQ(interface_oper(down), "0") << down;
  }
}

}  // namespace
}  // namespace quelmo::layer2
