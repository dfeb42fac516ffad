// The poller against simulated switches on loopback. Addresses 127.0.4.x
// belong to this file, one set per test, so that tests may run in parallel.
#include "poller/snmp_poller.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <chrono>

#include "common/log.h"
#include "poller/device_facts.h"
#include "poller/inventory.h"
#include "support/net_snmp_agent.h"
#include "support/sim_switch.h"

namespace quelmo {
namespace {

using test::SimSwitches;

// Clock whose now() returns the public field time on each call, so every stamp a poller built with
// it writes (last_poll, alarm times, syslog ages) comes from one instant that the test can also
// read to build its expected text.
class FixedClock : public Clock {
 public:
  TimePoint now() const override { return time; }
  TimePoint time = std::chrono::system_clock::from_time_t(1714550400);  // 2024-05-01
};

// Collects every log line while it lives.
class LogCapture {
 public:
  // The ring buffer keeps only the last 1000 formatted lines, so a test that logs more than that
  // before calling contains can lose earlier lines; lines are captured only between construction
  // and destruction.
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1000)) {
    log::add_sink(sink_);
  }
  // Removing the sink stops later tests' lines from landing in a capture that no longer exists.
  ~LogCapture() { log::remove_sink(sink_); }
  // Substring search, not equality: each stored line carries the logger's formatted prefix, so
  // matching the message text alone needs find; true as soon as any one line holds it.
  bool contains(const std::string& text) const {
    const auto lines = sink_->last_formatted();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.find(text) != std::string::npos;
    });
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

// Returns int so it compares directly with the int counts in the expected tables.
int count_status(const SwitchData& data, const std::string& oper_status) {
  return static_cast<int>(
      std::count_if(data.interfaces.begin(), data.interfaces.end(),
                    [&](const InterfaceInfo& i) { return i.oper_status == oper_status; }));
}

