// What the switches send, through the running App: util-linux logger to the
// syslog receiver on loopback (the sender is 127.0.0.1, the inventory's
// switch), the timeline and its history route, the syslog alert by e-mail
// without a poll, the backup a configuration change schedules, and the
// receivers' status and settings routes.
#include <gtest/gtest.h>

#include <thread>

#include "alerting/alert_files.h"
#include "common/json_file.h"
#include "common/process_runner.h"
#include "core/data_dir.h"
#include "support/smtp_server.h"
#include "support/test_app.h"

namespace quelmo {
namespace {

// The same address is added to the inventory and appears as the switch of each received event.
const std::string SWITCH = "127.0.0.1";  // where logger's datagrams come from

class SwitchMessagesTest : public ::testing::Test {
 protected:
  // The alert settings are written into the data directory before TestApp is constructed. They
  // point e-mail at the local SMTP server, and the e-mail transport is given that server's CA file
  // so it accepts the server's certificate.
  void SetUp() override {
    create_data_dir(home.path());
    const DataDir dir{home.path() / "Quelmo", home.path() / "Quelmo" / "backups"};
    auto settings = default_alert_config();
    settings["smtp"]["host"] = "127.0.0.1";
    settings["smtp"]["port"] = smtp.port();
    settings["email"]["to"] = {"noc@test.invalid"};
    save_alert_config(dir, settings);
    AppOptions options = test::quick_options(home.path());
    options.email_transport.ca_file = smtp.ca_file();
    options.poll_interval = 3600;  // no poll unless asked
    server = std::make_unique<test::TestApp>(options);
    browser = std::make_unique<test::Browser>(server->port());
    // A failed login stops the test here, before any request needs the session.
    ASSERT_TRUE(browser->login("admin", server->admin_password()));
  }
  App& app() { return server->app(); }

  void send(const std::string& priority, const std::string& tag, const std::string& text) {
    // The receiver's port is read from its status rather than fixed. logger sends one RFC 3164
    // datagram (-d) to it over loopback with the given facility.level and tag.
    const int port = app().switch_messages.status()["syslog"]["port"];
    const auto result = run_process({"logger", "-n", SWITCH, "-P", std::to_string(port), "-d",
                                     "--rfc3164", "-p", priority, "-t", tag, text});
    ASSERT_TRUE(result.succeeded()) << result.error << result.err;
  }

  // Events reach the store through a queue, so flush comes first to make the route's answer
  // include everything sent so far.
  nlohmann::json history(const std::string& query) {
    app().event_store.flush();
    const auto answer = browser->get("/api/events/history" + query);
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.json()["events"];
  }

  // Members are destroyed in reverse order: the browser, then the app, then the SMTP server, and
  // the temporary home last, after the app has stopped.
  test::TempDir home;
  test::SmtpServer smtp;
  std::unique_ptr<test::TestApp> server;
  std::unique_ptr<test::Browser> browser;
};

TEST_F(SwitchMessagesTest, SyslogFromTheInventoryBecomesEventsAlertsAndABackup) {
  // The inventory entry and the saved SSH credentials are the setup under which the configuration
  // change below reports a scheduled backup.
  app().monitor.add_switch(SWITCH);
  app().ssh_credentials.save(SWITCH, {"admin", "secret", ""});

  const auto sent = std::chrono::steady_clock::now();
  // local7.err is syslog level 3, which becomes severity 3. The tag 12 is read back as
  // data.sequence, and the leading switch timestamp moves from the text into data.switch_time.
  send("local7.err", "12",
       "*Mar  1 00:01:02.345: %LINK-3-UPDOWN: Interface GigabitEthernet1/0/5, changed state to "
       "down");
  const auto mails = smtp.wait_for_messages(1, std::chrono::seconds(5));
  const auto took = std::chrono::steady_clock::now() - sent;
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].subject, "[Quelmo] Syslog Error \u2014 Unknown");
  EXPECT_LT(took, std::chrono::seconds(2)) << "the alert waits for no poll";
  // notice is level 5, and this %SYS-5-CONFIG_I message is the one that yields the config_change
  // event.
  send("local7.notice", "13",
       "*Mar  1 00:01:05: %SYS-5-CONFIG_I: Configured from console by admin on vty0 (127.0.0.9)");

