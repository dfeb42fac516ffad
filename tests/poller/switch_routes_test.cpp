// The inventory file and the switch API over HTTP against a whole App.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <thread>

#include "common/json_file.h"
#include "poller/inventory.h"
#include "sim_switch.h"
#include "test_app.h"

namespace quelmo {
namespace {

using namespace std::chrono_literals;

// A small switch: one interface up, one admin-up/oper-down.
const std::string SMALL_SWITCH =
    "1.3.6.1.2.1.1.1.0|4|Cisco IOS Software, test switch\n"
    "1.3.6.1.2.1.1.3.0|67|8640000\n"
    "1.3.6.1.2.1.1.4.0|4|noc@example.net\n"
    "1.3.6.1.2.1.1.5.0|4|edge-sw1\n"
    "1.3.6.1.2.1.1.6.0|4|Rack 4, Room \"B\"\n"
    "1.3.6.1.2.1.2.2.1.2.1|4|GigabitEthernet1/0/1\n"
    "1.3.6.1.2.1.2.2.1.2.2|4|GigabitEthernet1/0/2\n"
    "1.3.6.1.2.1.2.2.1.5.1|66|1000000000\n"
    "1.3.6.1.2.1.2.2.1.5.2|66|1000000000\n"
    "1.3.6.1.2.1.2.2.1.7.1|2|1\n"
    "1.3.6.1.2.1.2.2.1.7.2|2|1\n"
    "1.3.6.1.2.1.2.2.1.8.1|2|1\n"
    "1.3.6.1.2.1.2.2.1.8.2|2|2\n"
    "1.3.6.1.4.1.9.2.1.57.0|2|7\n"
    "1.3.6.1.4.1.9.2.1.58.0|2|9\n"
    "1.3.6.1.4.1.9.9.48.1.1.1.5.1|66|3145728\n"
    "1.3.6.1.4.1.9.9.48.1.1.1.6.1|66|1048576\n"
    "1.3.6.1.2.1.47.1.1.1.1.5.1001|2|3\n"
    "1.3.6.1.2.1.47.1.1.1.1.7.1001|4|1\n"
    "1.3.6.1.2.1.47.1.1.1.1.10.1001|4|15.2(7)E9\n"
    "1.3.6.1.2.1.47.1.1.1.1.11.1001|4|FOC1234X0AB\n"
    "1.3.6.1.2.1.47.1.1.1.1.13.1001|4|WS-C2960X-24PS-L\n";

// Each test gets a fresh App from LoggedInAppTest: `browser` can already reach the routes that
// need a login, and `home` holds the Quelmo data directory that the helpers below read from.
class SwitchRoutesTest : public test::LoggedInAppTest {
 protected:
  // Tests reach the monitor directly to set up switches or check state without going through HTTP.
  SwitchMonitor& monitor() { return server.app().monitor; }
  nlohmann::json inventory() {
    // Reads the inventory file from disk rather than through the API, so a test checks what was
    // actually persisted.
    return nlohmann::json::parse(read_text_file(home.path() / "Quelmo" / SWITCHES_FILE));
  }
  // Waits until the switch has been polled (any status but "unknown").
  void wait_for_poll(const std::string& ip) {
    // 300 tries 20 ms apart give a poll about 6 s before the test fails.
    for (int i = 0; i < 300; ++i) {
      auto sw = monitor().get_switch(ip);
      if (sw && sw->poll_status != "unknown") return;
      std::this_thread::sleep_for(20ms);
    }
    // FAIL() returns only from this helper, so the calling test carries on and its later
    // expectations report as well.
    FAIL() << ip << " was never polled";
  }
};

// A second browser on the same port that never logged in: GETs must return the exact refusal body,
// and the other methods a 401.
TEST_F(SwitchRoutesTest, EveryRouteNeedsALogin) {
  test::Browser anonymous(server.port());
  const std::string refused = R"({"error":"Unauthorized","login_required":true})";
  EXPECT_EQ(anonymous.get("/api/switches").body, refused);
  EXPECT_EQ(anonymous.get("/api/switch/127.0.0.1").body, refused);
  EXPECT_EQ(anonymous.get("/api/summary").body, refused);
  EXPECT_EQ(anonymous.post_json("/api/switches", {{"ip", "127.0.0.1"}}).status, 401);
  EXPECT_EQ(anonymous.del("/api/switches/127.0.0.1").status, 401);
  EXPECT_EQ(anonymous.post_json("/api/switch/127.0.0.1/poll", {}).status, 401);
  EXPECT_EQ(anonymous.get("/api/switch/127.0.0.1/history").status, 401);
  EXPECT_EQ(anonymous.post_json("/api/config/polling", {{"interval", 120}}).status, 401);
  // None of the refused requests may have added a switch as a side effect.
  EXPECT_TRUE(monitor().get_all().empty());
}

// The IP and community are sent with spaces around them; the answer, the stored file and the later
// poll must all use the trimmed values.
TEST_F(SwitchRoutesTest, AddTrimsStoresAndPollsWithoutShowingTheCommunity) {
  test::SimSwitches sims(
      {{.address = "127.0.7.1", .records = SMALL_SWITCH, .community = "s3cret"}});
  auto added =
      browser.post_json("/api/switches", {{"ip", " 127.0.7.1 "}, {"community", " s3cret "}});
  EXPECT_EQ(added.body, R"({"ip":"127.0.7.1","status":"added"})");
  EXPECT_EQ(inventory(),
            nlohmann::json::parse(R"({"switches":[{"ip":"127.0.7.1","community":"s3cret"}]})"));
  // The inventory holds the community in plain text, and the test requires the file to be readable
  // and writable by its owner only.
  struct stat info {};
  ASSERT_EQ(::stat((home.path() / "Quelmo" / SWITCHES_FILE).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // The add answers before its poll finishes, so the details are read only once a poll status
  // exists.
  wait_for_poll("127.0.7.1");
  auto full = browser.get("/api/switch/127.0.7.1");
  ASSERT_EQ(full.status, 200);
  // The community must not appear anywhere in the detailed answer, not only in a "community"
  // field.
  EXPECT_EQ(full.body.find("s3cret"), std::string::npos);
  auto sw = full.json();
  EXPECT_EQ(sw["hostname"], "edge-sw1");
  EXPECT_EQ(sw["poll_status"], "ok");
  EXPECT_EQ(sw["uptime"], "1d 0s");
  // Both field names carry the same text.
  EXPECT_EQ(sw["uptime_str"], sw["uptime"]);
  // The two pool figures in SMALL_SWITCH, 3,145,728 and 1,048,576, are exactly 3 and 1 times
  // 1,048,576, so the expected used and free sizes are 3.0 and 1.0 MB and the percentage is 3 / (3
  // + 1) = 75.
  EXPECT_EQ(sw["mem_used_mb"], 3.0);
  EXPECT_EQ(sw["mem_free_mb"], 1.0);
  EXPECT_EQ(sw["mem_pct"], 75.0);
  // Two interfaces are reported, and only the first is operationally up.
  EXPECT_EQ(sw["interface_count"], 2);
  EXPECT_EQ(sw["interfaces_up"], 1);
  ASSERT_EQ(sw["interfaces"].size(), 2u);
  // The rates are null because a single poll gives no interval to measure a rate over.
  EXPECT_EQ(sw["interfaces"][1], nlohmann::json::parse(R"({"index":2,
      "description":"GigabitEthernet1/0/2","alias":"","admin_status":"up","oper_status":"down",
      "speed_mbps":1000.0,"in_errors":0,"out_errors":0,"in_discards":0,
      "in_bps":null,"out_bps":null,"util_pct":null})"));
  // After one poll, the trend holds a single value.
  EXPECT_EQ(sw["cpu_trend"], nlohmann::json::parse("[9]"));
  EXPECT_EQ(sw["cpu_source"], "OLD-CISCO-CPU-MIB");
  EXPECT_EQ(sw["mem_source"], "CISCO-MEMORY-POOL-MIB");
  EXPECT_EQ(sw["model"], "WS-C2960X-24PS-L");
  EXPECT_EQ(sw["serial"], "FOC1234X0AB");
  EXPECT_EQ(sw["version"], "15.2(7)E9");
  EXPECT_EQ(sw["inventory"], nlohmann::json::parse(R"([{"name":"1","model":"WS-C2960X-24PS-L",
      "serial":"FOC1234X0AB","version":"15.2(7)E9"}])"));
  EXPECT_TRUE(sw["poll_ms"].is_number());
  EXPECT_TRUE(sw["syslog"].empty());
  EXPECT_TRUE(sw["alarms"].empty());

  // The list form leaves out the interfaces but keeps fields such as the location, whose quotes
  // must come back unchanged through JSON escaping.
  auto brief = browser.get("/api/switches").json();
  ASSERT_EQ(brief.size(), 1u);
  EXPECT_FALSE(brief[0].contains("interfaces"));
  EXPECT_EQ(brief[0]["location"], "Rack 4, Room \"B\"");
  // The community must not appear in the list either.
  EXPECT_EQ(browser.get("/api/switches").body.find("s3cret"), std::string::npos);
  EXPECT_EQ(brief[0]["cpu_trend"], sw["cpu_trend"]);
  EXPECT_EQ(brief[0]["model"], "WS-C2960X-24PS-L");

  // One poll, one point of history.
  auto history = browser.get("/api/switch/127.0.7.1/history").json();
  EXPECT_EQ(history["switch"]["cpu_5min"], nlohmann::json::parse("[9]"));
  EXPECT_EQ(history["switch"]["mem_pct"], nlohmann::json::parse("[75.0]"));
  EXPECT_EQ(history["traffic"]["interfaces"].size(), 2u);
  // The interface filter takes an interface index: a known index narrows the traffic to that port,
  // an unknown one gives an error body, a non-number gives 400, and an unknown switch gives 404.
  auto one_port = browser.get("/api/switch/127.0.7.1/history?interface=2").json();
  ASSERT_EQ(one_port["traffic"]["interfaces"].size(), 1u);
  EXPECT_EQ(one_port["traffic"]["interfaces"][0]["description"], "GigabitEthernet1/0/2");
  EXPECT_EQ(browser.get("/api/switch/127.0.7.1/history?interface=99").body,
            R"({"error":"Interface not found"})");
  EXPECT_EQ(browser.get("/api/switch/127.0.7.1/history?interface=x").status, 400);
  EXPECT_EQ(browser.get("/api/switch/127.0.7.99/history").status, 404);

  // Adding it again keeps the community, rewrites the file and polls.
  EXPECT_EQ(browser.post_json("/api/switches", {{"ip", "127.0.7.1"}, {"community", "other"}}).body,
            R"({"ip":"127.0.7.1","status":"added"})");
  // A repeated add of the same IP still answers "added", but the first community stays in the
  // file.
  EXPECT_EQ(inventory()["switches"][0]["community"], "s3cret");
}

// Each case is a body, the content type it is sent with, and the expected status; an empty answer
// means only the status is checked.
TEST_F(SwitchRoutesTest, AddRefusesBadBodies) {
  struct Case {
    std::string body, content_type;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {R"({"ip":"   "})", "application/json", 400, R"({"error":"IP required"})"},
      {"null", "application/json", 400, R"({"error":"IP required"})"},
      {R"({"ip":"127.0.7.9"})", "text/plain", 415, ""},
      {"{oops", "application/json", 400, ""},
      {R"({"ip":"127.0.7.9","port":"abc"})", "application/json", 400,
       R"({"error":"Invalid port"})"},
  };
  for (const auto& c : cases) {
    // post_raw sends the body text unchanged, so malformed JSON and a wrong content type reach the
    // server as written.
    auto answer = browser.post_raw("/api/switches", c.body, c.content_type);
    EXPECT_EQ(answer.status, c.status) << c.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(answer.body, c.answer) << c.body;
    }
  }
  // No refused body may have added a switch.
  EXPECT_TRUE(monitor().get_all().empty());
  // A port as text or fraction is read as a whole number and not kept.
  EXPECT_EQ(browser.post_json("/api/switches", {{"ip", "127.0.7.9"}, {"port", "1161"}}).status,
            200);
  // Two keys: the entry keeps only the ip and the community, with no port.
  EXPECT_EQ(inventory()["switches"][0].size(), 2u);
}

// The switch is added to the monitor directly and not polled, so the routes must show its default
// shape.
TEST_F(SwitchRoutesTest, UnpolledSwitchHasDefaultShape) {
  monitor().add_switch("127.0.7.20", SwitchSnmp::v2c("public"));
  EXPECT_EQ(browser.get("/api/switches").json()[0]["poll_status"], "unknown");
  auto sw = browser.get("/api/switch/127.0.7.20").json();
  EXPECT_EQ(sw["hostname"], "Unknown");
  EXPECT_EQ(sw["poll_status"], "unknown");
  EXPECT_EQ(sw["overall_status"], "ok");
  EXPECT_EQ(sw["mem_used_mb"], 0);
  // Before any poll the memory figure is the integer 0, unlike the 3.0 a poll produced above.
  EXPECT_TRUE(sw["mem_used_mb"].is_number_integer());
  EXPECT_EQ(sw["mem_pct"], 0.0);
  EXPECT_TRUE(sw["interfaces"].empty());
  EXPECT_TRUE(sw["poll_ms"].is_null());
  EXPECT_EQ(sw["cpu_trend"], nlohmann::json::array());
  // Nothing measured yet: no source, so the 0 above is no reading.
  EXPECT_TRUE(sw["cpu_source"].is_null());
  EXPECT_TRUE(sw["mem_source"].is_null());
  EXPECT_EQ(sw["model"], "");
  EXPECT_EQ(sw["inventory"], nlohmann::json::array());
  EXPECT_EQ(browser.get("/api/switch/127.0.7.20/history").json()["switch"]["time"],
            nlohmann::json::array());
  // An unknown switch gives 404 with an error body, both for reading and for a poll request.
  EXPECT_EQ(browser.get("/api/switch/127.0.7.99").body, R"({"error":"Switch not found"})");
  EXPECT_EQ(browser.get("/api/switch/127.0.7.99").status, 404);
  EXPECT_EQ(browser.post_json("/api/switch/127.0.7.99/poll", {}).status, 404);
  // A poll request answers "polling" at once, before the poll has run.
  EXPECT_EQ(browser.post_json("/api/switch/127.0.7.20/poll", {}).body,
            R"({"ip":"127.0.7.20","status":"polling"})");
  // Nothing listens there: the poll ends in "timeout" and the switch is critical.
  wait_for_poll("127.0.7.20");
  EXPECT_EQ(browser.get("/api/switch/127.0.7.20").json()["overall_status"], "critical");
  // The list is made again once a record has been replaced.
  EXPECT_EQ(browser.get("/api/switches").json()[0]["poll_status"], "timeout");
}

// Removal answers "removed" whether or not the switch exists; only a known switch changes the
// file.
TEST_F(SwitchRoutesTest, RemoveAnswersTheSameForUnknownSwitches) {
  monitor().add_switch("127.0.7.30", SwitchSnmp::v2c("c1"));
  // The file is written first, so it already holds the entry before any removal.
  save_config(monitor(), server.app().data_dir);
  EXPECT_EQ(browser.del("/api/switches/127.0.7.31").body,
            R"({"ip":"127.0.7.31","status":"removed"})");
  // Removing an unknown IP left the file untouched.
  EXPECT_EQ(inventory()["switches"].size(), 1u);
  EXPECT_EQ(browser.del("/api/switches/127.0.7.30").body,
            R"({"ip":"127.0.7.30","status":"removed"})");
  EXPECT_EQ(inventory(), nlohmann::json::parse(R"({"switches":[]})"));
}

// Four switches cover every status: two answering agents (the second with an extra record that
// raises an alarm), one address nothing answers, and one that is never polled.
TEST_F(SwitchRoutesTest, SummaryCountsEveryStatus) {
  test::SimSwitches sims(
      {{.address = "127.0.7.40", .records = SMALL_SWITCH},
       {.address = "127.0.7.41", .records = SMALL_SWITCH + "1.3.6.1.4.1.9.9.13.1.3.1.6.1|2|3\n"}});
  monitor().add_switch("127.0.7.40");
  monitor().add_switch("127.0.7.41");
  monitor().add_switch("127.0.7.42");  // silent
  monitor().add_switch("127.0.7.43");  // never polled
  // The summary is read straight after these calls, so the test expects each poll to have finished
  // by the time poll_now returns.
  for (const auto* ip : {"127.0.7.40", "127.0.7.41", "127.0.7.42"}) monitor().poll_now(ip);
  auto summary = browser.get("/api/summary").json();
  EXPECT_EQ(summary["total"], 4);
  // The switch never polled is pending, not OK.
  EXPECT_EQ(summary["pending"], 1);
  // The first switch counts as ok despite its interface that is down, the second as warning, and
  // the silent one as critical.
  EXPECT_EQ(summary["ok"], 1);
  EXPECT_EQ(summary["warning"], 1);
  EXPECT_EQ(summary["critical"], 1);
  // The single alarm comes from the extra record on the second switch.
  EXPECT_EQ(summary["total_alarms"], 1);
  EXPECT_EQ(summary["total_errors"], 0);
  // Both polled switches have an interface down, and one an alarm.
  EXPECT_EQ(summary["active_alerts"], 3);
  // The ports already down at a new switch's first poll are known, not new.
  EXPECT_EQ(summary["new_alerts"], 1);
  const auto alerts = browser.get("/api/alerts").json();
  ASSERT_EQ(alerts.size(), 3u);
  EXPECT_TRUE(std::regex_match(summary["last_update"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
  // Exactly ten keys, so a field added to the summary has to be added to this test.
  EXPECT_EQ(summary.size(), 10u);

  // The alert list names each alert in words beside its key.
  for (const auto& alert : alerts) {
    // Alerts come only from the two switches that answered, each under the hostname their agents
    // report.
    EXPECT_TRUE(alert["switch_ip"] == "127.0.7.40" || alert["switch_ip"] == "127.0.7.41") << alert;
    EXPECT_NE(alert["kind"], "Alert") << alert;
    EXPECT_EQ(alert["hostname"], "edge-sw1") << alert;
    if (alert["kind"] == "Interface down") {
      // The detail of an interface-down alert ends with the name of the port that is down.
      EXPECT_TRUE(alert["detail"].get<std::string>().ends_with("1/0/2")) << alert;
    }
  }
  // Acknowledged alerts stay active but are no longer new.
  ASSERT_EQ(browser.post_json("/api/alerts/acknowledge_all", {}).status, 200);
  summary = browser.get("/api/summary").json();
  EXPECT_EQ(summary["active_alerts"], 3);
  EXPECT_EQ(summary["new_alerts"], 0);

  // Removing a switch closes its alerts; the other switch keeps its own.
  ASSERT_EQ(browser.del("/api/switches/127.0.7.41").status, 200);
  summary = browser.get("/api/summary").json();
  EXPECT_EQ(summary["active_alerts"], 1);
  for (const auto& alert : browser.get("/api/alerts").json())
    EXPECT_EQ(alert["switch_ip"], "127.0.7.40") << alert;
}

// The interval is sent with a text/plain content type, which this route accepts, unlike the add
// route that answered 415.
TEST_F(SwitchRoutesTest, PollIntervalAdmitsOnlyTheListedValues) {
  test::LogCapture log;
  struct Case {
    nlohmann::json interval;
    int status;
    std::string answer;
  };
  // 90 and 600 are refused, a numeric string is read as its number, and the fraction 180.9 becomes
  // 180.
  const Case cases[] = {
      {90, 400, R"({"error":"Invalid interval","ok":false})"},
      {600, 400, R"({"error":"Invalid interval","ok":false})"},
      {"abc", 400, R"({"error":"Invalid interval","ok":false})"},
      {"120", 200, R"({"interval":120,"ok":true})"},
      {180.9, 200, R"({"interval":180,"ok":true})"},
      {300, 200, R"({"interval":300,"ok":true})"},
  };
  for (const auto& c : cases) {
    auto answer =
        browser.post_json("/api/config/polling", {{"interval", c.interval}}, "text/plain");
    EXPECT_EQ(answer.status, c.status) << c.interval;
    EXPECT_EQ(answer.body, c.answer) << c.interval;
  }
  // The last accepted value, 300, is the one kept.
  EXPECT_EQ(monitor().poll_interval(), 300);
  EXPECT_EQ(browser.get("/api/config/polling").body, R"({"interval":300})");
  EXPECT_TRUE(log.contains("Polling interval set to 300s"));
  // An object without "interval" sets 60.
  EXPECT_EQ(browser.post_json("/api/config/polling", nlohmann::json::object()).body,
            R"({"interval":60,"ok":true})");
}

// One home directory is shared by three app starts in turn, so each start reads what the one
// before it left.
TEST(Inventory, SurvivesARestartAndLoadsUpToABrokenEntry) {
  test::TempDir home;
  {
    test::TestApp first(home.path());
    EXPECT_NE(first.banner().find("  Switches    : 0 configured\n"), std::string::npos);
    // A fresh start writes an empty inventory with two-space indentation and no final newline.
    EXPECT_EQ(read_text_file(home.path() / "Quelmo" / SWITCHES_FILE), "{\n  \"switches\": []\n}");
    test::Browser browser(first.port());
    ASSERT_TRUE(browser.login("admin", first.admin_password()));
    browser.post_json("/api/switches", {{"ip", "127.0.7.50"}, {"community", "one"}});
    // No community is given here, and the reload below shows it stored as "public".
    browser.post_json("/api/switches", {{"ip", "127.0.7.51"}});
  }
  {
    test::TestApp second(home.path());
    EXPECT_NE(second.banner().find("  Switches    : 2 configured\n"), std::string::npos);
    auto all = second.app().monitor.get_all();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0]->snmp.credentials.community, "one");
    EXPECT_EQ(all[1]->snmp.credentials.community, "public");
  }
  // The first entry has a port as text and an unknown key and still loads; the second has no ip,
  // so loading stops there and the valid third entry is never read.
  const std::string broken = R"({"switches": [{"ip": "127.0.7.52", "port": "161", "site": "x"},
                                              {"community": "lost"},
                                              {"ip": "127.0.7.53"}]})";
  write_text_file(home.path() / "Quelmo" / SWITCHES_FILE, broken);
  test::LogCapture log;
  test::TestApp third(home.path());
  auto all = third.app().monitor.get_all();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]->ip, "127.0.7.52");
  EXPECT_TRUE(log.contains("Could not load config: "));
  // The file is set aside whole before anything can write over it.
  std::vector<std::string> kept;
  // Every backup matching the prefix is collected, so the test also requires exactly one, holding
  // the broken text byte for byte.
  for (const auto& entry : std::filesystem::directory_iterator(home.path() / "Quelmo"))
    if (entry.path().filename().string().starts_with(std::string(SWITCHES_FILE) + ".corrupt-"))
      kept.push_back(read_text_file(entry.path()));
  EXPECT_EQ(kept, std::vector<std::string>{broken});
}

}  // namespace
}  // namespace quelmo
