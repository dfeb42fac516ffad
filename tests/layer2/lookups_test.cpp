/*
 * Tests the layer 2 lookups against two simulated SNMP switches built from SwitchRecords.
 * mac_lookup searches the inventory's forwarding tables with a given pool size and ranks results
 * by how many MACs share a port. mac_search_digits reduces search text to the hex digits to match.
 * arp_lookup searches the ARP entries the switches hold, and debug_cam and debug_cdp return the
 * raw tables behind a lookup. QUICK keeps reads of a silent address short.
 */
#include "layer2/lookups.h"

#include <gtest/gtest.h>

#include "sim_network.h"
#include "sim_switch.h"

namespace quelmo::layer2 {
namespace {

using test::SwitchRecords;

// An inventory record with only its address and host name set.
SwitchData inventory_switch(std::string ip, std::string hostname) {
  SwitchData sw;
  sw.ip = std::move(ip);
  sw.hostname = std::move(hostname);
  return sw;
}

const ReaderTimeouts QUICK{.client = 0.5, .client_fdb = 0.5, .command = 2};

// core-1 has learned every MAC on its uplink Gi1/0/1; access-2 has one
// printer on Gi1/0/7 and two more MACs on its uplink.
class MacLookup : public ::testing::Test {
 protected:
  MacLookup()
      : sims({{.address = "127.0.66.1",
               .records = SwitchRecords{"core-1",
                                        {{1, "GigabitEthernet1/0/1"}},
                                        {{"00:1A:2B:3C:4D:5E", 1},
                                         {"00:1A:2B:00:00:01", 1},
                                         {"00:1A:2B:00:00:02", 1}},
                                        {},
                                        {{"10.2.0.5", "00:1A:2B:3C:4D:5E"}}}
                              .text()},
              {.address = "127.0.66.2",
               .records = SwitchRecords{
                   "",
                   {{7, "GigabitEthernet1/0/7"}, {24, "GigabitEthernet1/0/24"}},
                   {{"00:1A:2B:00:00:01", 24},
                    {"00:1A:2B:3C:4D:5E", 7},
                    {"00:1A:2B:00:00:02",
                     24}}}.text()}}) {}

  ::quelmo::test::SimSwitches sims;
  // The second switch has an empty host name, so answers show its address in its place.
  const std::vector<SwitchData> inventory = {inventory_switch("127.0.66.1", "core-1"),
                                             inventory_switch("127.0.66.2", "")};
};

TEST_F(MacLookup, AccessPortComesBeforeUplinks) {
  // The dashed text is echoed as given under "searched"; only its digits are matched.
  const auto answer = mac_lookup("00-1A-2B-3C-4D-5E", mac_search_digits("00-1A-2B-3C-4D-5E"),
                                 inventory, SWITCH_READ_POOL, QUICK);
  EXPECT_EQ(answer["searched"], "00-1A-2B-3C-4D-5E");
  // The MAC is found on both switches. Port Gi1/0/7 holds this one MAC while core-1's uplink holds
  // three, so the access port ranks first.
  ASSERT_EQ(answer["count"], 2);
  EXPECT_EQ(answer["results"][0], (nlohmann::json{{"mac", "00:1A:2B:3C:4D:5E"},
                                                  {"vlan", 0},  // no VTP table
                                                  {"switch_ip", "127.0.66.2"},
                                                  {"switch_hostname", "127.0.66.2"},
                                                  {"port", "GigabitEthernet1/0/7"},
                                                  {"port_alias", ""},
                                                  {"oper", "1"}}));
  EXPECT_EQ(answer["results"][1]["switch_ip"], "127.0.66.1");
  EXPECT_EQ(answer["results"][1]["port"], "GigabitEthernet1/0/1");

  // A partial search spans the separators; equal counts keep table order.
  const auto partial = mac_lookup("2B:00", "2B00", inventory, SWITCH_READ_POOL, QUICK);
  ASSERT_EQ(partial["count"], 4);
  EXPECT_EQ(partial["results"][0]["switch_ip"], "127.0.66.2");
  EXPECT_EQ(partial["results"][0]["mac"], "00:1A:2B:00:00:01");
  EXPECT_EQ(partial["results"][1]["mac"], "00:1A:2B:00:00:02");
  EXPECT_EQ(partial["results"][2]["switch_ip"], "127.0.66.1");
  // One by one, the same answer.
  EXPECT_EQ(mac_lookup("2B:00", "2B00", inventory, 1, QUICK), partial);
}

TEST_F(MacLookup, SearchDigitsIgnoreSeparators) {
  // Non-hex characters such as "z", ":", "-" and "." are dropped and hex letters are uppercased.
  EXPECT_EQ(mac_search_digits("0:1A"), "01A");
  EXPECT_EQ(mac_search_digits("00-1a-2b-3c-4d-5e"), "001A2B3C4D5E");
  EXPECT_EQ(mac_search_digits("zz.00.1a"), "001A");
}

TEST_F(MacLookup, ArpLookupAndDiagnosticViews) {
  EXPECT_EQ(arp_lookup("10.2.0.5", inventory, QUICK),
            (nlohmann::json{
                {"ip", "10.2.0.5"}, {"mac", "00:1A:2B:3C:4D:5E"}, {"source", "SNMP ARP table"}}));
  EXPECT_EQ(arp_lookup("10.2.0.6", inventory, QUICK),
            (nlohmann::json{{"ip", "10.2.0.6"}, {"mac", "Not found"}, {"source", "none"}}));

  const auto cam = debug_cam(inventory[1], QUICK);
  EXPECT_EQ(cam["cam_entries"], 3);
  EXPECT_EQ(cam["raw_walk_count"], 3);
  // The OID ends in the MAC's bytes in decimal (0.26.43.0.0.1 is 00:1A:2B:00:00:01), and the value
  // is its port, 24.
  EXPECT_EQ(cam["raw_sample"][0],
            nlohmann::json::array({"1.3.6.1.2.1.17.4.3.1.2.0.26.43.0.0.1", "24"}));
  EXPECT_EQ(cam["cam_sample"]["00:1A:2B:3C:4D:5E"]["if_descr"], "GigabitEthernet1/0/7");

  const auto cdp = debug_cdp(inventory[1], QUICK);
  // The second switch has no CDP neighbours, yet its interface table is still shown.
  EXPECT_EQ(cdp["cdp_device_ids"], nlohmann::json::array());
  EXPECT_EQ(cdp["iface_sample"]["7"],
            (nlohmann::json{{"descr", "GigabitEthernet1/0/7"}, {"oper", "1"}}));

  // An address with no simulated agent gives zero entries and an empty sample rather than a
  // failure.
  SwitchData silent = inventory_switch("127.0.66.9", "gone");
  const auto nothing = debug_cam(silent, {.client = 0.1, .client_fdb = 0.1, .command = 0.3});
  EXPECT_EQ(nothing["cam_entries"], 0);
  EXPECT_EQ(nothing["raw_sample"], nlohmann::json::array());
}

}  // namespace
}  // namespace quelmo::layer2
