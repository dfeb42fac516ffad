// The whole App with a real SMTP server and simulated switches: a switch
// that stops answering raises one "Switch Unreachable" alert after its
// second failed poll and one recovery when it answers again; a switch added
// while the program runs does not mail its already-down ports, one read from
// the inventory at start-up does.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "alerting/alert_files.h"
#include "common/json_file.h"
#include "poller/inventory.h"
#include "support/sim_switch.h"
#include "support/smtp_server.h"
#include "support/test_app.h"

namespace quelmo {
namespace {

using namespace std::chrono_literals;
// The separator the alert subjects put between the trigger name and the device.
const std::string DASH = " \u2014 ";

// Builds the simulated switch's records: name access-7, location Closet 2 and three interfaces.
// Only the last two lines vary: Gi1/0/2's and Gi1/0/3's values are 2 when their flag is set and 1
// otherwise, while Gi1/0/1's stays 1. By default Gi1/0/3 is down.
std::string access_switch(bool gi2_down, bool gi3_down = true) {
  return std::string(
             "1.3.6.1.2.1.1.3.0|67|123456\n"
             "1.3.6.1.2.1.1.5.0|4|access-7\n"
             "1.3.6.1.2.1.1.6.0|4|Closet 2\n"
             "1.3.6.1.2.1.2.2.1.2.1|4|Gi1/0/1\n"
             "1.3.6.1.2.1.2.2.1.2.2|4|Gi1/0/2\n"
             "1.3.6.1.2.1.2.2.1.2.3|4|Gi1/0/3\n"
             "1.3.6.1.2.1.2.2.1.7.1|2|1\n"
             "1.3.6.1.2.1.2.2.1.7.2|2|1\n"
             "1.3.6.1.2.1.2.2.1.7.3|2|1\n"
             "1.3.6.1.2.1.2.2.1.8.1|2|1\n"
             "1.3.6.1.2.1.2.2.1.8.2|2|") +
         (gi2_down ? "2" : "1") + "\n1.3.6.1.2.1.2.2.1.8.3|2|" + (gi3_down ? "2" : "1") + "\n";
}

// Gives each test a temporary home and a real SMTP server. The App is built only when start() is
// called, so a test can prepare files first, and it can restart the App by resetting server and
// calling start() again.
class ReachabilityTest : public ::testing::Test {
 protected:
  // `inventory`: switches.json written before the start.
  void start(const std::string& inventory = "") {
    create_data_dir(home.path());
    const DataDir dir{home.path() / "Quelmo", home.path() / "Quelmo" / "backups"};
    // The config is written only if it is missing, so a config a test saved beforehand is kept,
    // and a restart reuses the one already there.
    if (!std::filesystem::exists(dir.file(ALERT_CONFIG_FILE))) {
      auto settings = default_alert_config();
      settings["smtp"]["host"] = "127.0.0.1";
      settings["smtp"]["port"] = smtp.port();
      settings["email"]["to"] = {"noc@test.invalid"};
      save_alert_config(dir, settings);
    }
    // The inventory is written before the App is built, so it is read at start-up.
    if (!inventory.empty()) write_text_file(dir.file(SWITCHES_FILE), inventory);
    AppOptions options = test::quick_options(home.path());
    options.poll_interval = 3600;  // polls only when the test asks
    options.email_transport.ca_file = smtp.ca_file();
    // server.reset() destroys the App while home and smtp remain, which lets a test start a new
    // App on the same files.
    server = std::make_unique<test::TestApp>(options);
  }
  SwitchMonitor& monitor() { return server->app().monitor; }
  // Gives the decoded subjects in the order the server received them.
  std::vector<std::string> subjects() const {
    std::vector<std::string> list;
    for (const auto& mail : smtp.messages()) list.push_back(mail.subject);
    return list;
  }
  // A missing state file reads as an empty object, so contains() checks work before any alert is
  // stored.
  nlohmann::ordered_json state() {
    const auto path = home.path() / "Quelmo" / ALERT_STATE_FILE;
    return std::filesystem::exists(path) ? read_json_file(path) : nlohmann::ordered_json::object();
  }
  std::string alert_log() {
    const auto path = home.path() / "Quelmo" / "logs" / "alerts.log";
    return std::filesystem::exists(path) ? read_text_file(path) : "";
  }

