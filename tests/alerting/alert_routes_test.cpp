// The alert API, the daily report, the CSV export and the report view over
// HTTP against a whole App, with a real SMTP server and simulated switches.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "alerting/alert_files.h"
#include "alerting/daily_report.h"
#include "common/json_file.h"
#include "poller/switch_data.h"
#include "sim_switch.h"
#include "smtp_server.h"
#include "test_app.h"

namespace quelmo {
namespace {

using namespace std::chrono_literals;

// Settings that reach `smtp` on loopback.
nlohmann::ordered_json settings_for(const test::SmtpServer& smtp,
                                    const std::string& password = "") {
  // Starts from the default settings and points them at the loopback test server. With the default
  // argument, the stored password is the empty string.
  auto settings = default_alert_config();
  settings["smtp"]["host"] = "127.0.0.1";
  settings["smtp"]["port"] = smtp.port();
  settings["smtp"]["password"] = password;
  settings["email"]["from"] = "quelmo@test.invalid";
  settings["email"]["to"] = {"noc@test.invalid"};
  return settings;
}

// Members are built in declaration order: home, smtp, server, browser. options() can therefore use
// home and smtp while server is being constructed.
class AlertRoutesTest : public ::testing::Test {
 protected:
  AlertRoutesTest() : server(options()), browser(server.port()) {
    // Every test in this fixture works through a browser that is already logged in as admin.
    EXPECT_TRUE(browser.login("admin", server.admin_password()));
  }

  AppOptions options() {
    // The settings must be in place before the alert manager loads them.
    create_data_dir(home.path());
    // The data directory is "Quelmo" under home, with its backups inside it. That is the same
    // directory the App is expected to read, so the password "hunter2" is already stored when the
    // App starts.
    save_alert_config(DataDir{home.path() / "Quelmo", home.path() / "Quelmo" / "backups"},
                      settings_for(smtp, "hunter2"));
    AppOptions o = test::quick_options(home.path());
    o.email_transport.ca_file = smtp.ca_file();
    // Bounds each SMTP exchange, so a send that fails or hangs ends within the test's time.
    o.email_transport.timeout = 5s;
    return o;
  }

  // Reads the raw state file, so a later comparison can prove it was not rewritten at all.
  std::string state_text() { return read_text_file(home.path() / "Quelmo" / ALERT_STATE_FILE); }
  void seed_state(const std::string& json) {
    write_text_file(home.path() / "Quelmo" / ALERT_STATE_FILE, json);
  }

  test::TempDir home;
  test::SmtpServer smtp;
  test::TestApp server;
  test::Browser browser;
};

TEST_F(AlertRoutesTest, EveryRouteNeedsALogin) {
  test::Browser anonymous(server.port());
  // Every alert route, read or write, must refuse a request with no session. The last check proves
  // that no mail went out either.
  for (const std::string path :
       {"/api/alerts", "/api/alert_config", "/api/export/csv", "/api/report"})
    EXPECT_EQ(anonymous.get(path).status, 401) << path;
  for (const std::string path : {"/api/alerts/acknowledge_all", "/api/alerts/x/acknowledge",
                                 "/api/alert_config", "/api/alert_test", "/api/report/send"})
    EXPECT_EQ(anonymous.post_json(path, {}).status, 401) << path;
  EXPECT_TRUE(smtp.messages().empty());
}

TEST_F(AlertRoutesTest, AcknowledgeKeysWithSlashesAndAll) {
  // The manager loaded its state at start; give it events through a real check.
  SwitchData sw;
  sw.ip = "127.0.8.1";
  sw.hostname = "edge";
  sw.poll_status = "ok";
  sw.interfaces.push_back({.index = 3,
                           .description = "GigabitEthernet1/0/3",
                           .oper_status = "down",
                           .admin_status = "up"});
  sw.interfaces.push_back(
      {.index = 4, .description = "Gi1/0/4 100%", .oper_status = "down", .admin_status = "up"});
  // Device texts may hold line ends; the key keeps them.
  sw.interfaces.push_back({.index = 5,
                           .description = "uplink\r\nto core",
                           .oper_status = "down",
                           .admin_status = "up"});
  // Calls check directly rather than polling. Waiting for all three mails lets their sending
  // finish before the API is queried.
  server.app().alert_manager.check(sw);
  smtp.wait_for_messages(3);

  auto alerts = browser.get("/api/alerts").json();
  ASSERT_EQ(alerts.size(), 3u);
  EXPECT_EQ(alerts[0]["key"], "127.0.8.1:if_down:GigabitEthernet1/0/3");

  const std::string untouched = state_text();
  // An unknown key answers 404 with a JSON error and leaves the state file byte for byte as it
  // was.
  auto missing = browser.post_json("/api/alerts/127.0.8.1:if_down:Gi9/acknowledge", {});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"error":"Alert not found"})");
  EXPECT_EQ(state_text(), untouched);