  // Each kind on its own, and the text search over all of them.
  auto syslog = history("?switch=" + SWITCH + "&kind=syslog");
  ASSERT_EQ(syslog.size(), 1u) << syslog.dump();
  EXPECT_EQ(syslog[0]["severity"], 3);
  EXPECT_EQ(syslog[0]["text"],
            "%LINK-3-UPDOWN: Interface GigabitEthernet1/0/5, changed state to down");
  EXPECT_EQ(syslog[0]["data"]["mnemonic"], "LINK-3-UPDOWN");
  EXPECT_EQ(syslog[0]["data"]["sequence"], 12);
  EXPECT_EQ(syslog[0]["data"]["switch_time"], "*Mar  1 00:01:02.345");

  auto changes = history("?kind=config_change");
  ASSERT_EQ(changes.size(), 1u) << changes.dump();
  EXPECT_EQ(changes[0]["switch"], SWITCH);
  EXPECT_EQ(changes[0]["data"]["backup_scheduled"], true);
  EXPECT_EQ(app().change_backups.pending(), 1u);

  auto alerts = history("?kind=alert,recovery");
  ASSERT_EQ(alerts.size(), 1u) << alerts.dump();
  EXPECT_EQ(alerts[0]["switch"], SWITCH);
  EXPECT_EQ(alerts[0]["severity"], 3);
  EXPECT_EQ(alerts[0]["text"],
            "Syslog Error \u2014 Unknown: [Error] Interface GigabitEthernet1/0/5, changed state to "
            "down");

  // The search finds the syslog message and the alert quoting it, but not the configuration
  // change. Nothing has a severity of 2 or below.
  EXPECT_EQ(history("?q=GigabitEthernet1/0/5").size(), 2u) << "the message and its alert";
  EXPECT_EQ(history("?severity=2").size(), 0u);

  const auto receivers = browser->get("/api/receivers").json();
  EXPECT_EQ(receivers["syslog"]["running"], true);
  // accepted counts both datagrams sent above.
  EXPECT_EQ(receivers["syslog"]["accepted"], 2);
  EXPECT_EQ(receivers["address"], "127.0.0.1");
}

TEST_F(SwitchMessagesTest, SettingsAreCheckedStoredAndTakeEffect) {
  // A port above 65535, a listen text that is no address and the text yes for change_backups are
  // each refused with 400.
  EXPECT_EQ(browser->post_json("/api/events/settings", {{"syslog_port", 70000}}).status, 400);
  EXPECT_EQ(browser->post_json("/api/events/settings", {{"listen", "not-an-address"}}).status, 400);
  EXPECT_EQ(browser->post_json("/api/events/settings", {{"change_backups", "yes"}}).status, 400);

  // The port is read before saving, so the restart shows as a changed port.
  const int port_before = browser->get("/api/receivers").json()["syslog"]["port"];
  const auto saved = browser->post_json(
      "/api/events/settings",
      {{"rate_per_source", 50}, {"retention_days", 7}, {"change_backup_quiet_s", 30}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.json()["rate_per_source"], 50);
  // The settings file in the data directory holds the new values, besides the answer echoing them.
  const auto stored = read_json_file(app().data_dir.file(events::EVENTS_SETTINGS_FILE));
  EXPECT_EQ(stored["retention_days"], 7);
  EXPECT_EQ(stored["change_backup_quiet_s"], 30);
  // A new rate restarts the receiver (here on a new ephemeral port).
  const auto receivers = browser->get("/api/receivers").json();
  EXPECT_EQ(receivers["syslog"]["running"], true);
  EXPECT_NE(receivers["syslog"]["port"], port_before);
}

}  // namespace
}  // namespace quelmo
