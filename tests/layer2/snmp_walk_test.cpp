#include "layer2/snmp_walk.h"

#include <gtest/gtest.h>

#include "sim_switch.h"
#include "test_app.h"

namespace quelmo::layer2 {
namespace {

using test::SimSwitches;

const char* const IF_DESCR_RECORDS =
    "1.3.6.1.2.1.1.5.0|4|walker\n"
    "1.3.6.1.2.1.2.2.1.2.1|4|GigabitEthernet1/0/1\n"
    "1.3.6.1.2.1.2.2.1.2.2|4|GigabitEthernet1/0/2\n"
    "1.3.6.1.2.1.2.2.1.2.3|4|Vlan1\n"
    "1.3.6.1.2.1.2.2.1.8.1|2|1\n";

TEST(SnmpwalkOutput, ParsesRowsAndSkipsWhatIsNoRow) {
  const std::string output =
      ".1.3.6.1.2.1.2.2.1.2.1 \"GigabitEthernet1/0/1\"\n"
      "\n"
      "   .1.3.6.1.2.1.2.2.1.8.1\tup   \n"
      ".1.3.6.1.2.1.2.2.1.6.1 00 1A 2B 3C 4D 5E \n"
      ".1.3.6.1.2.1.2.2.1.9.1\n"
      ".1.3.6.1.4.1.9.9.23.1.2.1.1.4.1.1 \"first line\n"
      "second line\"\n"
      "No more variables left in this MIB View (It is past the end of the MIB tree)\n"
      ".1.3.6.1.2.1.4.24.4.1.1 No Such Instance currently exists at this OID\n"
      ".1.3.6.1.2.1.4.24.4.1.2 No Such Object currently exists at this OID\n"
      ".1.3.6.1.2.1.4.24.4.1.3 No more variables left in this MIB View (It is past the end)\n";
  const SnmpRows expected = {
      {".1.3.6.1.2.1.2.2.1.2.1", "\"GigabitEthernet1/0/1\""},
      {".1.3.6.1.2.1.2.2.1.8.1", "up"},
      {".1.3.6.1.2.1.2.2.1.6.1", "00 1A 2B 3C 4D 5E"},
      {".1.3.6.1.4.1.9.9.23.1.2.1.1.4.1.1", "\"first line"},
      // The continuation line is a row of its own whose first word is no OID.
      {"second", "line\""},
  };
  EXPECT_EQ(parse_snmpwalk_output(output), expected);
}

TEST(SnmpWalks, ClientAndCommandReadTheSameColumn) {
  SimSwitches sims({{.address = "127.0.60.1", .records = IF_DESCR_RECORDS}});

  const SnmpRows client = snmp_walk_sync("127.0.60.1", "public", "1.3.6.1.2.1.2.2.1.2");
  const SnmpRows client_expected = {{"1.3.6.1.2.1.2.2.1.2.1", "GigabitEthernet1/0/1"},
                                    {"1.3.6.1.2.1.2.2.1.2.2", "GigabitEthernet1/0/2"},
                                    {"1.3.6.1.2.1.2.2.1.2.3", "Vlan1"}};
  EXPECT_EQ(client, client_expected);
  EXPECT_EQ(snmp_walk_sync("127.0.60.1", "public", "1.3.6.1.2.1.2.2.1.2", 3, 2).size(), 2u);

  const SnmpRows command = snmpwalk_cmd("127.0.60.1", "public", "1.3.6.1.2.1.2.2.1.2");
  const SnmpRows command_expected = {{".1.3.6.1.2.1.2.2.1.2.1", "\"GigabitEthernet1/0/1\""},
                                     {".1.3.6.1.2.1.2.2.1.2.2", "\"GigabitEthernet1/0/2\""},
                                     {".1.3.6.1.2.1.2.2.1.2.3", "\"Vlan1\""}};
  EXPECT_EQ(command, command_expected);
}

TEST(SnmpWalks, ATableTheSwitchLacksGivesNoRowOnEitherPath) {
  SimSwitches sims({{.address = "127.0.60.2", .records = IF_DESCR_RECORDS}});
  // ipCidrRouteTable: snmpwalk answers an empty subtree with an exception
  // line, which must not become a route.
  EXPECT_TRUE(snmpwalk_cmd("127.0.60.2", "public", "1.3.6.1.2.1.4.24.4.1.1").empty());
  EXPECT_TRUE(snmp_walk_sync("127.0.60.2", "public", "1.3.6.1.2.1.4.24.4.1.1").empty());
  // Past the end of the agent's data.
  EXPECT_TRUE(snmpwalk_cmd("127.0.60.2", "public", "1.3.6.1.4.1.9.9.23").empty());
}

TEST(SnmpWalks, SilentAgentsAndWrongCommunitiesGiveNothing) {
  SimSwitches sims({{.address = "127.0.60.3", .records = IF_DESCR_RECORDS}});
  test::LogCapture log;
  EXPECT_TRUE(snmpwalk_cmd("127.0.60.3", "wrong", "1.3.6.1.2.1.2.2.1.2", 1).empty());
  EXPECT_TRUE(snmpwalk_cmd("127.0.60.4", "public", "1.3.6.1.2.1.2.2.1.2", 1).empty());
  EXPECT_TRUE(snmp_walk_sync("127.0.60.4", "public", "1.3.6.1.2.1.2.2.1.2", 0.2).empty());
  EXPECT_TRUE(log.contains("snmpwalk cmd failed for 127.0.60.4 1.3.6.1.2.1.2.2.1.2"));
  EXPECT_FALSE(log.contains("wrong")) << "the community must not reach the log";
}

TEST(SnmpWalks, ColumnWalkUsesTheCommandOnlyWhenTheClientFindsNothing) {
  SimSwitches sims({{.address = "127.0.60.5", .records = IF_DESCR_RECORDS}});
  // Rows of the client carry no leading dot; rows of the command do.
  const SnmpRows answered = walk_column("127.0.60.5", "public", "1.3.6.1.2.1.2.2.1.2", {});
  ASSERT_EQ(answered.size(), 3u);
  EXPECT_EQ(answered[0].first, "1.3.6.1.2.1.2.2.1.2.1");

  // A client walk that times out at once yields nothing: the command reads.
  const SnmpRows fallen_back =
      walk_column("127.0.60.5", "public", "1.3.6.1.2.1.2.2.1.2", {.client = 0.000001});
  ASSERT_EQ(fallen_back.size(), 3u);
  EXPECT_EQ(fallen_back[0].first, ".1.3.6.1.2.1.2.2.1.2.1");
}

}  // namespace
}  // namespace quelmo::layer2