  // The key itself contains slashes, and the route still takes only the final "acknowledge"
  // segment as the action.
  EXPECT_EQ(
      browser.post_json("/api/alerts/127.0.8.1:if_down:GigabitEthernet1/0/3/acknowledge", {}).body,
      R"({"key":"127.0.8.1:if_down:GigabitEthernet1/0/3","status":"acknowledged"})");
  // Percent-escapes are decoded.
  EXPECT_EQ(
      browser.post_json("/api/alerts/127.0.8.1%3Aif_down%3AGi1%2F0%2F4%20100%25/acknowledge", {})
          .status,
      200);
  // Here %0D%0A decodes to CR LF, which matches the description that was stored with its line end.
  EXPECT_EQ(
      browser.post_json("/api/alerts/127.0.8.1%3Aif_down%3Auplink%0D%0Ato%20core/acknowledge", {})
          .status,
      200);
  alerts = browser.get("/api/alerts").json();
  EXPECT_EQ(alerts[0]["acknowledged"], true);
  EXPECT_EQ(alerts[1]["acknowledged"], true);
  EXPECT_EQ(alerts[2]["acknowledged"], true);

  EXPECT_EQ(browser.post_json("/api/alerts/acknowledge_all", {}).body,
            R"({"status":"all_acknowledged"})");
  alerts = browser.get("/api/alerts").json();
  ASSERT_EQ(alerts.size(), 3u);
  // Alerts acknowledged all at once get the same acknowledgement time.
  EXPECT_EQ(alerts[0]["ack_at"], alerts[1]["ack_at"]);
  const auto saved = nlohmann::json::parse(state_text());
  EXPECT_EQ(saved["127.0.8.1:if_down:Gi1/0/4 100%"]["acknowledged"], true);
  // The per-switch interfaces_down record is not an alert, so acknowledge_all does not mark it.
  EXPECT_FALSE(saved["127.0.8.1:interfaces_down"].contains("acknowledged"));
}

TEST_F(AlertRoutesTest, SettingsAreMaskedMergedAndReloaded) {
  auto shown = browser.get("/api/alert_config").json();
  // A stored password is shown only as eight asterisks, and the real value appears nowhere in the
  // body.
  EXPECT_EQ(shown["smtp"]["password"], "********");
  EXPECT_EQ(browser.get("/api/alert_config").body.find("hunter2"), std::string::npos);

  // Posting back what was shown keeps the stored password.
  EXPECT_EQ(browser.post_json("/api/alert_config", shown).body, R"({"status":"saved"})");
  auto stored = load_alert_config(server.app().data_dir);
  EXPECT_EQ(stored["smtp"]["password"], "hunter2");

  // One section, one member: everything else stays; the manager uses it.
  browser.post_json("/api/alert_config", {{"thresholds", {{"cpu_pct", 90}}}});
  stored = load_alert_config(server.app().data_dir);
  EXPECT_EQ(stored["thresholds"]["cpu_pct"], 90);
  EXPECT_EQ(stored["thresholds"]["mem_pct"], 90);
  EXPECT_EQ(stored["smtp"]["port"], smtp.port());
  EXPECT_EQ(server.app().alert_manager.config()["thresholds"]["cpu_pct"], 90);

  // An explicit empty password replaces the stored one. After that the API shows "" rather than
  // the mask, so the mask stands only for a password that is actually stored.
  browser.post_json("/api/alert_config",
                    {{"smtp", {{"password", ""}}}, {"email", {{"to", {"a@b.c"}}}}});
  stored = load_alert_config(server.app().data_dir);
  EXPECT_EQ(stored["smtp"]["password"], "");
  EXPECT_EQ(stored["email"]["to"], nlohmann::ordered_json({"a@b.c"}));
  EXPECT_EQ(browser.get("/api/alert_config").json()["smtp"]["password"], "");

  // A wrong content type answers 415. Malformed JSON, or a section that is not an object, answers
  // 400. The unchanged empty password afterwards shows that none of these was saved.
  EXPECT_EQ(browser.post_raw("/api/alert_config", R"({"enabled":false})", "text/plain").status,
            415);
  EXPECT_EQ(browser.post_raw("/api/alert_config", "{bad", "application/json").status, 400);
  EXPECT_EQ(browser.post_json("/api/alert_config", {{"smtp", 5}}).status, 400);
  EXPECT_EQ(load_alert_config(server.app().data_dir)["smtp"]["password"], "");

  // Disabled: a check changes nothing on disk.
  browser.post_json("/api/alert_config", {{"enabled", false}});
  SwitchData sw;
  sw.ip = "127.0.8.2";
  sw.poll_status = "ok";
  sw.cpu_5min = 99;
  server.app().alert_manager.check(sw);
  EXPECT_FALSE(std::filesystem::exists(home.path() / "Quelmo" / ALERT_STATE_FILE));
}

