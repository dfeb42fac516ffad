// The node summary and the push payload, built from records stored in the
// monitor (no switch is contacted: the poll interval is long and the
// addresses are loopback ones nothing answers on).
#include "central/summaries.h"

#include <gtest/gtest.h>

#include "alerting/alert_files.h"
#include "alerting/alert_manager.h"
#include "common/json_file.h"
#include "poller/switch_data.h"
#include "poller/switch_monitor.h"
#include "poller/snmp_profiles.h"
#include "sites/client_registry.h"
#include "test_app.h"

namespace quelmo {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

class Summaries : public ::testing::Test {
 protected:
  Summaries()
      : monitor(3600, 0.1, nullptr), dir(create_data_dir(home.path())), profiles(dir), registry(dir, monitor, profiles) {}

  // A polled switch with the given figures; a negative `cpu` is a switch
  // whose CPU load no MIB gave.
  void add(const std::string& ip, const std::string& hostname, int cpu,
           const std::string& status = "ok", int alarms = 0) {
    monitor.add_switch(ip, SwitchSnmp::v2c("public"));
    auto record = std::make_shared<SwitchData>();
    record->ip = ip;
    record->hostname = hostname;
    if (cpu >= 0) {
      record->cpu_5min = cpu;
      record->cpu_source = SOURCE_OLD_CISCO_CPU;
    }
    record->mem_pct = 12.25;
    record->poll_status = status == "critical" ? "timeout" : "ok";
    record->last_poll = "2026-12-16 01:00:00";
    for (int i = 0; i < alarms; ++i)
      record->alarms.push_back(Alarm{"Temperature", "hot", "Critical", "Environmental", "", true});
    if (status == "warning" && alarms == 0)
      record->alarms.push_back(Alarm{"Voltage", "low", "Major", "Environmental", "", true});
    monitor.store(record);
  }