// Three real captures go through one poller with a fixed clock; the first loop checks system, CPU,
// memory, interface and syslog figures, the second hardware facts and MIB sources, and a last poll
// shows that facts passed in are kept.
TEST(SNMPPoller, ReadsWhatTheRealCapturesHold) {
  SimSwitches sims({{"127.0.4.1", "tests/sim/catalyst-3750g.snmprec"},
                    {"127.0.4.2", "tests/sim/catalyst-3750-stack.snmprec"},
                    {"127.0.4.3", "tests/sim/catalyst-6509e.snmprec"}});
  const struct {
    const char* hostname;
    std::int64_t uptime_ticks;
    const char* uptime_str;
    std::int64_t cpu_1min, cpu_5min, mem_used, mem_free;
    double mem_pct;
    int interfaces, up, down, admin_down;
    const char* last_descr;
    // Speed of the highest-index interface, since interfaces come back sorted by index and the
    // test reads back().
    double last_speed;
    struct {
      std::int64_t index;
      const char* facility;
      std::int64_t severity;
      const char *severity_name, *message;
      // How long before the uptime was read the line was logged. The 3750-stack
      // capture logged its line after sysUpTime was read: the stamp is above it.
      std::int64_t age_ms, raw_timestamp;
    } syslog;
  } expected[] = {
      {"DUMSYS-90",
       3896978921,
       "451d 56m 29s",
       21,
       12,
       33385580,
       46331200,
       41.9,
       19,
       9,
       10,
       0,
       "Null0",
       10000,  // ifSpeed saturated: ifHighSpeed
       {621989, "LINK", 4, "Error", "Interface GigabitEthernet1/0/6, changed state to up",
        412544800, 3855724441}},
      {"Profiler3750",
       697202257,
       "80d 16h 40m 22s",
       14,
       14,
       34973844,
       33184936,
       51.3,
       59,
       9,
       50,
       4,
       "Null0",
       10000,  // ifSpeed saturated: ifHighSpeed
       {116315, "LINK", 4, "Error", "Interface FastEthernet3/0/42, changed state to down", -33770,
        697205634}},
      // Every one of its 459 interfaces.
      {"DUMSYS-79",
       1894840215,
       "219d 7h 26m 42s",
       81,
       79,
       91564264,
       303425384,
       23.2,
       459,
       391,
       68,
       19,
       "unrouted VLAN 582",
       0,
       {45255, "STANDBY", 4, "Error",
        "Duplicate address 10.10.29.252 on Vlan62, sourced by 0000.0c07.ac3e", 1767120060,
        1718128209}},
  };
  FixedClock clock;
  // Arguments are a timeout in seconds and a retry count: SilentSwitchTimesOutAfterTheFirstGet
  // passes 0.2 and 1 and waits for two attempts of 0.2 s.
  const SNMPPoller poller(1, 1, clock);
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const auto& want = expected[i];
    const SwitchData data = poller.poll_switch(sims.address(i), SnmpCredentials::v2c("public"));
    SCOPED_TRACE(want.hostname);
    EXPECT_EQ(data.poll_status, "ok") << data.error_message;
    EXPECT_EQ(data.error_message, "");
    EXPECT_EQ(data.ip, sims.address(i));
    EXPECT_EQ(data.hostname, want.hostname);
    EXPECT_EQ(data.uptime_ticks, want.uptime_ticks);
    // Ticks are hundredths of a second: 3896978921 ticks is 38969789 s, which is 451 days and 3389
    // s, that is 56m 29s; the zero hours are left out of the text.
    EXPECT_EQ(data.uptime_str, want.uptime_str);
    EXPECT_EQ(data.cpu_1min, want.cpu_1min);
    EXPECT_EQ(data.cpu_5min, want.cpu_5min);
    EXPECT_EQ(data.mem_used, want.mem_used);
    EXPECT_EQ(data.mem_free, want.mem_free);
    // Exact double comparison: the rounded share must equal the literal, e.g. 33385580 / (33385580
    // + 46331200) = 0.41881 gives 41.9.
    EXPECT_EQ(data.mem_pct, want.mem_pct);
    // ASSERT, not EXPECT, because the checks below read back() and would fail on an empty list.
    ASSERT_EQ(data.interfaces.size(), static_cast<std::size_t>(want.interfaces));
    EXPECT_EQ(count_status(data, "up"), want.up);
    EXPECT_EQ(count_status(data, "down"), want.down);
    EXPECT_EQ(std::count_if(data.interfaces.begin(), data.interfaces.end(),
                            [](const auto& f) { return f.admin_status == "down"; }),
              want.admin_down);
    // Checked on the whole list: agents walk columns in index order, and the poller must keep that
    // order after merging columns.
    EXPECT_TRUE(std::is_sorted(data.interfaces.begin(), data.interfaces.end(),
                               [](const auto& a, const auto& b) { return a.index < b.index; }));
    EXPECT_EQ(data.interfaces.back().description, want.last_descr);
    EXPECT_EQ(data.interfaces.back().speed_mbps, want.last_speed);
    // Each capture holds one history row, so entry [0] is the only one and the ordering rules are
    // tested elsewhere.
    ASSERT_EQ(data.syslog_entries.size(), 1u);
    const SyslogEntry& entry = data.syslog_entries[0];
    EXPECT_EQ(entry.index, want.syslog.index);
    EXPECT_EQ(entry.facility, want.syslog.facility);
    EXPECT_EQ(entry.severity, want.syslog.severity);
    EXPECT_EQ(entry.severity_name, want.syslog.severity_name);
    EXPECT_EQ(entry.message, want.syslog.message);
    // The age is (uptime_ticks − raw_timestamp) × 10 ms: for DUMSYS-90, (3896978921 − 3855724441)
    // × 10 = 412544800; for the stack, (697202257 − 697205634) × 10 = −33770, a stamp placed after
    // the poll's instant.
    EXPECT_EQ(entry.timestamp,
              local_time_text(clock.time - std::chrono::milliseconds(want.syslog.age_ms)));
    EXPECT_EQ(entry.raw_timestamp, want.syslog.raw_timestamp);
    // Healthy supplies (state 1, AC source 2) and temperatures raise nothing.
    EXPECT_TRUE(data.alarms.empty());
    EXPECT_EQ(data.overall_status(), "warning");  // the Error-level syslog entry
  }
  // One interface of the 3750g in detail.
  const SwitchData g = poller.poll_switch(sims.address(0));
  // The poll above passes no credentials; indexing [0] without a size check relies on the
  // defaulted credentials reaching the capture.
  EXPECT_EQ(g.interfaces[0].index, 1);
  EXPECT_EQ(g.interfaces[0].description, "Vlan1");
  EXPECT_EQ(g.interfaces[0].speed_mbps, 1000);
  EXPECT_EQ(g.description,
            "Cisco IOS Software, C3750 Software (C3750-IPBASE-M), Version 12.2(50)SE5, RELEASE "
            "SOFTWARE (fc1)");

  // Port descriptions, the chassis of the entity table, and which MIB gave
  // CPU and memory.
  const struct {
    std::int64_t if_index;
    const char* alias;
    const char* model;
    const char* serial;
    const char* version;
    // Number of chassis entries expected in hardware.inventory; each capture here has one.
    std::size_t chassis;
  } hardware[] = {
      {10101, "DJ_200_POE", "WS-C3750G-12S-S", "FDO1622Y10H", "12.2(50)SE5", 1},
      {11042, "connected to cube 12b ruckus ap", "WS-C3750-48PS-S", "CAT0952N20R", "12.2(55)SE10",
       1},
      // The 6509's chassis names no software, nor does its one-line sysDescr.
      {2, "to-E5-ruijie2952", "WS-C6509-E", "SMG1151NLQS", "", 1},
  };
  for (std::size_t i = 0; i < std::size(hardware); ++i) {
    const auto& want = hardware[i];
    const SwitchData data = poller.poll_switch(sims.address(i));
    SCOPED_TRACE(want.model);
    const auto port = std::find_if(data.interfaces.begin(), data.interfaces.end(),
                                   [&](const auto& f) { return f.index == want.if_index; });
    ASSERT_NE(port, data.interfaces.end());
    EXPECT_EQ(port->alias, want.alias);
    EXPECT_EQ(data.hardware.model, want.model);
    EXPECT_EQ(data.hardware.serial, want.serial);
    EXPECT_EQ(data.hardware.version, want.version);
    // ASSERT guards the inventory[0] read below.
    ASSERT_EQ(data.hardware.inventory.size(), want.chassis);
    EXPECT_EQ(data.hardware.inventory[0].model, want.model);
    // read_at is filled when the poller reads the entity table itself, which it does here since no
    // facts are passed in.
    EXPECT_TRUE(data.hardware.read_at.has_value());
    // These captures answer the older MIBs, so the poller names them as its sources; the IOS-XE
    // capture in the scale tests names CISCO-PROCESS-MIB instead.
    EXPECT_EQ(data.cpu_source, "OLD-CISCO-CPU-MIB");
    EXPECT_EQ(data.mem_source, "CISCO-MEMORY-POOL-MIB");
  }
  // Facts handed in are kept, and the entity table is not read.
  HardwareFacts known;
  // Only model is set; with a facts pointer passed, the poller keeps these facts instead of
  // reading the entity table, so model stays "kept" though the capture names another.
  known.model = "kept";
  const SwitchData again =
      poller.poll_switch(sims.address(0), SnmpCredentials::v2c("public"), 161, &known);
  EXPECT_EQ(again.hardware.model, "kept");
}