TEST_F(AlertRoutesTest, PasswordStaysWithTheServerItWasGivenFor) {
  // This server requires the login alerts/s3cret. The other server, second, accepts mail without
  // one.
  test::SmtpServer first({.user = "alerts", .password = "s3cret"});
  // Would take any login attempt, and so show a password handed over.
  test::SmtpServer second;
  const nlohmann::json credentials = {{"smtp",
                                       {{"host", "127.0.0.1"},
                                        {"port", first.port()},
                                        {"username", "alerts"},
                                        {"password", "s3cret"}}}};
  // Counts the AUTH commands a server has seen, which shows whether a login, and so the password,
  // was sent to it.
  auto auth_commands = [](const test::SmtpServer& smtp) {
    int count = 0;
    for (const auto& command : smtp.commands()) count += command.command == "AUTH";
    return count;
  };

  // The mask sent back with the same server keeps the password, and the
  // login still works.
  browser.post_json("/api/alert_config", credentials);
  auto shown = browser.get("/api/alert_config").json();
  EXPECT_EQ(shown["smtp"]["password"], "********");
  browser.post_json("/api/alert_config", shown);
  EXPECT_EQ(load_alert_config(server.app().data_dir)["smtp"]["password"], "s3cret");
  EXPECT_EQ(browser.post_json("/api/alert_test", {}).body, R"({"status":"sent"})");
  EXPECT_TRUE(first.saw_command("AUTHENTICATED"));

  struct Case {
    const char* name;
    nlohmann::json change;
    const test::SmtpServer& reached;
  };
  // Changing the port or host drops the stored password even when the mask is posted back.
  // "localhost" counts as a new host, so that case's mail still arrives at first, though without
  // logging in.
  const Case cases[] = {
      {"port changed, mask sent back", {{"port", second.port()}, {"password", "********"}}, second},
      {"port changed, no password member", {{"port", second.port()}}, second},
      // The same machine under another name is another server all the same.
      {"host changed, mask sent back", {{"host", "localhost"}, {"password", "********"}}, first},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores the original credentials before each case, so every case starts with "s3cret"
    // stored for the first server.
    browser.post_json("/api/alert_config", credentials);
    const auto messages_before = c.reached.messages().size();
    const int auth_before = auth_commands(c.reached);
    EXPECT_EQ(browser.post_json("/api/alert_config", {{"smtp", c.change}}).status, 200);
    EXPECT_EQ(load_alert_config(server.app().data_dir)["smtp"]["password"], "");
    EXPECT_EQ(browser.get("/api/alert_config").json()["smtp"]["password"], "");
    // The test e-mail goes to the new server without a login.
    EXPECT_EQ(browser.post_json("/api/alert_test", {}).body, R"({"status":"sent"})");
    EXPECT_EQ(c.reached.wait_for_messages(messages_before + 1).size(), messages_before + 1);
    // The test mail arrived and no new AUTH was sent, so the dropped password never reached the
    // changed server.
    EXPECT_EQ(auth_commands(c.reached), auth_before);
  }

  // A new password given with the new server is kept.
  browser.post_json("/api/alert_config",
                    {{"smtp", {{"port", second.port()}, {"password", "other"}}}});
  EXPECT_EQ(load_alert_config(server.app().data_dir)["smtp"]["password"], "other");

  // A password that is not text is a password all the same: masked, and kept
  // by the mask.
  auto settings = load_alert_config(server.app().data_dir);
  // Stores a number as the password, bypassing the API, to check that masking does not depend on
  // the value being a string.
  settings["smtp"]["password"] = 918273645;
  save_alert_config(server.app().data_dir, settings);
  shown = browser.get("/api/alert_config").json();
  EXPECT_EQ(shown["smtp"]["password"], "********");
  EXPECT_EQ(browser.get("/api/alert_config").body.find("918273645"), std::string::npos);
  browser.post_json("/api/alert_config", shown);
  EXPECT_EQ(load_alert_config(server.app().data_dir)["smtp"]["password"], 918273645);
}