  test::TempDir home;
  SwitchMonitor monitor;
  DataDir dir;
  SnmpProfiles profiles;
  ClientRegistry registry;
  test::ManualClock clock;
  NodeIdentity node{"node-1", "host-1"};
};

TEST_F(Summaries, EmptyNode) {
  const json summary =
      json::parse(node_summary(monitor, registry, {}, node, "192.0.2.10:5001", clock).dump());
  EXPECT_EQ(summary["summary"], (json{{"total_switches", 0},
                                      {"online", 0},
                                      {"warning", 0},
                                      {"critical", 0},
                                      {"offline", 0},
                                      {"availability_pct", 0.0}}));
  for (const char* list : {"cpu_load", "interface_errors", "active_alarms", "syslog_events"}) {
    EXPECT_EQ(summary["top10"][list], json::array()) << list;
  }
  EXPECT_EQ(summary["switches"], json::array());
  EXPECT_EQ(summary["node"]["ip"], "192.0.2.10");
  EXPECT_EQ(summary["node"]["site_name"], "Unknown Site");
  EXPECT_EQ(summary["node"]["version"], "3.7");
  EXPECT_EQ(summary["alerts"], (json{{"total", 0}, {"critical", 0}, {"warning", 0}, {"info", 0}}));
}

TEST_F(Summaries, CountsAndTopTen) {
  add("127.0.99.1", "a", 10);
  add("127.0.99.2", "", 10);
  add("127.0.99.3", "c", 30, "warning");
  add("127.0.99.13", "no-cpu-figure", -1);
  const json some = json::parse(node_summary(monitor, registry, {}, node, "h", clock).dump());
  EXPECT_EQ(some["summary"]["online"], 3);
  EXPECT_EQ(some["summary"]["warning"], 1);
  EXPECT_EQ(some["summary"]["offline"], 0);
  EXPECT_EQ(some["summary"]["availability_pct"], 75.0);
  // Highest first; equal values in inventory order; no name: the address;
  // a switch without a CPU figure is not ranked as 0 %.
  EXPECT_EQ(
      some["top10"]["cpu_load"],
      (json{{{"hostname", "c"}, {"ip", "127.0.99.3"}, {"value", 30}, {"unit", "%"}},
            {{"hostname", "a"}, {"ip", "127.0.99.1"}, {"value", 10}, {"unit", "%"}},
            {{"hostname", "127.0.99.2"}, {"ip", "127.0.99.2"}, {"value", 10}, {"unit", "%"}}}));
  EXPECT_EQ(some["switches"][0], (json{{"hostname", "a"},
                                        {"ip", "127.0.99.1"},
                                        {"status", "ok"},
                                        {"cpu_5min", 10},
                                        {"mem_pct", 12.2},
                                        {"error_count", 0},
                                        {"alarm_count", 0},
                                        {"uptime", ""},
                                        {"last_poll", "2026-12-16 01:00:00"}}));
  for (int i = 4; i <= 12; ++i)
    add("127.0.99." + std::to_string(i), "s" + std::to_string(i), i, "ok", i % 3);
  const json twelve = json::parse(node_summary(monitor, registry, {}, node, "h", clock).dump());
  EXPECT_EQ(twelve["top10"]["cpu_load"].size(), 10u);
  EXPECT_EQ(twelve["top10"]["active_alarms"][0]["value"], 2);
  EXPECT_EQ(twelve["switches"].size(), 13u);
}

TEST_F(Summaries, PushPayloadHasOneNetworkPerSite) {
  add("127.0.99.1", "a", 5);
  add("127.0.99.2", "b", 7, "critical");
  const auto hq = registry.create("HQ", {}, {}, {});
  registry.create("Empty", {}, {}, {});
  registry.update(
      hq["id"], json{{"switch_details",
                      {{{"ip", "127.0.99.2"}}, {{"ip", "127.0.99.1"}}, {{"ip", "127.0.99.77"}}}}});
  const json payload = json::parse(push_payload(monitor, registry, {}, dir, node, clock).dump());
  EXPECT_EQ(payload["node"]["id"], "node-1");
  ASSERT_EQ(payload["networks"].size(), 2u);
  const json& network = payload["networks"][0];
  EXPECT_EQ(network["name"], "HQ");
  EXPECT_EQ(network["active"], true);
  // In the site's order; an address the monitor does not hold is left out.
  EXPECT_EQ(network["switches"].size(), 2u);
  EXPECT_EQ(network["switches"][0]["ip"], "127.0.99.2");
  EXPECT_EQ(network["summary"]["critical"], 1);
  EXPECT_FALSE(network["top10"].contains("syslog_events"));
  EXPECT_FALSE(network["top10"]["cpu_load"][0].contains("unit"));
  EXPECT_FALSE(network["alerts"].contains("info"));
  EXPECT_EQ(payload["networks"][1]["summary"]["total_switches"], 0);
}

TEST_F(Summaries, AnEmptyMonitorCountsTheInventoryFileAsOffline) {
  const auto hq = registry.create("HQ", {}, {}, {});
  registry.update(hq["id"],
                  json{{"switch_details", {{{"ip", "127.0.99.1"}}, {{"ip", "127.0.99.2"}}}}});
  write_json_file(
      dir.file("switches.json"),
      ordered_json{
          {"switches", {{{"ip", "127.0.99.1"}, {"community", "x"}}, {{"ip", "127.0.99.2"}}}}});
  const json network =
      json::parse(push_payload(monitor, registry, {}, dir, node, clock).dump())["networks"][0];
  EXPECT_EQ(network["summary"]["offline"], 2);
  EXPECT_EQ(network["summary"]["availability_pct"], 0.0);
  EXPECT_EQ(network["switches"][0]["status"], "unknown");
  EXPECT_EQ(network["switches"][0]["hostname"], "127.0.99.1");
}

// Open alerts as the alert manager keeps them across a restart: each counts
// for the switch its key names, by class, acknowledged or not.
TEST_F(Summaries, AlertCountsComeFromTheOpenAlerts) {
  add("127.0.99.1", "a", 5);
  add("127.0.99.2", "b", 7);
  add("127.0.99.3", "c", 9);
  const auto fired = [](bool acknowledged = false) {
    ordered_json entry = {{"fired_at", "2026-12-16 01:00:00"}, {"subject", "s"}};
    if (acknowledged) entry["acknowledged"] = true;
    return entry;
  };
  write_json_file(dir.file(ALERT_STATE_FILE),
                  ordered_json{
                      {"127.0.99.1:switch_down", fired()},
                      {"127.0.99.1:env_alarm:Temperature:hot", fired(true)},
                      {"127.0.99.1:if_down:Gi1/0/1", fired(true)},
                      {"127.0.99.1:interfaces_down", {{"interfaces", {"Gi1/0/1"}}}},
                      {"127.0.99.2:high_cpu", fired()},
                      {"127.0.99.2:syslog:3:LINK-3-UPDOWN", fired()},
                      {"127.0.99.2:some_later_kind", fired()},
                      // Not one of the monitor's switches: a site left behind.
                      {"127.0.99.20:switch_down", fired()},
                      // A switch whose address begins like 127.0.99.1's.
                      {"127.0.99.10:switch_down", fired()},
                  });
  const AlertManager alerts(dir, clock);
  const OpenAlerts open = alerts.get_active_alerts();

  const json summary = json::parse(node_summary(monitor, registry, open, node, "h", clock).dump());
  EXPECT_EQ(summary["alerts"], (json{{"total", 6}, {"critical", 2}, {"warning", 3}, {"info", 1}}));
  EXPECT_EQ(summary["node"]["version"], "3.7");

  const auto hq = registry.create("HQ", {}, {}, {});
  const auto lab = registry.create("Lab", {}, {}, {});
  registry.update(hq["id"], json{{"switch_details", {{{"ip", "127.0.99.1"}}}}});
  registry.update(lab["id"],
                  json{{"switch_details", {{{"ip", "127.0.99.2"}}, {{"ip", "127.0.99.3"}}}}});
  const json networks =
      json::parse(push_payload(monitor, registry, open, dir, node, clock).dump())["networks"];
  ASSERT_EQ(networks.size(), 2u);
  EXPECT_EQ(networks[0]["alerts"], (json{{"total", 3}, {"critical", 2}, {"warning", 1}}));
  // The info alert is in the total only: a network has no "info".
  EXPECT_EQ(networks[1]["alerts"], (json{{"total", 3}, {"critical", 0}, {"warning", 2}}));
}

TEST(AlertClass, ByTheKindInTheKey) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"127.0.99.1:switch_down", "critical"}, {"127.0.99.1:env_alarm:Voltage:low", "critical"},
      {"fe80::1:switch_down", "critical"},    {"127.0.99.1:if_down:Gi1/0/1", "warning"},
      {"127.0.99.1:high_cpu", "warning"},     {"127.0.99.1:syslog:2:SYS-2-MALLOCFAIL", "warning"},
      {"127.0.99.1:something_else", "info"},
  };
  for (const auto& [key, expected] : cases) EXPECT_EQ(alert_class(key), expected) << key;
}

TEST(NodeIdentity, IsMadeOnceAndKept) {
  test::TempDir home;
  const DataDir dir = create_data_dir(home.path());
  const auto first = load_or_create_node_identity(dir);
  EXPECT_EQ(first.id.size(), 36u);
  EXPECT_EQ(first.id[14], '4');
  EXPECT_EQ(load_or_create_node_identity(dir).id, first.id);
}

}  // namespace
}  // namespace quelmo