  test::TempDir home;
  test::SmtpServer smtp;
  std::unique_ptr<test::TestApp> server;
};

TEST_F(ReachabilityTest, SilentSwitchAlertsAfterTheSecondFailedPollAndRecoversOnce) {
  test::SimSwitches sims({{.address = "127.0.161.1", .records = access_switch(false, false)}});
  start();
  monitor().add_switch("127.0.161.1");
  monitor().add_switch("127.0.161.9");  // never answers
  monitor().poll_now();
  ASSERT_EQ(monitor().get_switch("127.0.161.1")->poll_status, "ok");
  EXPECT_TRUE(subjects().empty()) << "one failed poll is no alert";

  // Recorded while the switch still answers; the alert text must quote this time.
  const std::string last_good_poll = monitor().get_switch("127.0.161.1")->last_poll;
  sims.stop();
  // Only .1 is polled, which is its first failure; .9 still has one failure from the first full
  // poll.
  monitor().poll_now("127.0.161.1");
  EXPECT_TRUE(subjects().empty()) << "one failed poll is no alert";
  // This full poll is the second failure for both switches, so each raises one alert.
  monitor().poll_now();
  const std::string unreachable = "[Quelmo] Switch Unreachable" + DASH + "access-7 (127.0.161.1)";
  const std::string never_seen = "[Quelmo] Switch Unreachable" + DASH + "127.0.161.9";
  auto sent = subjects();
  std::sort(sent.begin(), sent.end());  // the two polls run side by side
  EXPECT_EQ(sent, (std::vector<std::string>{never_seen, unreachable}));
  const auto messages = smtp.messages();
  // The alerts' order is not fixed, so the message is picked by subject.
  const auto mail = messages.at(0).subject == unreachable ? messages.at(0) : messages.at(1);
  const std::string text = mail.parts.at(0).text;
  EXPECT_NE(text.find("has not answered 2 polls in a row"), std::string::npos) << text;
  EXPECT_NE(text.find("Last good poll: " + last_good_poll), std::string::npos) << text;
  // The text must not fall back to an "Unknown" placeholder, in the parsed part or in the raw
  // message.
  EXPECT_EQ(text.find("Unknown"), std::string::npos) << text;
  EXPECT_EQ(mail.raw.find("Unknown"), std::string::npos);
  // State is keyed "<ip>:switch_down" and stores the subject without the "[Quelmo] " prefix.
  EXPECT_EQ(state()["127.0.161.1:switch_down"]["subject"],
            "Switch Unreachable" + DASH + "access-7 (127.0.161.1)");
  EXPECT_NE(alert_log().find("Subject : Switch Unreachable" + DASH + "access-7 (127.0.161.1)"),
            std::string::npos);

  monitor().poll_now();  // still silent: nothing new
  EXPECT_EQ(smtp.messages().size(), 2u);

  sims.restart();
  // One answered poll is enough for recovery. Only .1 is polled, so .9 stays down in the state.
  monitor().poll_now("127.0.161.1");
  ASSERT_EQ(smtp.messages().size(), 3u);
  EXPECT_EQ(smtp.messages()[2].subject,
            "[Quelmo] Switch Reachable" + DASH + "access-7 (127.0.161.1)");
  EXPECT_FALSE(state().contains("127.0.161.1:switch_down"));
  EXPECT_TRUE(state().contains("127.0.161.9:switch_down"));
}

// Saves a config with the switch_down trigger off before start(), which then keeps it because the
// file exists.
TEST_F(ReachabilityTest, TheTriggerCanBeTurnedOff) {
  create_data_dir(home.path());
  auto settings = default_alert_config();
  settings["smtp"]["host"] = "127.0.0.1";
  settings["smtp"]["port"] = smtp.port();
  settings["triggers"]["switch_down"] = false;
  save_alert_config(DataDir{home.path() / "Quelmo", home.path() / "Quelmo" / "backups"}, settings);
  start();
  monitor().add_switch("127.0.161.9");
  // Three full polls go past the two failures that would otherwise alert.
  for (int i = 0; i < 3; ++i) monitor().poll_now();
  EXPECT_TRUE(subjects().empty());
  EXPECT_FALSE(state().contains("127.0.161.9:switch_down"));
}

TEST_F(ReachabilityTest, AddedSwitchRecordsItsDownPortsAsKnownWithoutMail) {
  test::SimSwitches sims({{.address = "127.0.161.2", .records = access_switch(true)}});
  start();
  test::Browser browser(server->port());
  ASSERT_TRUE(browser.login("admin", server->admin_password()));
  // Adds the switch through the web API, the way a user would.
  ASSERT_EQ(browser.post_json("/api/switches", {{"ip", "127.0.161.2"}}).status, 200);
  // Waits up to 100 × 50 ms = 5 s for the first poll to change the status from "unknown".
  for (int i = 0; i < 100 && monitor().get_switch("127.0.161.2")->poll_status == "unknown"; ++i)
    std::this_thread::sleep_for(50ms);
  monitor().poll_now("127.0.161.2");  // waits for the poll the route started
  // Waits until the API lists two alerts, one each for the down Gi1/0/2 and Gi1/0/3.
  for (int i = 0; i < 100 && browser.get("/api/alerts").json().size() < 2; ++i)
    std::this_thread::sleep_for(50ms);

  // Gives any stray mail 2 s to arrive; none may.
  EXPECT_TRUE(smtp.wait_for_messages(1, 2s).empty());
  EXPECT_EQ(alert_log().find("[ALERT]"), std::string::npos);
  auto alerts = browser.get("/api/alerts").json();
  ASSERT_EQ(alerts.size(), 2u);
  // Both are recorded already acknowledged, with no mail and no [ALERT] line in the alert log.
  for (const auto& alert : alerts) EXPECT_EQ(alert["acknowledged"], true) << alert;
  EXPECT_EQ(alerts[0]["subject"], "Interface Down" + DASH + "access-7 / Gi1/0/2");

  // Later changes alert as always: Gi1/0/2 comes up, Gi1/0/1 goes down.
  sims.set_records(0, access_switch(false));
  sims.restart();
  monitor().poll_now("127.0.161.2");
  // Only Gi1/0/2 changed, so only its recovery is mailed; Gi1/0/3 stays down and quiet.
  EXPECT_EQ(subjects(),
            std::vector<std::string>{"[Quelmo] Interface Recovered" + DASH + "access-7 / Gi1/0/2"});
  // access_switch(true) puts Gi1/0/2 down again, so the second mail is a new Interface Down for
  // it.
  sims.set_records(0, access_switch(true));
  sims.restart();
  monitor().poll_now("127.0.161.2");
  ASSERT_EQ(smtp.messages().size(), 2u);
  EXPECT_EQ(smtp.messages()[1].subject, "[Quelmo] Interface Down" + DASH + "access-7 / Gi1/0/2");
}

TEST_F(ReachabilityTest, SwitchesOfTheInventoryFileAlertAtTheirFirstPollAndCarryOnAfterARestart) {
  test::SimSwitches sims({{.address = "127.0.161.3", .records = access_switch(true)}});
  start(R"({"switches":[{"ip":"127.0.161.3","community":"public"}]})");  // polls at once
  EXPECT_EQ(smtp.wait_for_messages(2).size(), 2u);                       // Gi1/0/2 and Gi1/0/3

  // After a restart the state carries on: the port that came up meanwhile
  // recovers, the one still down stays quiet.
  server.reset();
  // While the App is down, Gi1/0/2 comes up and Gi1/0/3 stays down.
  sims.set_records(0, access_switch(false, true));
  sims.restart();
  start();
  // Only one more mail arrives, the recovery; the port still down raises nothing after the
  // restart.
  ASSERT_EQ(smtp.wait_for_messages(3).size(), 3u);
  EXPECT_EQ(smtp.messages()[2].subject,
            "[Quelmo] Interface Recovered" + DASH + "access-7 / Gi1/0/2");
}

}  // namespace
}  // namespace quelmo