// Turning encryption off without giving the password again clears it: it
// would otherwise go out in clear with the next e-mail.
TEST_F(AlertRoutesTest, PasswordIsClearedWhenEncryptionIsTurnedOff) {
  // This server offers STARTTLS and requires a login, so posted credentials can be tested against
  // it.
  test::SmtpServer server_tls(
      {.tls = test::SmtpServer::Tls::starttls, .user = "alerts", .password = "s3cret"});
  const nlohmann::json encrypted = {{"smtp",
                                     {{"host", "127.0.0.1"},
                                      {"port", server_tls.port()},
                                      {"username", "alerts"},
                                      {"password", "s3cret"},
                                      {"use_tls", false},
                                      {"use_starttls", true}}}};
  // (This server's certificate is not one the App trusts, so nothing is
  // sent while encryption is on.)
  browser.post_json("/api/alert_config", encrypted);
  EXPECT_EQ(load_alert_config(server.app().data_dir)["smtp"]["password"], "s3cret");
  const auto sent_before = server_tls.messages().size();
  const auto commands_before = server_tls.commands().size();

  // The dashboard sends back the mask with the switch turned off.
  auto shown = browser.get("/api/alert_config").json();
  shown["smtp"]["use_starttls"] = false;
  EXPECT_EQ(browser.post_json("/api/alert_config", shown).status, 200);
  // Posting the mask with STARTTLS switched off clears the stored password instead of keeping it.
  EXPECT_EQ(load_alert_config(server.app().data_dir)["smtp"]["password"], "");
  EXPECT_EQ(browser.post_json("/api/alert_test", {}).body, R"({"status":"sent"})");
  EXPECT_EQ(server_tls.wait_for_messages(sent_before + 1).size(), sent_before + 1);
  const auto commands = server_tls.commands();
  // Only the commands of the new session are checked. Neither a login nor a STARTTLS may appear in
  // them.
  for (std::size_t i = commands_before; i < commands.size(); ++i) {
    EXPECT_NE(commands[i].command, "AUTH") << "a login went out in clear";
    EXPECT_NE(commands[i].command, "STARTTLS");
  }

  // A password given together with the change is the administrator's choice.
  browser.post_json("/api/alert_config", encrypted);
  auto plain = encrypted;
  plain["smtp"]["use_starttls"] = false;
  plain["smtp"]["password"] = "given-again";
  // A new password posted together with encryption switched off is stored, not cleared.
  browser.post_json("/api/alert_config", plain);
  EXPECT_EQ(load_alert_config(server.app().data_dir)["smtp"]["password"], "given-again");
}

TEST_F(AlertRoutesTest, TestEmailReachesTheServer) {
  EXPECT_EQ(browser.post_json("/api/alert_test", {}).body, R"({"status":"sent"})");
  auto received = smtp.wait_for_messages(1);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].subject, "[Quelmo] Test Alert \u2014 Quelmo Switch Monitor");
  // The test mail has a plain-text part and an HTML part, in that order.
  ASSERT_EQ(received[0].parts.size(), 2u);
  EXPECT_EQ(received[0].parts[0].text,
            "This is a test alert from Quelmo. Email alerts are working.");
  EXPECT_NE(received[0].parts[1].text.find("\u2713 Test Alert"), std::string::npos);

  // The reason comes back beside the status; the password never does.
  browser.post_json("/api/alert_config", {{"smtp", {{"port", 1}}}});
  auto failed = browser.post_json("/api/alert_test", {}).json();
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_NE(failed["error"], "") << failed;
  EXPECT_EQ(failed.dump().find("hunter2"), std::string::npos);

  // The example host of the default settings is not tried at all, and
  // the daily report says at once that it cannot go out.
  browser.post_json("/api/alert_config", {{"smtp", {{"host", "smtp.example.com"}}}});
  failed = browser.post_json("/api/alert_test", {}).json();
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_NE(failed["error"].get<std::string>().find("smtp.example.com"), std::string::npos);
  const auto report = browser.post_json("/api/report/send", {});
  EXPECT_EQ(report.status, 400);
  EXPECT_NE(report.json()["error"].get<std::string>().find("smtp.example.com"), std::string::npos);
}