// A virtual switching pair: two chassis, neither naming its software, which
// sysDescr then gives; entities that are no chassis are not listed.
TEST(SNMPPoller, ListsEveryChassisOfAPair) {
  // Entity class column (.5) gives 3 to entries 2 and 500, both named as chassis, and other
  // classes to 1 and 501, which are left out; columns .10, .11 and .13 give empty software, serial
  // and model, the last with a trailing space on entry 500.
  SimSwitches sims({{.address = "127.0.4.60",
                     .records = "1.3.6.1.2.1.1.1.0|4|Cisco IOS XE Software, Catalyst L3 Switch "
                                "Software (CAT9K_IOSXE), Version 17.15.1, RELEASE SOFTWARE\n"
                                "1.3.6.1.2.1.1.5.0|4|svl-core\n"
                                "1.3.6.1.2.1.47.1.1.1.1.5.1|2|5\n"
                                "1.3.6.1.2.1.47.1.1.1.1.5.2|2|3\n"
                                "1.3.6.1.2.1.47.1.1.1.1.5.500|2|3\n"
                                "1.3.6.1.2.1.47.1.1.1.1.5.501|2|9\n"
                                "1.3.6.1.2.1.47.1.1.1.1.7.2|4|Switch 1 Chassis\n"
                                "1.3.6.1.2.1.47.1.1.1.1.7.500|4|Switch 2 Chassis\n"
                                "1.3.6.1.2.1.47.1.1.1.1.10.2|4|\n"
                                "1.3.6.1.2.1.47.1.1.1.1.10.500|4|\n"
                                "1.3.6.1.2.1.47.1.1.1.1.11.2|4|FDO27161MC0\n"
                                "1.3.6.1.2.1.47.1.1.1.1.11.500|4|FDO27161MK0\n"
                                "1.3.6.1.2.1.47.1.1.1.1.13.2|4|C9500X-60L4D\n"
                                "1.3.6.1.2.1.47.1.1.1.1.13.500|4|C9500X-60L4D \n"}});
  const SwitchData data = SNMPPoller(1, 1).poll_switch(sims.address(0));
  ASSERT_EQ(data.poll_status, "ok") << data.error_message;
  // Model and serial come from the first chassis, entry 2; the version comes from sysDescr because
  // both software columns are empty.
  EXPECT_EQ(data.hardware.model, "C9500X-60L4D");
  EXPECT_EQ(data.hardware.serial, "FDO27161MC0");
  EXPECT_EQ(data.hardware.version, "17.15.1");
  ASSERT_EQ(data.hardware.inventory.size(), 2u);
  EXPECT_EQ(data.hardware.inventory[1].name, "Switch 2 Chassis");
  EXPECT_EQ(data.hardware.inventory[1].model, "C9500X-60L4D");  // padding trimmed
  EXPECT_EQ(data.hardware.inventory[1].serial, "FDO27161MK0");
  // The sysDescr version fills only hardware.version; the per-chassis entry keeps its empty
  // software text.
  EXPECT_EQ(data.hardware.inventory[1].version, "");
  // Nothing answered for CPU or memory: no source, and no figure.
  EXPECT_EQ(data.cpu_source, "");
  // A switch answering neither CPU nor memory objects leaves both sources empty rather than naming
  // a MIB that gave nothing.
  EXPECT_EQ(data.mem_source, "");
}

