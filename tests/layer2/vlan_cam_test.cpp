/*
 * Tests reading a switch's MAC table VLAN by VLAN against simulated SNMP agents. The VTP table
 * decides which VLANs are asked. Each VLAN is read through a per-VLAN community ("public@N") or a
 * v3 context ("vlan-N"), and a VLAN that fails or runs out of time is listed as skipped with a
 * reason. A second test checks that a switch answering Q-BRIDGE rows is read from those rows
 * alone, and that one without a VTP table falls back to the plain bridge table with VLAN 0.
 * Helpers flatten results into tuples so each case compares against a literal list, order
 * included.
 */
#include "layer2/vlan_cam.h"

#include <gtest/gtest.h>

#include <set>
#include <tuple>

#include "sim_switch.h"

namespace quelmo::layer2 {
namespace {

using namespace std::chrono_literals;
using test::SimSwitch;
using test::SimSwitches;

// Four interfaces; VTP names VLANs 1, 10, 20, 30 operational ethernet, 40
// suspended, 50 FDDI, and 1002-1005 as operational ethernet (as a hand-edited
// table might): only 1, 10, 20 and 30 are to be asked, and 30 never answers.
const char* const VTP_SWITCH =
    "1.3.6.1.2.1.1.5.0|4|vtp-access\n"
    "1.3.6.1.2.1.2.2.1.2.1|4|GigabitEthernet1/0/1\n"
    "1.3.6.1.2.1.2.2.1.2.2|4|GigabitEthernet1/0/2\n"
    "1.3.6.1.2.1.2.2.1.2.3|4|GigabitEthernet1/0/3\n"
    "1.3.6.1.2.1.2.2.1.2.4|4|GigabitEthernet1/0/4\n"
    "1.3.6.1.4.1.9.9.46.1.3.1.1.2.1.1|2|1\n"
    "1.3.6.1.4.1.9.9.46.1.3.1.1.2.1.10|2|1\n"
    "1.3.6.1.4.1.9.9.46.1.3.1.1.2.1.20|2|1\n"
    "1.3.6.1.4.1.9.9.46.1.3.1.1.2.1.30|2|1\n"
    "1.3.6.1.4.1.9.9.46.1.3.1.1.2.1.40|2|2\n"
    "1.3.6.1.4.1.9.9.46.1.3.1.1.2.1.50|2|1\n"
    "1.3.6.1.4.1.9.9.46.1.3.1.1.2.1.1002|2|1\n"
    "1.3.6.1.4.1.9.9.46.1.3.1.1.2.1.1003|2|1\n"
    "1.3.6.1.4.1.9.9.46.1.3.1.1.2.1.1004|2|1\n"
    "1.3.6.1.4.1.9.9.46.1.3.1.1.2.1.1005|2|1\n"
    "1.3.6.1.4.1.9.9.46.1.3.1.1.3.1.1|2|1\n"
    "1.3.6.1.4.1.9.9.46.1.3.1.1.3.1.10|2|1\n"
    "1.3.6.1.4.1.9.9.46.1.3.1.1.3.1.20|2|1\n"
    "1.3.6.1.4.1.9.9.46.1.3.1.1.3.1.30|2|1\n"
    "1.3.6.1.4.1.9.9.46.1.3.1.1.3.1.40|2|1\n"
    "1.3.6.1.4.1.9.9.46.1.3.1.1.3.1.50|2|2\n"
    "1.3.6.1.4.1.9.9.46.1.3.1.1.3.1.1002|2|1\n"
    "1.3.6.1.4.1.9.9.46.1.3.1.1.3.1.1003|2|1\n"
    "1.3.6.1.4.1.9.9.46.1.3.1.1.3.1.1004|2|1\n"
    "1.3.6.1.4.1.9.9.46.1.3.1.1.3.1.1005|2|1\n";

// A MAC table with its own bridge-port map: the same bridge port 1 is a
// different interface in VLAN 1 and VLAN 10.
std::string bridge_tables(const std::string& rows) {
  // Each per-VLAN record set starts with the same name record the main table holds, followed by
  // the given bridge-port and MAC rows.
  return "1.3.6.1.2.1.1.5.0|4|vtp-access\n" + rows;
}

// The second MAC sits on bridge port 0 and is left out of every expected row list.
const std::string VLAN_1 = bridge_tables(
    "1.3.6.1.2.1.17.1.4.1.2.1|2|1\n"
    "1.3.6.1.2.1.17.4.3.1.2.0.0.0.0.1.1|2|1\n"
    "1.3.6.1.2.1.17.4.3.1.2.0.0.0.0.1.255|2|0\n"
    "1.3.6.1.2.1.17.4.3.1.3.0.0.0.0.1.1|2|3\n"
    "1.3.6.1.2.1.17.4.3.1.3.0.0.0.0.1.255|2|4\n");  // the switch's own MAC
// Here bridge port 1 maps to interface 2 and port 2 to interface 3, so MAC 0A:01 on port 1
// resolves to if_index 2, not to the 1 it would get in VLAN 1.
const std::string VLAN_10 = bridge_tables(
    "1.3.6.1.2.1.17.1.4.1.2.1|2|2\n"
    "1.3.6.1.2.1.17.1.4.1.2.2|2|3\n"
    "1.3.6.1.2.1.17.4.3.1.2.0.0.0.0.10.1|2|1\n"
    "1.3.6.1.2.1.17.4.3.1.2.0.0.0.0.10.2|2|2\n"
    "1.3.6.1.2.1.17.4.3.1.3.0.0.0.0.10.1|2|3\n"
    "1.3.6.1.2.1.17.4.3.1.3.0.0.0.0.10.2|2|3\n");
// The expected result keeps this row and VLAN 1's row for the same MAC, so the table holds one
// entry per VLAN and MAC pair rather than per MAC.
const std::string VLAN_20 = bridge_tables(
    "1.3.6.1.2.1.17.1.4.1.2.5|2|4\n"
    "1.3.6.1.2.1.17.4.3.1.2.0.0.0.0.1.1|2|5\n"  // the VLAN 1 MAC again
    "1.3.6.1.2.1.17.4.3.1.3.0.0.0.0.1.1|2|3\n");
// Served, but for VLANs that must never be asked.
const std::string NEVER_ASKED = bridge_tables(
    "1.3.6.1.2.1.17.1.4.1.2.1|2|1\n"
    "1.3.6.1.2.1.17.4.3.1.2.0.0.0.0.238.238|2|1\n");

// VLAN 30 gets no data here, which is why it goes silent. The VLANs that must be skipped get
// NEVER_ASKED, whose 238.238 MAC would show in the rows if any of them were read.
std::vector<std::pair<std::string, std::string>> vlan_data(const std::string& prefix) {
  return {{prefix + "1", VLAN_1},         {prefix + "10", VLAN_10},
          {prefix + "20", VLAN_20},       {prefix + "40", NEVER_ASKED},
          {prefix + "50", NEVER_ASKED},   {prefix + "1002", NEVER_ASKED},
          {prefix + "1003", NEVER_ASKED}, {prefix + "1005", NEVER_ASKED}};
}

using Row = std::tuple<int, std::string, std::string, std::string>;  // vlan, mac, port, if_index

// Order is kept, so EXPECT_EQ checks table order as well as content; if_descr is left out and
// checked on its own.
std::vector<Row> rows_of(const CamTable& table) {
  std::vector<Row> rows;
  for (const auto& [mac, entry] : table) {
    rows.emplace_back(entry.vlan, mac, entry.bridge_port, entry.if_index);
  }
  return rows;
}

// Keeps the order in which the reader recorded the skips, so the "no budget" case also checks that
// VLANs are listed in ascending order.
std::vector<std::pair<int, std::string>> skips_of(const VlanCamTable& table) {
  std::vector<std::pair<int, std::string>> skips;
  for (const SkippedVlan& s : table.skipped) skips.emplace_back(s.vlan, s.reason);
  return skips;
}

// Short timeouts so the wait on the silent VLAN 30 ends quickly.
const ReaderTimeouts QUICK{.client = 1, .client_fdb = 0.3, .command = 2};

TEST(VlanCam, ReadsEachVlanWithItsCommunityAndSkipsTheSilentOne) {
  SimSwitches sims({{.address = "127.0.228.1",
                     .records = VTP_SWITCH,
                     .community_records = vlan_data("public@")}});
  const auto creds = SnmpCredentials::v2c("public");
  // Checked before any reading, so a failure here points at VLAN selection. VLANs 1002-1005 have
  // the same rows as VLAN 1, so they can only be dropped by their numbers.
  EXPECT_EQ(ethernet_vlans("127.0.228.1", creds), (std::vector<int>{1, 10, 20, 30}));

  struct Case {
    const char* name;
    VlanCamOptions options;
    std::vector<Row> rows;
    std::vector<std::pair<int, std::string>> skipped;
  };
  // The left_out VLANs are neither read nor listed as skipped. A zero budget reads nothing and
  // turns every selected VLAN into a "budget spent" skip.
  const std::vector<Case> cases = {
      {"every VLAN",
       {.timeouts = QUICK},
       {{1, "00:00:00:00:01:01", "1", "1"},
        {10, "00:00:00:00:0A:01", "1", "2"},
        {10, "00:00:00:00:0A:02", "2", "3"},
        {20, "00:00:00:00:01:01", "5", "4"}},
       {{30, "no answer"}}},
      {"one at a time, VLANs 10 and 30 left out",
       {.timeouts = QUICK, .vlans_at_once = 1, .left_out = {10, 30}},
       {{1, "00:00:00:00:01:01", "1", "1"}, {20, "00:00:00:00:01:01", "5", "4"}},
       {}},
      {"no budget",
       {.timeouts = QUICK, .budget = 0ms},
       {},
       {{1, "budget spent"}, {10, "budget spent"}, {20, "budget spent"}, {30, "budget spent"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case reads afresh from the same simulator; nothing is carried between cases.
    const VlanCamTable table = get_vlan_cam_table("127.0.228.1", creds, c.options);
    EXPECT_EQ(rows_of(table.entries), c.rows);
    EXPECT_EQ(skips_of(table), c.skipped);
  }
  const VlanCamTable table = get_vlan_cam_table("127.0.228.1", creds, {.timeouts = QUICK});
  ASSERT_FALSE(table.entries.empty());
  // Entry 1 is VLAN 10's MAC 0A:01 with if_index 2, so its description must come through VLAN 10's
  // own bridge-port map.
  EXPECT_EQ(table.entries[1].second.if_descr, "GigabitEthernet1/0/2");
  EXPECT_EQ(skipped_vlans_json(table.skipped),
            nlohmann::json::parse(R"([{"vlan": 30, "reason": "no answer"}])"));
}

TEST(VlanCam, PrefersQBridgeAndFallsBackToThePlainTable) {
  // Q-BRIDGE rows for FDB ids 5 and 7 (one the switch's own); the VTP VLAN
  // and the plain table hold MACs that must not show.
  const std::string q_bridge =
      "1.3.6.1.2.1.2.2.1.2.1|4|GigabitEthernet1/0/1\n"
      "1.3.6.1.2.1.17.1.4.1.2.1|2|1\n"
      "1.3.6.1.2.1.17.1.4.1.2.2|2|1\n"
      "1.3.6.1.2.1.17.4.3.1.2.0.0.0.0.238.1|2|1\n"
      "1.3.6.1.2.1.17.7.1.2.2.1.2.5.0.0.0.0.5.1|2|1\n"
      "1.3.6.1.2.1.17.7.1.2.2.1.2.7.0.0.0.0.7.1|2|2\n"
      "1.3.6.1.2.1.17.7.1.2.2.1.2.7.0.0.0.0.7.255|2|0\n"
      "1.3.6.1.2.1.17.7.1.2.2.1.3.5.0.0.0.0.5.1|2|3\n"
      "1.3.6.1.2.1.17.7.1.2.2.1.3.7.0.0.0.0.7.1|2|3\n"
      "1.3.6.1.2.1.17.7.1.2.2.1.3.7.0.0.0.0.7.255|2|4\n"
      "1.3.6.1.4.1.9.9.46.1.3.1.1.2.1.5|2|1\n"
      "1.3.6.1.4.1.9.9.46.1.3.1.1.3.1.5|2|1\n";
  // No VTP table: the default context, VLAN unknown (0), own MAC left out.
  const std::string plain =
      "1.3.6.1.2.1.2.2.1.2.1|4|GigabitEthernet1/0/1\n"
      "1.3.6.1.2.1.17.1.4.1.2.1|2|1\n"
      "1.3.6.1.2.1.17.4.3.1.2.0.0.0.0.0.1|2|1\n"
      "1.3.6.1.2.1.17.4.3.1.2.0.0.0.0.0.255|2|0\n"
      "1.3.6.1.2.1.17.4.3.1.3.0.0.0.0.0.1|2|3\n"
      "1.3.6.1.2.1.17.4.3.1.3.0.0.0.0.0.255|2|4\n";
  // The first switch also carries community data for VLAN 5; its 238.238 MAC would appear if the
  // per-VLAN path were taken. The second switch has no VTP rows and no community data at all.
  SimSwitches sims({{.address = "127.0.228.2",
                     .records = q_bridge,
                     .community_records = {{"public@5", NEVER_ASKED}}},
                    {.address = "127.0.228.3", .records = plain}});
  const auto creds = SnmpCredentials::v2c("public");

  const VlanCamTable q = get_vlan_cam_table("127.0.228.2", creds, {.timeouts = QUICK});
  // FDB ids 5 and 7 become the VLAN numbers. The 7.255 row on port 0 is dropped, and the 238.1 MAC
  // from the plain table does not appear, so the two tables are not merged. Bridge ports 1 and 2
  // both map to interface 1.
  EXPECT_EQ(rows_of(q.entries), (std::vector<Row>{{5, "00:00:00:00:05:01", "1", "1"},
                                                  {7, "00:00:00:00:07:01", "2", "1"}}));
  // No per-VLAN read takes place on this path, so nothing can be skipped.
  EXPECT_TRUE(q.skipped.empty());
  const VlanCamTable left_out =
      get_vlan_cam_table("127.0.228.2", creds, {.timeouts = QUICK, .left_out = {5}});
  EXPECT_EQ(rows_of(left_out.entries), (std::vector<Row>{{7, "00:00:00:00:07:01", "2", "1"}}));

  const VlanCamTable p = get_vlan_cam_table("127.0.228.3", creds, {.timeouts = QUICK});
  // With no VTP table, the default context is read once. Its MAC on port 0 is dropped, as on the
  // other paths.
  EXPECT_EQ(rows_of(p.entries), (std::vector<Row>{{0, "00:00:00:00:00:01", "1", "1"}}));
  EXPECT_TRUE(p.skipped.empty());
}

TEST(VlanCam, ReadsAVlanThroughItsV3Context) {
  SimSwitches sims(
      {{.address = "127.0.228.4", .records = VTP_SWITCH, .community_records = vlan_data("vlan-")}},
      {.v3_users = {{.name = "noc-ro",
                     .auth_protocol = "SHA256",
                     .auth_key = "auth-pass-1",
                     .priv_protocol = "AES128",
                     .priv_key = "priv-pass-1"}}});
  // These credentials match the simulator's v3 user field by field; its community data is looked
  // up by context name.
  SnmpCredentials creds;
  creds.version = SnmpVersion::v3;
  creds.user = "noc-ro";
  creds.level = SnmpSecurityLevel::auth_priv;
  creds.auth_protocol = SnmpAuthProtocol::sha256;
  creds.auth_pass_phrase = "auth-pass-1";
  creds.priv_protocol = SnmpPrivProtocol::aes128;
  creds.priv_pass_phrase = "priv-pass-1";
  creds.context = "public";  // the simulator's data of the switch itself
  // The VLAN's context replaces the configured one ("public" is dropped) and is built from the
  // "vlan-" prefix and the VLAN number.
  EXPECT_EQ(vlan_credentials(creds, 10).context, "vlan-10");

  const VlanCamTable table =
      get_vlan_cam_table("127.0.228.4", creds, {.timeouts = QUICK, .left_out = {30}});
  EXPECT_EQ(rows_of(table.entries), (std::vector<Row>{{1, "00:00:00:00:01:01", "1", "1"},
                                                      {10, "00:00:00:00:0A:01", "1", "2"},
                                                      {10, "00:00:00:00:0A:02", "2", "3"},
                                                      {20, "00:00:00:00:01:01", "5", "4"}}));
  EXPECT_TRUE(table.skipped.empty());
}

}  // namespace
}  // namespace quelmo::layer2