TEST_F(AlertRoutesTest, DailyReportOnRequestCsvAndReportView) {
  // The system name holds HTML and the location holds a comma and quotes, so escaping can be
  // checked in the mail and in the CSV.
  test::SimSwitches sims({{.address = "127.0.8.10",
                           .records = "1.3.6.1.2.1.1.3.0|67|100\n"
                                      "1.3.6.1.2.1.1.5.0|4|<b>core</b>\n"
                                      "1.3.6.1.2.1.1.6.0|4|Hall 1, \"north\"\n"
                                      "1.3.6.1.4.1.9.2.1.58.0|2|12\n"}});
  auto& monitor = server.app().monitor;
  monitor.add_switch("127.0.8.10");
  // A switch that was added but never polled must still appear in the report and the export.
  monitor.add_switch("127.0.8.11");  // never polled
  monitor.poll_now("127.0.8.10");

  // The report is sent in the background: the reply is only "sending", so the mail has to be
  // waited for.
  EXPECT_EQ(browser.post_json("/api/report/send", {}).body, R"({"status":"sending"})");
  auto received = smtp.wait_for_messages(1);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      received[0].subject,
      std::regex(R"(\[Quelmo\] Daily Health Report — \d{4}-\d\d-\d\d \d\d:\d\d)")));
  const std::string text = received[0].parts[0].text;
  // According to this line, both switches count as OK, including the one never polled.
  EXPECT_NE(text.find("OK:2  Warn:0  Crit:0  Alerts:0\n"), std::string::npos) << text;
  // The plain-text part pads the address and name into columns and shows the name unescaped. Only
  // the HTML part escapes it.
  EXPECT_NE(text.find("  127.0.8.10           <b>core</b>          CPU:12%\n"), std::string::npos)
      << text;
  const std::string html = received[0].parts[1].text;
  EXPECT_EQ(html.find("<b>core</b>"), std::string::npos);
  EXPECT_NE(html.find("&lt;b&gt;core&lt;/b&gt;"), std::string::npos);

  auto csv = browser.get("/api/export/csv");
  EXPECT_EQ(csv.status, 200);
  EXPECT_EQ(csv.header("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_TRUE(std::regex_match(csv.header("Content-Disposition"),
                               std::regex(R"(attachment; filename=quelmo_\d{8}_\d{6}\.csv)")));
  const auto poll_time = monitor.get_switch("127.0.8.10")->last_poll;
  // The CSV uses CRLF line ends and quotes a field holding a comma or quote, doubling the inner
  // quotes. An uptime of 100 ticks prints as "1s". The never-polled switch shows Unknown, zero
  // counts and the status "unknown".
  EXPECT_EQ(csv.body,
            "IP,Hostname,Location,Contact,Uptime,CPU 1min%,CPU 5min%,Mem Used MB,Mem Free MB,Mem%,"
            "Interfaces Total,Interfaces Up,Syslog Errors,Active Alarms,Poll Status,Last Poll,"
            "Model,Serial,Version\r\n"
            // The CPU figure came from a MIB; memory did not, so its cells are empty.
            "127.0.8.10,<b>core</b>,\"Hall 1, \"\"north\"\"\",,1s,0,12,,,,0,0,0,0,ok," +
                poll_time + ",,,\r\n" + "127.0.8.11,Unknown,,,,,,,,,0,0,0,0,unknown,,,,\r\n");

  // The date range is echoed back but does not filter switches. The same list comes back without
  // parameters, and the start date is then "".
  auto report = browser.get("/api/report?from=2024-01-01&to=2024-01-31").json();
  EXPECT_EQ(report["date_from"], "2024-01-01");
  EXPECT_EQ(report["date_to"], "2024-01-31");
  EXPECT_EQ(report["switches"][0], nlohmann::json::parse(
                                       R"({"ip":"127.0.8.10","hostname":"<b>core</b>",
                                           "status":"ok","error_count":0,"alarm_count":0})"));
  EXPECT_EQ(report["switches"], browser.get("/api/report").json()["switches"]);
  EXPECT_EQ(browser.get("/api/report").json()["date_from"], "");
}

