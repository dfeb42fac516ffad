// GETBULK walks and what the poller reads with them: the same rows as
// GETNEXT on every capture, large chassis, 64-bit speeds, IOS-XE CPU and
// memory, the newest syslog entries. Addresses 127.0.20.x belong to this file.
#include <gtest/gtest.h>

#include <algorithm>

#include "poller/snmp_client.h"
#include "poller/snmp_poller.h"
#include "support/sim_switch.h"

namespace quelmo {
namespace {

using test::SimSwitches;

TEST(BulkWalk, ReadsWhatGetNextReadsOnEveryCapture) {
  SimSwitches sims({{"127.0.20.1", "tests/sim/catalyst-3750g.snmprec"},
                    {"127.0.20.2", "tests/sim/catalyst-3750-stack.snmprec"},
                    {"127.0.20.3", "tests/sim/catalyst-6509e.snmprec"},
                    {"127.0.20.4", "tests/sim/edge-values.snmprec"},
                    {"127.0.20.5", "tests/sim/envmon-states.snmprec"},
                    {"127.0.20.6", "tests/sim/layer2-sw1.snmprec"},
                    {"127.0.20.7", "tests/sim/iosxe-cpm.snmprec"}});
  const struct {
    const char* oid;
    int max_rows;
  } walks[] = {
      {"1.3.6.1.2.1.2.2.1.2", 1000},         // ifDescr, up to 459 rows
      {"1.3.6.1.2.1.2.2", 700},              // the whole ifTable, bounded
      {"1.3.6.1.2.1.2.2.1.8", 51},           // a bound that cuts a request
      {"1.3.6.1.2.1.31.1.1.1.15", 1000},     // ifHighSpeed
      {"1.3.6.1.4.1.9.9.41.1.2.3", 1000},    // syslog history
      {"1.3.6.1.4.1.9.9.13.1", 1000},        // ENVMON tables
      {"1.3.6.1.4.1.9.9.109.1.1.1.1.8", 1},  // a first row
      {"1.3.6.1.4.1.9.9.999", 1000},         // nothing there
      {"1.3.6.1.2.1.1.5", 10},               // a scalar's subtree
  };
  for (std::size_t i = 0; i < 7; ++i) {
    for (const auto& walk : walks) {
      SCOPED_TRACE(sims.address(i) + " " + walk.oid + " " + std::to_string(walk.max_rows));
      const SnmpWalkResult next =
          async_walk(sims.address(i), "public", walk.oid, 161, 2, 1, walk.max_rows);
      EXPECT_FALSE(next.timed_out);
      // A table size announced by the agent only sizes the requests, right
      // or wrong: unknown, too small, too large.
      for (const int expected_rows : {0, 7, 3000}) {
        const SnmpWalkResult bulk = async_bulk_walk(sims.address(i), "public", walk.oid, 161, 2, 1,
                                                    walk.max_rows, 50, expected_rows);
        EXPECT_FALSE(bulk.timed_out);
        EXPECT_EQ(bulk.rows, next.rows) << "expected rows " << expected_rows;
      }
    }
  }
}

TEST(BulkWalk, AnAgentThatRefusesGetBulkIsWalkedWithGetNext) {
  SimSwitches sims({{"127.0.20.11", "tests/sim/catalyst-3750g.snmprec"}});
  const test::ErrorStatusAgent refusing("127.0.20.12", 1 /* tooBig */, sims.address(0));
  const SnmpWalkResult direct =
      async_walk(sims.address(0), "public", "1.3.6.1.2.1.2.2.1.2", 161, 2, 1, 1000);
  const SnmpWalkResult fallen_back =
      async_bulk_walk("127.0.20.12", "public", "1.3.6.1.2.1.2.2.1.2", 161, 2, 1, 1000);
  ASSERT_EQ(direct.rows.size(), 19u);
  EXPECT_EQ(fallen_back.rows, direct.rows);
  // A whole poll through it is complete too.
  const SNMPPoller poller(2, 1);
  const SwitchData data = poller.poll_switch("127.0.20.12", SnmpCredentials::v2c("public"));
  EXPECT_EQ(data.poll_status, "ok") << data.error_message;
  EXPECT_EQ(data.interfaces.size(), 19u);
  EXPECT_EQ(data.syslog_entries.size(), 1u);
}

TEST(BulkWalk, SilenceEndsTheWalk) {
  const SnmpWalkResult silent =
      async_bulk_walk("127.0.20.13", "public", "1.3.6.1.2.1.2.2.1.2", 161, 0.2, 0);
  EXPECT_TRUE(silent.rows.empty());
  EXPECT_TRUE(silent.timed_out);
}

TEST(SNMPPoller, ReadsLargeChassisModernSpeedsAndIosXe) {
  SimSwitches sims({{"127.0.20.21", "tests/sim/catalyst-6509e.snmprec"},
                    {"127.0.20.22", "tests/sim/iosxe-cpm.snmprec"}});
  const SNMPPoller poller(2, 1);

  const SwitchData chassis = poller.poll_switch(sims.address(0), SnmpCredentials::v2c("public"));
  ASSERT_EQ(chassis.poll_status, "ok") << chassis.error_message;
  EXPECT_EQ(chassis.interfaces.size(), 459u);  // every interface, not the first 100
  const auto ten_gig = std::find_if(chassis.interfaces.begin(), chassis.interfaces.end(),
                                    [](const InterfaceInfo& i) { return i.index == 49; });
  ASSERT_NE(ten_gig, chassis.interfaces.end());
  EXPECT_EQ(ten_gig->description, "TenGigabitEthernet3/1");
  EXPECT_EQ(ten_gig->speed_mbps, 10000);  // ifSpeed says 4294967295

  const SwitchData xe = poller.poll_switch(sims.address(1), SnmpCredentials::v2c("public"));
  ASSERT_EQ(xe.poll_status, "ok") << xe.error_message;
  EXPECT_EQ(xe.cpu_1min, 4);  // the first row of the CPU table
  EXPECT_EQ(xe.cpu_5min, 6);
  EXPECT_EQ(xe.mem_used, 5538684LL * 1024);
  EXPECT_EQ(xe.mem_free, 26871776LL * 1024);
  EXPECT_EQ(xe.mem_pct, 17.1);
  EXPECT_EQ(xe.cpu_source, "CISCO-PROCESS-MIB");
  EXPECT_EQ(xe.mem_source, "CISCO-PROCESS-MIB");
  EXPECT_EQ(xe.hardware.version, "17.09.04a");  // no entity table: sysDescr
  EXPECT_EQ(xe.hardware.model, "");
  ASSERT_EQ(xe.interfaces.size(), 2u);
  EXPECT_EQ(xe.interfaces[0].speed_mbps, 100000);
  EXPECT_EQ(xe.interfaces[1].speed_mbps, 1000);
}

// 120 history rows, errors only in the newest 20: the poller keeps the 50
// newest, so the errors are seen and raise the switch's status.
TEST(SNMPPoller, KeepsTheNewestSyslogEntries) {
  std::string records = "1.3.6.1.2.1.1.5.0|4|busy-log\n";
  for (int index = 1; index <= 120; ++index) {
    const bool error = index > 100;
    const std::string row = std::to_string(index);
    records += "1.3.6.1.4.1.9.9.41.1.2.3.1.2." + row + "|4|" + (error ? "LINK" : "SYS") + "\n";
    records += "1.3.6.1.4.1.9.9.41.1.2.3.1.3." + row + "|2|" + (error ? "4" : "6") + "\n";
    records += "1.3.6.1.4.1.9.9.41.1.2.3.1.5." + row + "|4|message " + row + "\n";
    records += "1.3.6.1.4.1.9.9.41.1.2.3.1.6." + row + "|67|" + std::to_string(1000 + index) + "\n";
  }
  SimSwitches sims({{.address = "127.0.20.31", .records = records}});
  const SwitchData data = SNMPPoller(2, 1).poll_switch(sims.address(0), SnmpCredentials::v2c("public"));
  ASSERT_EQ(data.poll_status, "ok") << data.error_message;
  ASSERT_EQ(data.syslog_entries.size(), 50u);
  EXPECT_EQ(data.error_count(), 20);
  // Most severe first, newest first within a severity; the oldest kept is 71.
  EXPECT_EQ(data.syslog_entries.front().message, "message 120");
  EXPECT_EQ(data.syslog_entries[19].message, "message 101");
  EXPECT_EQ(data.syslog_entries[20].message, "message 100");
  EXPECT_EQ(data.syslog_entries.back().message, "message 71");
  EXPECT_EQ(data.overall_status(), "warning");
}

}  // namespace
}  // namespace quelmo
