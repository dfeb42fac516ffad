/*
 * Checks the switch views. First the pure text helpers: route protocol names and ranks, the
 * protocol shown for a route, route ages, egress port bitmaps and short port names. Then
 * switch_snapshot, whose text and file name must match a fixed layout. Last, switch_routes and
 * switch_vlans read simulated switches built from captures and from hand-written records. They
 * must sort and classify routes, build VLAN port lists from access and trunk data, and return an
 * empty array when a switch lacks the tables.
 */
#include "layer2/switch_views.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "sim_switch.h"

namespace quelmo::layer2 {
namespace {

// Caps each VLAN walk, route walk and interface read, so that an agent that does not answer fails
// within seconds.
const SwitchViewTimeouts QUICK{
    .vlan_walk = 6, .route_walk = 8, .interfaces = {.client = 1, .client_fdb = 1, .command = 3}};

TEST(SwitchViewText, RouteProtocolsAgesAndPortNames) {
  // Both numeric codes and names map to one display name; an unknown value such as "42" is passed
  // through unchanged.
  const std::pair<const char*, const char*> protocols[] = {{"2", "connected"},
                                                           {"local", "connected"},
                                                           {"3", "static"},
                                                           {"netmgmt", "static"},
                                                           {"13", "ospf"},
                                                           {"16", "eigrp"},
                                                           {"ciscoEigrp", "eigrp"},
                                                           {"11", "igrp"},
                                                           {"9", "is-is"},
                                                           {"17", "dvmrp"},
                                                           {"42", "42"}};
  for (const auto& [value, name] : protocols) EXPECT_EQ(route_protocol_name(value), name) << value;
  EXPECT_LT(route_protocol_rank("connected"), route_protocol_rank("static"));
  EXPECT_EQ(route_protocol_rank("is-is"), 9);

  // {protocol, route type, next hop, shown as}: the indirect type, or a next
  // hop when the type is unknown, is never a connected network. A direct
  // route of the older table names the switch's own address as next hop.
  const std::array<std::array<const char*, 4>, 8> displayed = {{
      {"2", "3", "", "connected"},
      {"2", "", "", "connected"},
      {"2", "3", "10.1.9.252", "connected"},
      {"2", "4", "", "static"},
      {"2", "4", "172.18.10.12", "static"},
      {"local", "", "10.0.0.1", "static"},
      {"13", "4", "10.0.0.1", "ospf"},
      {"3", "4", "10.0.0.1", "static"},
  }};
  // For example, protocol 2 with type 4 shows as static, and "local" with no type but a next hop
  // shows as static, not connected.
  for (const auto& [protocol, type, next_hop, name] : displayed) {
    EXPECT_EQ(route_display_protocol(protocol, type, next_hop), name)
        << protocol << " " << type << " " << next_hop;
  }

  // 61 gives "1m 1s"; 3700 gives "1h 1m", with seconds dropped once hours appear. Surrounding
  // blanks and an "INTEGER: " prefix are ignored, and text that is no number is returned
  // unchanged.
  const std::pair<const char*, const char*> ages[] = {
      {"59", "59s"},       {"61", "1m 1s"},           {"3700", "1h 1m"}, {"0", "0s"},
      {" 3600 ", "1h 0m"}, {"INTEGER: 120", "2m 0s"}, {"soon", "soon"}};
  for (const auto& [value, text] : ages) EXPECT_EQ(route_age_text(value), text) << value;

  // Ports count from 1 at the top bit of the first byte. "80 00 40" gives port 1 and, from 0x40 in
  // the third byte, port 18. "C001" gives ports 1 and 2 from C0, and port 16 from 01. Quoted text
  // and non-hex digits give no ports.
  EXPECT_EQ(egress_ports("80 00 40"), (std::vector<int>{1, 18}));
  EXPECT_EQ(egress_ports("\"C0 01\""), std::vector<int>{});
  EXPECT_EQ(egress_ports("C001"), (std::vector<int>{1, 2, 16}));
  EXPECT_EQ(egress_ports("zz"), std::vector<int>{});
  // The results show the type word cut to a short upper-case prefix, with the numbering kept as it
  // is.
  EXPECT_EQ(vlan_port_name("GigabitEthernet1/0/1"), "G1/0/1");
  EXPECT_EQ(vlan_port_name("fa0/3"), "F0/3");
  EXPECT_EQ(vlan_port_name("TenGigabitEthernet1/1/1"), "TenG1/1/1");
}

// With an empty hostname the header shows "()" and the hostname line falls back to the address.
// Missing system fields print as "—". Names are padded to a fixed column, so the 40-character name
// overruns it and is followed by a single space.
TEST(SwitchSnapshot, WritesThePolledRecord) {
  SwitchData sw;
  sw.ip = "127.0.67.1";
  sw.hostname = "";
  sw.interfaces = {{.index = 1,
                    .description = "GigabitEthernet1/0/1",
                    .oper_status = "up",
                    .admin_status = "up"},
                   {.index = 2,
                    .description = std::string(40, 'x'),
                    .oper_status = "down",
                    .admin_status = "up"}};
  // The expected text builds times with local_time_text itself, so the result does not depend on
  // the machine's time zone.
  const auto now = std::chrono::system_clock::from_time_t(1'765'000'000);
  const Snapshot snapshot = switch_snapshot(sw, now);
  const std::string expected =
      "! Quelmo SNMP snapshot — 127.0.67.1 ()\n"
      "! Generated : " +
      local_time_text(now) +
      "\n"
      "! Note      : Full running-config requires SSH/SCP (ip scp server enable)\n"
      "!\n"
      "hostname 127.0.67.1\n"
      "! Location  : —\n"
      "! Contact   : —\n"
      "! Uptime    : —\n"
      "! SysDescr  : —\n"
      "!\n"
      "! --- Interfaces ---\n"
      "! GigabitEthernet1/0/1           admin=up oper=up\n"
      "! " +
      std::string(40, 'x') +
      " admin=up oper=down\n"
      "! --- End of SNMP snapshot ---";
  EXPECT_EQ(snapshot.text, expected);
  EXPECT_EQ(snapshot.file_name,
            "127.0.67.1_snapshot_" + local_time_text(now, "%Y%m%d_%H%M%S") + ".cfg");
}

// The real captures: the 6509-E has only the older routing table (246
// routes), the 3750 stack the CIDR table; both have VTP VLANs.
TEST(SwitchLiveViews, RoutesAndVlansOfRealCaptures) {
  ::quelmo::test::SimSwitches sims(
      {{"127.0.67.2", "tests/sim/catalyst-6509e.snmprec"},
       {"127.0.67.3", "tests/sim/catalyst-3750-stack.snmprec"},
       {.address = "127.0.67.4",
        .records = "1.3.6.1.2.1.1.5.0|4|q-bridge\n"
                   "1.3.6.1.2.1.2.2.1.2.1|4|GigabitEthernet1/0/1\n"
                   "1.3.6.1.2.1.17.7.1.4.3.1.2.10|4x|804000\n"
                   "1.3.6.1.4.1.9.9.46.1.3.1.1.2.1.1|2|1\n"
                   "1.3.6.1.4.1.9.9.46.1.3.1.1.2.1.10|2|2\n"
                   "1.3.6.1.4.1.9.9.46.1.3.1.1.4.1.1|4|default\n"
                   "1.3.6.1.4.1.9.9.46.1.3.1.1.4.1.10|4|users\n"
                   "1.3.6.1.4.1.9.9.46.1.3.1.1.4.1.1002|4|fddi-default\n"
                   "1.3.6.1.4.1.9.9.46.1.3.1.1.4.1.2000|4|extended\n"}});

  const auto old_table = switch_routes("127.0.67.2", SnmpCredentials::v2c("public"), QUICK);
  EXPECT_EQ(old_table.size(), 246u);
  // Routes must come in non-decreasing protocol rank.
  for (std::size_t i = 1; i < old_table.size(); ++i) {
    const auto& a = old_table[i - 1];
    const auto& b = old_table[i];
    const int rank_a = route_protocol_rank(a["protocol"].get<std::string>());
    const int rank_b = route_protocol_rank(b["protocol"].get<std::string>());
    ASSERT_LE(rank_a, rank_b) << i;
  }
  for (const auto& route : old_table) {
    EXPECT_NE(route["destination"], "") << route;
    EXPECT_NE(route["mask"], "") << route;
  }
  // 163 direct and 83 indirect rows, all of protocol "local".
  const auto count_of = [&](const char* protocol) {
    return std::count_if(old_table.begin(), old_table.end(),
                         [&](const auto& route) { return route["protocol"] == protocol; });
  };
  // The 163 direct rows show as connected and the 83 indirect ones as static, although all are of
  // protocol "local".
  EXPECT_EQ(count_of("connected"), 163);
  EXPECT_EQ(count_of("static"), 83);
  // The capture's gateway: proto local, type indirect, ifIndex 0.
  const auto gateway = std::find_if(old_table.begin(), old_table.end(), [](const auto& route) {
    return route["destination"] == "0.0.0.0";
  });
  ASSERT_NE(gateway, old_table.end());
  EXPECT_EQ((*gateway)["next_hop"], "172.18.10.12");
  EXPECT_EQ((*gateway)["protocol"], "static");
  // An interface index of 0 names no interface, so the field is empty.
  EXPECT_EQ((*gateway)["interface"], "");
  // Within one protocol, destinations go in address order: 10.1.9.0 before
  // 10.1.10.0 (as text it would be the other way round).
  std::vector<std::string> connected;
  for (const auto& route : old_table) {
    if (route["protocol"] == "connected") connected.push_back(route["destination"]);
  }
  // Returns the index of the destination, or the list size when it is absent; that is why presence
  // is asserted first.
  const auto position = [&](const char* destination) {
    return std::find(connected.begin(), connected.end(), destination) - connected.begin();
  };
  ASSERT_LT(position("10.1.10.0"), static_cast<long>(connected.size()));
  EXPECT_LT(position("10.1.9.0"), position("10.1.10.0"));

  const auto cidr = switch_routes("127.0.67.3", SnmpCredentials::v2c("public"), QUICK);
  ASSERT_EQ(cidr.size(), 2u);
  for (const auto& route : cidr) EXPECT_NE(route["protocol"], "") << route;

  // VLAN 10's bitmap 80 40 00 sets port 1, named G1/0/1 from its interface, and port 10, which has
  // no interface and so shows as "Port 10". State 2 is inactive. VLAN 2000 is dropped, which
  // leaves three VLANs.
  const auto vlans = switch_vlans("127.0.67.4", SnmpCredentials::v2c("public"), QUICK);
  ASSERT_EQ(vlans.size(), 3u);
  EXPECT_EQ(vlans[0], (nlohmann::json{{"id", 1},
                                      {"name", "default"},
                                      {"active", true},
                                      {"ports", nlohmann::json::array()},
                                      {"port_count", 0}}));
  EXPECT_EQ(vlans[1], (nlohmann::json{{"id", 10},
                                      {"name", "users"},
                                      {"active", false},
                                      {"ports", {"G1/0/1", "Port 10"}},
                                      {"port_count", 2}}));
  EXPECT_EQ(vlans[2]["id"], 1002);
  EXPECT_TRUE(vlans[2]["active"]) << "no state row: active";

  const auto stack_vlans = switch_vlans("127.0.67.3", SnmpCredentials::v2c("public"), QUICK);
  EXPECT_FALSE(stack_vlans.empty());
  // No VLAN above 1005 may appear.
  for (const auto& vlan : stack_vlans) EXPECT_LE(vlan["id"].get<int>(), 1005);
  // Access ports from vmVlan and the one trunking port, Fa3/0/48, whose
  // enabled-VLAN bitmap holds 60 and 65 but not 70.
  const auto stack_vlan = [&](int id) {
    for (const auto& vlan : stack_vlans) {
      if (vlan["id"] == id) return vlan;
    }
    return nlohmann::json();
  };
  EXPECT_EQ(stack_vlan(60)["ports"],
            (nlohmann::json{"F3/0/2", "F3/0/3", "F3/0/4", "F3/0/5", "F3/0/6", "F3/0/7", "F3/0/9",
                            "F3/0/10", "F3/0/11", "F3/0/45", "F3/0/48"}));
  EXPECT_EQ(stack_vlan(65)["ports"], (nlohmann::json{"F3/0/1", "F3/0/42", "F3/0/43", "F3/0/48"}));
  EXPECT_EQ(stack_vlan(70)["port_count"], 0);
  EXPECT_EQ(stack_vlan(1)["port_count"], 34);  // 33 access ports and the trunk

  // A switch without the routing tables or the VTP MIB: nothing, not a
  // row made of an exception text.
  EXPECT_EQ(switch_routes("127.0.67.4", SnmpCredentials::v2c("public"), QUICK),
            nlohmann::json::array());
  // No simulator answers at this address, so with one-second walks the VLAN list comes back empty.
  EXPECT_EQ(
      switch_vlans("127.0.67.9", SnmpCredentials::v2c("public"), {.vlan_walk = 1, .route_walk = 1}),
      nlohmann::json::array());
}

}  // namespace
}  // namespace quelmo::layer2