TEST(DailyReportSchedule, NextRunIsTodayOrTomorrowAtEight) {
  auto local = [](int year, int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // With -1, mktime decides whether daylight saving applies, so the cases hold in any local time
    // zone.
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
  };
  struct Case {
    TimePoint now, expected;
  };
  // Exactly 8:00:00 already counts as past, so the next run is the following day. The last two
  // cases cross a year end and the end of February in 2026, which is not a leap year.
  const Case cases[] = {
      {local(2026, 3, 10, 7, 59, 30), local(2026, 3, 10, 8, 0, 0)},
      {local(2026, 3, 10, 8, 0, 0), local(2026, 3, 11, 8, 0, 0)},
      {local(2026, 3, 10, 8, 0, 1), local(2026, 3, 11, 8, 0, 0)},
      {local(2026, 12, 31, 23, 0, 0), local(2027, 1, 1, 8, 0, 0)},
      {local(2026, 2, 28, 9, 0, 0), local(2026, 3, 1, 8, 0, 0)},
  };
  for (const auto& c : cases) EXPECT_EQ(next_report_time(c.now), c.expected);
  // Just before eight: the wait is half a minute.
  const auto before = local(2026, 3, 10, 7, 59, 30) + 250ms;
  // Sub-second precision is kept: from 7:59:30.250 the wait is 29.75 s, not a whole 30 s.
  EXPECT_EQ(next_report_time(before) - before, 29750ms);
}

TEST(DailyReportLayout, EmptyInventoryAndAcknowledgedAlerts) {
  std::vector<nlohmann::ordered_json> alerts = {{{"key", "127.0.0.1:high_cpu"},
                                                 {"fired_at", "2026-01-02 03:04:05"},
                                                 {"subject", "High <CPU>"},
                                                 {"acknowledged", true},
                                                 {"ack_at", "2026-01-02 04:00:00"}},
                                                {{"key", "x"}}};
  // The report is built straight from data, without the App. Acknowledged alerts still count among
  // the two shown in the text summary.
  auto report = build_daily_report({}, alerts, "2026-01-02 08:00");
  EXPECT_EQ(report.subject, "Daily Health Report \u2014 2026-01-02 08:00");
  EXPECT_EQ(report.text,
            "Quelmo Daily Report \u2014 2026-01-02 08:00\nOK:0  Warn:0  Crit:0  Alerts:2\n");
  EXPECT_NE(report.html.find("<li>High &lt;CPU&gt; <em>(acknowledged)</em> \u2014 since "
                             "2026-01-02 03:04:05</li>"),
            std::string::npos);
  // An alert that holds only a key shows a dash for its subject and another for its time.
  EXPECT_NE(report.html.find("<li>\u2014 \u2014 since \u2014</li>"), std::string::npos);
  // With no switches, the HTML has no table cells at all.
  EXPECT_EQ(report.html.find("<td"), std::string::npos);

  auto sw = std::make_shared<SwitchData>();
  sw->ip = "127.0.0.9";
  sw->hostname = "";
  // An empty hostname and a missing CPU figure each print as a dash. No active alerts means no
  // alerts heading.
  auto with_switch = build_daily_report({sw}, {}, "2026-01-02 08:00");
  // Never polled: no CPU figure, a dash rather than 0 %.
  EXPECT_NE(with_switch.text.find("  127.0.0.9            \u2014                    CPU:\u2014\n"),
            std::string::npos)
      << with_switch.text;
  EXPECT_NE(with_switch.html.find("</b> 127.0.0.9</td>"), std::string::npos);
  EXPECT_EQ(with_switch.html.find("Active Alerts</h3>"), std::string::npos);
}

}  // namespace
}  // namespace quelmo