// The cases show the text after "Version " ending before a comma or a line break, and an empty
// result when sysDescr has no "Version " or is empty.
TEST(DeviceFacts, VersionFromSysDescr) {
  const struct {
    const char* sys_descr;
    const char* version;
  } cases[] = {
      {"Cisco IOS Software, C2960X Software (C2960X-UNIVERSALK9-M), Version 15.0(2a)EX5, "
       "RELEASE SOFTWARE (fc3)",
       "15.0(2a)EX5"},
      {"Cisco IOS XE Software, Version 17.09.04a", "17.09.04a"},
      {"Cisco IOS Software [IOSXE], Version 17.15.1\r\nTechnical Support", "17.15.1"},
      {"Cisco Internetwork Operating System Software", ""},
      {"Linux host 6.1.0-18-amd64 #1 SMP", ""},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(version_from_sys_descr(c.sys_descr), c.version) << c.sys_descr;
}

TEST(SNMPPoller, HoldsOnOddValues) {
  SimSwitches sims({{"127.0.4.10", "tests/sim/edge-values.snmprec"}});
  FixedClock clock;
  const SwitchData data =
      SNMPPoller(1, 1, clock).poll_switch(sims.address(0), SnmpCredentials::v2c("public"));
  ASSERT_EQ(data.poll_status, "ok") << data.error_message;
  EXPECT_EQ(data.hostname, "127.0.4.10");  // empty sysName
  EXPECT_EQ(data.uptime_ticks, 0);         // sysUpTime without a digit
  EXPECT_EQ(data.uptime_str, "");
  EXPECT_EQ(data.location, "Rack 7");
  EXPECT_EQ(data.contact, "noc@example.net");
  EXPECT_EQ(data.cpu_1min, 0);  // negative
  EXPECT_EQ(data.cpu_5min, 42);
  // 1 / (1 + 2) = 0.3333 rounds to 33.3.
  EXPECT_EQ(data.mem_pct, 33.3);  // 1 used, 2 free
  EXPECT_EQ(data.last_poll, local_time_text(clock.time));

  // Interface 7 is in every column but ifDescr, so it does not exist.
  ASSERT_EQ(data.interfaces.size(), 3u);
  // Speeds are rounded to whole Mbps half to even, as the row comments show: 2.5 gives 2 and 3.5
  // gives 4.
  const struct {
    std::int64_t index;
    const char* description;
    const char *oper, *admin;
    double speed;
    std::int64_t in_errors, out_errors, in_discards;
  } interfaces[] = {
      {1, "GigabitEthernet1/0/1", "up", "up", 4295, 12, 3, 5},
      {3, "TenGigabitEthernet1/1/1", "down", "down", 2, 4000000000, 0, 0},  // 2.5 to even
      {10, "If10", "unknown", "up", 4, 0, 0, 0},  // empty ifDescr, status 9, 3.5 to even
  };
  // data.interfaces[i] is safe to index: the ASSERT above fixed the size at 3, matching this
  // table.
  for (std::size_t i = 0; i < std::size(interfaces); ++i) {
    const InterfaceInfo& got = data.interfaces[i];
    EXPECT_EQ(got.index, interfaces[i].index);
    EXPECT_EQ(got.description, interfaces[i].description);
    EXPECT_EQ(got.oper_status, interfaces[i].oper);
    EXPECT_EQ(got.admin_status, interfaces[i].admin);
    EXPECT_EQ(got.speed_mbps, interfaces[i].speed) << got.index;
    EXPECT_EQ(got.in_errors, interfaces[i].in_errors);
    EXPECT_EQ(got.out_errors, interfaces[i].out_errors);
    EXPECT_EQ(got.in_discards, interfaces[i].in_discards);
  }

  // Most severe first, newest first within a severity.
  const struct {
    // With uptime read as 0 here, entries with a stamp show it as plain text, e.g. raw 200 gives
    // "200"; the entry with raw 0 takes the poll's own time instead.
    std::int64_t index, severity;
    const char *name, *facility, *message;
    std::string timestamp;
    std::int64_t raw;
  } syslog[] = {
      {3, 3, "Critical", "PLATFORM", "fan tray failed", "200", 200},
      {2, 3, "Critical", "LOCAL7", "(empty)", local_time_text(clock.time), 0},
      {4, 5, "Warning", "LINK", "link flapping", "300", 300},
      {5, 7, "Informational", "SYS", "configured from console", "400", 400},
      {1, 9, "Info", "SYS", "odd severity", "12345", 12345},
  };
  ASSERT_EQ(data.syslog_entries.size(), std::size(syslog));
  for (std::size_t i = 0; i < std::size(syslog); ++i) {
    const SyslogEntry& got = data.syslog_entries[i];
    EXPECT_EQ(got.index, syslog[i].index) << i;
    EXPECT_EQ(got.severity, syslog[i].severity) << i;
    EXPECT_EQ(got.severity_name, syslog[i].name) << i;
    EXPECT_EQ(got.facility, syslog[i].facility) << i;
    EXPECT_EQ(got.message, syslog[i].message) << i;
    EXPECT_EQ(got.timestamp, syslog[i].timestamp) << i;
    EXPECT_EQ(got.raw_timestamp, syslog[i].raw) << i;
  }
  EXPECT_EQ(data.error_count(), 2);    // severity 9 is neither error
  EXPECT_EQ(data.warning_count(), 1);  // nor warning
}

// The capture's uptime is 100000 ticks, that is 1000 s; each history row's stamp is placed
// relative to it or, for a text stamp, kept as the switch wrote it.
TEST(SNMPPoller, PlacesSyslogHistoryInTime) {
  SimSwitches sims({{"127.0.4.30", "tests/sim/syslog-times.snmprec"}});
  FixedClock clock;
  const SwitchData data =
      SNMPPoller(1, 1, clock).poll_switch(sims.address(0), SnmpCredentials::v2c("public"));
  ASSERT_EQ(data.poll_status, "ok") << data.error_message;
  ASSERT_EQ(data.uptime_ticks, 100000);
  // Negative ms gives a time after clock.time, for stamps ahead of the uptime reading.
  const auto before = [&](std::int64_t ms) {
    return local_time_text(clock.time - std::chrono::milliseconds(ms));
  };
  // Ages worked through: raw 40000 gives (100000 − 40000) × 10 = 600000 ms; raw 100500 gives −5000
  // ms; raw 4294000000 is read as before the 32-bit tick counter wrapped, (100000 + 4294967296 −
  // 4294000000) × 10 = 10672960 ms.
  const struct {
    const char* message;
    std::string timestamp;
    std::int64_t raw;
  } expected[] = {
      {"text stamp", "Dec 16 10:00:01.123", 0},
      {"during the poll", before(-5'000), 100500},
      {"before the wrap", before((100000 + (std::int64_t{1} << 32) - 4294000000) * 10), 4294000000},
      {"ten minutes ago", before(600'000), 40000},
  };
  ASSERT_EQ(data.syslog_entries.size(), std::size(expected));
  // The JSON "syslog" array is compared row by row with syslog_entries, so switch_to_dict must
  // keep the entries' order.
  const nlohmann::json rows = switch_to_dict(data, /*full=*/true)["syslog"];
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(expected[i].message);
    EXPECT_EQ(data.syslog_entries[i].message, expected[i].message);
    EXPECT_EQ(data.syslog_entries[i].timestamp, expected[i].timestamp);
    // Scripts still get the switch's own stamp.
    EXPECT_EQ(rows[i]["timestamp"], expected[i].timestamp);
    EXPECT_EQ(rows[i]["raw_timestamp"], expected[i].raw);
  }
}

// Three sensor kinds, each in four abnormal states, give twelve alarms in kind order, then state
// order; states 3 and 4 map to Critical and 6 to Major, and power supplies report the FRU
// component.
TEST(SNMPPoller, RaisesAlarmsFromStateColumnsOnly) {
  SimSwitches sims({{"127.0.4.20", "tests/sim/envmon-states.snmprec"}});
  FixedClock clock;
  const std::vector<Alarm> alarms =
      SNMPPoller(1, 1, clock).poll_alarms(sims.address(0), SnmpCredentials::v2c("public"));
  const struct {
    const char* type;
    const char* description;
    const char* severity;
    const char* component;
  } expected[] = {
      {"Temperature", "Temperature sensor warning", "Warning", "Environmental"},
      {"Temperature", "Temperature sensor abnormal (state 3)", "Critical", "Environmental"},
      {"Temperature", "Temperature sensor abnormal (state 4)", "Critical", "Environmental"},
      {"Temperature", "Temperature sensor abnormal (state 6)", "Major", "Environmental"},
      {"Voltage", "Voltage sensor warning", "Warning", "Environmental"},
      {"Voltage", "Voltage sensor abnormal (state 3)", "Critical", "Environmental"},
      {"Voltage", "Voltage sensor abnormal (state 4)", "Critical", "Environmental"},
      {"Voltage", "Voltage sensor abnormal (state 6)", "Major", "Environmental"},
      {"Power Supply", "Power Supply sensor warning", "Warning", "FRU"},
      {"Power Supply", "Power Supply sensor abnormal (state 3)", "Critical", "FRU"},
      {"Power Supply", "Power Supply sensor abnormal (state 4)", "Critical", "FRU"},
      {"Power Supply", "Power Supply sensor abnormal (state 6)", "Major", "FRU"},
  };
  // Exact count: any further alarm, from a healthy state or from a column that is not a state,
  // fails this ASSERT.
  ASSERT_EQ(alarms.size(), std::size(expected));
  for (std::size_t i = 0; i < alarms.size(); ++i) {
    EXPECT_EQ(alarms[i].alarm_type, expected[i].type) << i;
    EXPECT_EQ(alarms[i].description, expected[i].description) << i;
    EXPECT_EQ(alarms[i].severity, expected[i].severity) << i;
    EXPECT_EQ(alarms[i].component, expected[i].component) << i;
    // Alarms are stamped from the poller's clock, not from anything in the capture.
    EXPECT_EQ(alarms[i].timestamp, local_time_text(clock.time)) << i;
    EXPECT_TRUE(alarms[i].active);
  }
}

TEST(SNMPPoller, RoundsMemoryShareHalfToEven) {
  // Builds a capture holding sysName and a single memory pool whose used (.5.1) and free (.6.1)
  // are Gauge32 values.
  auto memory = [](const char* used, const char* free) {
    return std::string("1.3.6.1.2.1.1.5.0|4|sw\n") + "1.3.6.1.4.1.9.9.48.1.1.1.5.1|66|" + used +
           "\n1.3.6.1.4.1.9.9.48.1.1.1.6.1|66|" + free + "\n";
  };
  // 1/16 = 6.25 rounds to 6.2 and 3/16 = 18.75 to 18.8, both half to even; 0 and 0 gives 0.0 with
  // no pool size to divide by; 4000000000 twice sums past 32 bits and still gives 50.0.
  const struct {
    const char* used;
    const char* free;
    double pct;
  } cases[] = {{"0", "0", 0.0},
               {"1", "2", 33.3},
               {"1", "15", 6.2},
               {"3", "13", 18.8},
               {"4000000000", "4000000000", 50.0}};
  std::vector<test::SimSwitch> switches;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    switches.push_back({.address = "127.0.4." + std::to_string(30 + i),
                        .records = memory(cases[i].used, cases[i].free)});
  }
  // A switch without the memory pool objects.
  switches.push_back({.address = "127.0.4.39", .records = "1.3.6.1.2.1.1.5.0|4|sw\n"});
  SimSwitches sims(switches);
  const SNMPPoller poller(1, 1);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const SwitchData data = poller.poll_switch(sims.address(i));
    EXPECT_EQ(data.mem_pct, cases[i].pct) << cases[i].used << "/" << cases[i].free;
    EXPECT_EQ(data.mem_used, std::stoll(cases[i].used));
  }
  // Index std::size(cases) is the sixth switch, the one pushed last without memory objects.
  const SwitchData bare = poller.poll_switch(sims.address(std::size(cases)));
  // Missing CPU and memory objects do not fail the poll; every figure stays zero and both sources
  // empty.
  EXPECT_EQ(bare.poll_status, "ok");
  EXPECT_EQ(bare.mem_used, 0);
  EXPECT_EQ(bare.mem_pct, 0.0);
  EXPECT_EQ(bare.cpu_1min, 0);
  EXPECT_EQ(bare.cpu_source, "");
  EXPECT_EQ(bare.mem_source, "");
}

TEST(SNMPPoller, SilentSwitchTimesOutAfterTheFirstGet) {
  FixedClock clock;
  // One retry at 0.2 s: the first GET takes two attempts, hence at least 0.35 s allowing for timer
  // slack.
  const SNMPPoller poller(0.2, 1, clock);
  const auto started = std::chrono::steady_clock::now();
  const SwitchData data = poller.poll_switch("127.0.4.50", SnmpCredentials::v2c("public"));
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(data.poll_status, "timeout");
  EXPECT_FALSE(data.error_message.empty());
  EXPECT_EQ(data.hostname, "Unknown");
  EXPECT_EQ(data.last_poll, local_time_text(clock.time));
  EXPECT_TRUE(data.interfaces.empty());
  EXPECT_EQ(data.overall_status(), "critical");
  // Two attempts of 0.2 s for the first GET, and nothing after it.
  EXPECT_GE(took.count(), 0.35);
  // The upper bound shows the poll gives up after the first GET instead of waiting through every
  // later request.
  EXPECT_LT(took.count(), 2.0);
}

TEST(SNMPPoller, ErrorStatusEndsThePollAsError) {
  // Created before the poll so the failure line logged during it is captured.
  LogCapture log;
  const test::ErrorStatusAgent agent("127.0.4.51");
  const SwitchData data =
      SNMPPoller(0.5, 0).poll_switch(agent.address(), SnmpCredentials::v2c("public"));
  EXPECT_EQ(data.poll_status, "error");
  EXPECT_EQ(data.error_message, "SNMP error: genErr");
  EXPECT_EQ(data.hostname, "Unknown");
  // The log line names the address and the same text as error_message.
  EXPECT_TRUE(log.contains("Poll failed for 127.0.4.51: SNMP error: genErr"));
}

TEST(SNMPPoller, SwitchThatStopsAfterTheFirstGetIsOkWithEmptyLists) {
  SimSwitches sims({{"127.0.4.52", "tests/sim/first-get-only.snmprec"}});
  const SwitchData data =
      SNMPPoller(0.2, 0).poll_switch(sims.address(0), SnmpCredentials::v2c("public"));
  EXPECT_EQ(data.poll_status, "ok");
  EXPECT_EQ(data.hostname, "half-dead");
  // Seconds are written even when zero, while zero hours were left out of "451d 56m 29s".
  EXPECT_EQ(data.uptime_str, "1m 0s");
  EXPECT_EQ(data.cpu_1min, 7);
  EXPECT_EQ(data.mem_used, 0);
  EXPECT_TRUE(data.interfaces.empty());
  EXPECT_TRUE(data.syslog_entries.empty());
  EXPECT_TRUE(data.alarms.empty());
}

TEST(FindVal, DropsTheInstanceArcAndMatchesBySubstring) {
  const SnmpRows answer = {{"1.3.6.1.2.1.1.5.0", "sw1"},
                           {"1.3.6.1.4.1.9.9.48.1.1.1.5.1", "10"},
                           {"1.3.6.1.4.1.9.9.48.1.1.1.6.1", "20"}};
  // The constants name objects without their instance arc; rows carry ".0" or ".1", and an object
  // absent from the answer gives an empty string.
  EXPECT_EQ(find_val(answer, OID_SYSNAME), "sw1");
  EXPECT_EQ(find_val(answer, OID_MEM_FREE), "20");
  EXPECT_EQ(find_val(answer, OID_SYSDESCR), "");
}

}  // namespace
}  // namespace quelmo
