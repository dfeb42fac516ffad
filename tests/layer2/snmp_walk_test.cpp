#include "layer2/snmp_walk.h"

#include <gtest/gtest.h>

#include <filesystem>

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

  const SnmpRows client = snmp_walk_sync("127.0.60.1", SnmpCredentials::v2c("public"), "1.3.6.1.2.1.2.2.1.2");
  const SnmpRows client_expected = {{"1.3.6.1.2.1.2.2.1.2.1", "GigabitEthernet1/0/1"},
                                    {"1.3.6.1.2.1.2.2.1.2.2", "GigabitEthernet1/0/2"},
                                    {"1.3.6.1.2.1.2.2.1.2.3", "Vlan1"}};
  EXPECT_EQ(client, client_expected);
  EXPECT_EQ(snmp_walk_sync("127.0.60.1", SnmpCredentials::v2c("public"), "1.3.6.1.2.1.2.2.1.2", 3, 2).size(), 2u);

  const SnmpRows command = snmpwalk_cmd("127.0.60.1", SnmpCredentials::v2c("public"), "1.3.6.1.2.1.2.2.1.2");
  const SnmpRows command_expected = {{".1.3.6.1.2.1.2.2.1.2.1", "\"GigabitEthernet1/0/1\""},
                                     {".1.3.6.1.2.1.2.2.1.2.2", "\"GigabitEthernet1/0/2\""},
                                     {".1.3.6.1.2.1.2.2.1.2.3", "\"Vlan1\""}};
  EXPECT_EQ(command, command_expected);
}

// The command takes its community from a private file, not from its
// command line (which every local user can read), and leaves no file behind.
TEST(SnmpWalks, TheCommandReadsItsCommunityFromAFileItRemoves) {
  SimSwitches sims(
      {{.address = "127.0.60.9", .records = IF_DESCR_RECORDS, .community = "w4lk-Secret"}});
  auto leftovers = [] {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/tmp"))
      count += entry.path().filename().string().starts_with("quelmo-snmp-");
    return count;
  };
  const int before = leftovers();
  EXPECT_EQ(snmpwalk_cmd("127.0.60.9", SnmpCredentials::v2c("w4lk-Secret"), "1.3.6.1.2.1.2.2.1.2").size(), 3u);
  EXPECT_TRUE(snmpwalk_cmd("127.0.60.9", SnmpCredentials::v2c("public"), "1.3.6.1.2.1.2.2.1.2", 1).empty());
  // A line end would add settings of its own to the file: refused.
  EXPECT_TRUE(
      snmpwalk_cmd("127.0.60.9", SnmpCredentials::v2c("w4lk-Secret\ndefVersion 1"), "1.3.6.1.2.1.2.2.1.2", 1).empty());
  EXPECT_EQ(leftovers(), before);
}

TEST(SnmpWalks, ATableTheSwitchLacksGivesNoRowOnEitherPath) {
  SimSwitches sims({{.address = "127.0.60.2", .records = IF_DESCR_RECORDS}});
  // ipCidrRouteTable: snmpwalk answers an empty subtree with an exception
  // line, which must not become a route.
  EXPECT_TRUE(snmpwalk_cmd("127.0.60.2", SnmpCredentials::v2c("public"), "1.3.6.1.2.1.4.24.4.1.1").empty());
  EXPECT_TRUE(snmp_walk_sync("127.0.60.2", SnmpCredentials::v2c("public"), "1.3.6.1.2.1.4.24.4.1.1").empty());
  // Past the end of the agent's data.
  EXPECT_TRUE(snmpwalk_cmd("127.0.60.2", SnmpCredentials::v2c("public"), "1.3.6.1.4.1.9.9.23").empty());
}

TEST(SnmpWalks, SilentAgentsAndWrongCommunitiesGiveNothing) {
  SimSwitches sims({{.address = "127.0.60.3", .records = IF_DESCR_RECORDS}});
  test::LogCapture log;
  EXPECT_TRUE(snmpwalk_cmd("127.0.60.3", SnmpCredentials::v2c("wrong"), "1.3.6.1.2.1.2.2.1.2", 1).empty());
  EXPECT_TRUE(snmpwalk_cmd("127.0.60.4", SnmpCredentials::v2c("public"), "1.3.6.1.2.1.2.2.1.2", 1).empty());
  EXPECT_TRUE(snmp_walk_sync("127.0.60.4", SnmpCredentials::v2c("public"), "1.3.6.1.2.1.2.2.1.2", 0.2).empty());
  // The client tells a silent agent from an empty table.
  EXPECT_TRUE(async_walk("127.0.60.4", "public", "1.3.6.1.2.1.2.2.1.2", 161, 0.2, 0).timed_out);
  const auto empty_table = async_walk("127.0.60.3", "public", "1.3.6.1.2.1.4.24.4.1.1", 161, 1, 0);
  EXPECT_TRUE(empty_table.rows.empty());
  EXPECT_FALSE(empty_table.timed_out);
  EXPECT_TRUE(log.contains("snmpwalk cmd failed for 127.0.60.4 1.3.6.1.2.1.2.2.1.2"));
  EXPECT_FALSE(log.contains("wrong")) << "the community must not reach the log";
}

TEST(SnmpWalks, ColumnWalkUsesTheCommandOnlyWhenTheClientFindsNothing) {
  // The first row takes 250 ms to come: longer than the client waits here
  // (50 ms, one retry), well within what snmpwalk waits (1 s per request).
  std::string slow_first_row = IF_DESCR_RECORDS;
  slow_first_row.replace(slow_first_row.find("1.3.6.1.2.1.2.2.1.2.1|4|GigabitEthernet1/0/1"),
                         std::string("1.3.6.1.2.1.2.2.1.2.1|4|GigabitEthernet1/0/1").size(),
                         "1.3.6.1.2.1.2.2.1.2.1|4:delay|value=GigabitEthernet1/0/1,wait=250");
  SimSwitches sims({{.address = "127.0.60.5", .records = IF_DESCR_RECORDS},
                    {.address = "127.0.60.6", .records = slow_first_row}});
  // Rows of the client carry no leading dot; rows of the command do.
  const SnmpRows answered =
      walk_column("127.0.60.5", SnmpCredentials::v2c("public"), "1.3.6.1.2.1.2.2.1.2", {.client = 3, .command = 5});
  ASSERT_EQ(answered.size(), 3u);
  EXPECT_EQ(answered[0].first, "1.3.6.1.2.1.2.2.1.2.1");

  const SnmpRows fallen_back =
      walk_column("127.0.60.6", SnmpCredentials::v2c("public"), "1.3.6.1.2.1.2.2.1.2", {.client = 0.05, .command = 5});
  ASSERT_EQ(fallen_back.size(), 3u);
  EXPECT_EQ(fallen_back[0], SnmpRow(".1.3.6.1.2.1.2.2.1.2.1", "\"GigabitEthernet1/0/1\""));
}

}  // namespace
}  // namespace quelmo::layer2
