// The alert manager against a real aiosmtpd server: each trigger's subjects,
// bodies and HTML rows, the state file and alert log it leaves, the
// placeholder-host and "enabled" rules, restarts, escaping of everything a
// switch reports (for HTML, and for the line-based alert log), state writes
// only on change, and e-mails going out after the lock is released.
#include "alerting/alert_manager.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "alerting/alert_key.h"
#include "common/json_file.h"
#include "support/smtp_server.h"
#include "support/test_app.h"

namespace quelmo {
namespace {

using nlohmann::ordered_json;
using test::LogCapture;
using test::ManualClock;
using test::ReceivedEmail;
using test::SmtpServer;
using test::TempDir;

// DASH is the spaced em dash that separates the parts of alert subjects.
const std::string IP = "127.0.9.1";
const std::string DASH = " \u2014 ";

// The helper takes admin before oper, while the aggregate's third field receives oper and its
// fourth receives admin.
InterfaceInfo iface(std::int64_t index, const std::string& name, const std::string& admin,
                    const std::string& oper) {
  return InterfaceInfo{index, name, oper, admin, 1000.0, 0, 0, 0};
}

// Two ports are up, and one is administratively down, which must not alert. The CPU is below the
// default 80% threshold.
SwitchData healthy_switch() {
  SwitchData sw;
  sw.ip = IP;
  sw.hostname = "sw1";
  sw.location = "Lab";
  sw.cpu_1min = 10;
  sw.cpu_5min = 12;
  sw.poll_status = "ok";
  sw.interfaces = {iface(1, "Gi1/0/1", "up", "up"), iface(2, "Gi1/0/2", "up", "up"),
                   iface(3, "Gi1/0/3", "down", "down")};
  return sw;
}

// A started clock with microseconds, so that {now_full} shows them.
TimePoint fixed_time() {
  // The microseconds appear as ".123456" after the time in the plain-text bodies. The HTML rows,
  // the state file and the alert log show the time without them.
  return std::chrono::system_clock::from_time_t(1714550400) + std::chrono::microseconds(123456);
}

// Members are built in declaration order, so temp exists before dir uses its path, and smtp is
// running before the constructor body reads its port.
struct Fixture {
  // With placeholder_host set, the default host stays in the settings, so the manager records
  // alerts but does not send.
  explicit Fixture(SmtpServer::Options smtp_options = {}, bool placeholder_host = false)
      : dir{temp.path(), temp.path() / "backups"}, clock(fixed_time()), smtp(smtp_options) {
    auto settings = default_alert_config();
    if (!placeholder_host) {
      settings["smtp"]["host"] = "127.0.0.1";
      settings["smtp"]["port"] = smtp.port();
    }
    settings["email"]["to"] = {"ops@test.invalid"};
    save_alert_config(dir, settings);
  }
  std::unique_ptr<AlertManager> make_manager() {
    // The transport is given the test server's CA file, so TLS to the local server can be
    // verified.
    return std::make_unique<AlertManager>(dir, clock, EmailTransport{.ca_file = smtp.ca_file()});
  }
  // Load, edit, save. A manager that is already running is told to reread with reload_config in
  // the tests below.
  void set(const std::function<void(ordered_json&)>& change) {
    auto settings = load_alert_config(dir);
    change(settings);
    save_alert_config(dir, settings);
  }
  ordered_json state_file() const { return read_json_file(dir.file("alert_state.json")); }
  std::string alert_log() const { return read_text_file(alert_log_path(dir)); }
  // Lists the state file's keys in file order, including bookkeeping entries such as
  // interfaces_down.
  std::vector<std::string> state_keys() const {
    std::vector<std::string> keys;
    const auto state = state_file();
    for (const auto& [key, value] : state.items()) keys.push_back(key);
    return keys;
  }

  TempDir temp;
  DataDir dir;
  ManualClock clock;
  SmtpServer smtp;
};

// Part 0 of each received mail is the plain text and part 1 is the HTML.
const std::string& text_of(const ReceivedEmail& mail) { return mail.parts.at(0).text; }
const std::string& html_of(const ReceivedEmail& mail) { return mail.parts.at(1).text; }

// The HTML rows are compared as exact text, so a change in markup breaks these finds.
std::string row(const std::string& label, const std::string& value_html) {
  return "<tr><td><strong>" + label + "</strong></td><td>" + value_html + "</td></tr>";
}

std::string divider() {
  std::string line;
  for (int i = 0; i < 60; ++i) line += "\u2500";
  return line;
}

// Covers the whole cycle of one port: alert, no repeat, recovery, alert again, then recovery by
// administrative shutdown.
TEST(AlertManager, InterfaceDownAlertsOnceAndRecovers) {
  Fixture f;
  auto manager = f.make_manager();
  const std::string now = local_time_text(f.clock.now());
  auto sw = healthy_switch();
  sw.interfaces[0].oper_status = "down";

  LogCapture logs;
  manager->check(sw);
  // Mails are sent outside the check, so each test waits for delivery instead of reading at once.
  auto mails = f.smtp.wait_for_messages(1);
  ASSERT_EQ(mails.size(), 1u);
  const std::string subject = "Interface Down" + DASH + "sw1 / Gi1/0/1";
  EXPECT_EQ(mails[0].subject, "[Quelmo] " + subject);
  // The plain-text body carries the time with microseconds; the HTML Detected row shows it without
  // them.
  EXPECT_EQ(text_of(mails[0]),
            "Interface Gi1/0/1 on sw1 (127.0.9.1) is DOWN.\nLocation: Lab\n"
            "Time: " +
                now + ".123456");
  const std::string html = html_of(mails[0]);
  EXPECT_NE(html.find("<div class=\"header\">\u26a0 Interface Down: Gi1/0/1</div>"),
            std::string::npos);
  EXPECT_NE(html.find("<div class=\"sub\">sw1 (127.0.9.1) \u00b7 Lab</div>"), std::string::npos);
  EXPECT_NE(html.find(row("Switch", "sw1") + "\n    " + row("IP", "127.0.9.1") + "\n    " +
                      row("Interface", "Gi1/0/1") + "\n    " +
                      row("Status", "<span class=\"badge badge-red\">DOWN</span>") + "\n    " +
                      row("Location", "Lab") + "\n    " + row("Detected", now)),
            std::string::npos)
      << html;
  EXPECT_TRUE(logs.contains("ALERT: " + subject));

  // State file: the alert entry, then the bookkeeping entry, exactly.
  EXPECT_EQ(read_text_file(f.dir.file("alert_state.json")),
            "{\n  \"127.0.9.1:if_down:Gi1/0/1\": {\n    \"fired_at\": \"" + now +
                "\",\n    \"subject\": \"Interface Down \\u2014 sw1 / Gi1/0/1\"\n  },\n"
                "  \"127.0.9.1:interfaces_down\": {\n    \"interfaces\": [\n"
                "      \"Gi1/0/1\"\n    ]\n  }\n}");
  // The alert log block's body is the plain-text mail body, and its header time has no
  // microseconds.
  EXPECT_EQ(f.alert_log(), "\n" + divider() + "\n[ALERT] " + now + "\nSubject : " + subject + "\n" +
                               divider() + "\n" + text_of(mails[0]) + "\n");
  // Only real alerts are listed, as key, fired_at and subject. The interfaces_down bookkeeping
  // entry is not among them.
  ASSERT_EQ(manager->get_active_alerts().size(), 1u);
  EXPECT_EQ(
      manager->get_active_alerts()[0].dump(),
      ordered_json({{"key", IP + ":if_down:Gi1/0/1"}, {"fired_at", now}, {"subject", subject}})
          .dump());

  // The same reading again raises nothing.
  const auto log_before = f.alert_log();
  // A repeated identical reading neither mails nor adds a log block.
  manager->check(sw);
  EXPECT_EQ(f.alert_log(), log_before);

  // Up again: one recovery, the key is gone.
  f.clock.advance(std::chrono::seconds(60));
  // The recovery time is taken after the clock moves on, so it differs from the detection time.
  const std::string later = local_time_text(f.clock.now());
  sw.interfaces[0].oper_status = "up";
  manager->check(sw);
  mails = f.smtp.wait_for_messages(2);
  ASSERT_EQ(mails.size(), 2u);
  EXPECT_EQ(mails[1].subject, "[Quelmo] Interface Recovered" + DASH + "sw1 / Gi1/0/1");
  EXPECT_EQ(text_of(mails[1]),
            "Interface Gi1/0/1 on sw1 (127.0.9.1) has RECOVERED.\n"
            "Location: Lab\nTime: " +
                later + ".123456");
  EXPECT_NE(html_of(mails[1]).find(row("Status", "<span class=\"badge badge-green\">UP</span>") +
                                   "\n    " + row("Location", "Lab") + "\n    " +
                                   row("Recovered", later)),
            std::string::npos);
  EXPECT_NE(html_of(mails[1]).find("\u2713 Interface Recovered: Gi1/0/1"), std::string::npos);
  EXPECT_TRUE(manager->get_active_alerts().empty());
  // After the recovery, the bookkeeping entry stays behind with an empty list.
  EXPECT_EQ(f.state_file().dump(), R"({"127.0.9.1:interfaces_down":{"interfaces":[]}})");
  EXPECT_NE(f.alert_log().find("[RECOVERY] " + later + "\nSubject : Interface Recovered"),
            std::string::npos);

  // Down again: a new alert; then shut down by an administrator: a recovery.
  sw.interfaces[0].oper_status = "lowerLayerDown";
  // "lowerLayerDown" counts as down just as "down" does.
  manager->check(sw);
  sw.interfaces[0].admin_status = "down";
  // An administrative shutdown ends the alert with a recovery, not with another down alert.
  manager->check(sw);
  mails = f.smtp.wait_for_messages(4);
  ASSERT_EQ(mails.size(), 4u);
  EXPECT_EQ(mails[2].subject, "[Quelmo] " + subject);
  EXPECT_EQ(mails[3].subject, "[Quelmo] Interface Recovered" + DASH + "sw1 / Gi1/0/1");
  EXPECT_TRUE(manager->get_active_alerts().empty());
}

TEST(AlertManager, SyslogErrorAlertsOncePerFirstError) {
  Fixture f;
  auto manager = f.make_manager();
  auto sw = healthy_switch();
  // 70 code points of two bytes each: the key keeps 60 characters, not bytes.
  std::string long_message;
  // Each é is two bytes, so a byte cut at 60 would give 30 characters or split one in half.
  for (int i = 0; i < 70; ++i) long_message += "\u00e9";
  auto entry = [](std::int64_t index, std::int64_t severity, const std::string& name,
                  const std::string& message) {
    return SyslogEntry{index, "SYS", severity, name, message, "t", 0};
  };
  // Index 50 at severity 3 comes first. Eleven severity-4 entries follow, with indices 40 down to
  // 30. The severity-5 warning is left out of the mail.
  sw.syslog_entries.push_back(entry(50, 3, "Critical", long_message));
  for (int i = 0; i < 11; ++i)
    sw.syslog_entries.push_back(entry(40 - i, 4, "Error", "error " + std::to_string(i)));
  sw.syslog_entries.push_back(entry(60, 5, "Warning", "just a warning"));

  manager->check(sw);
  auto mails = f.smtp.wait_for_messages(1);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].subject, "[Quelmo] Syslog Critical" + DASH + "sw1");
  std::string expected_text = "[Critical] " + long_message;
  for (int i = 0; i < 9; ++i) expected_text += "\n[Error] error " + std::to_string(i);
  // The plain text lists at most ten entries: the critical one and nine errors, so "error 9" and
  // "error 10" are dropped.
  EXPECT_EQ(text_of(mails[0]), expected_text);
  const std::string html = html_of(mails[0]);
  // The syslog alert's HTML uses the orange left border.
  EXPECT_NE(html.find("border-left: 5px solid #e67e22;"), std::string::npos);
  EXPECT_NE(html.find("\u26a0 Syslog Alert: Critical</div>"), std::string::npos);
  EXPECT_NE(html.find(row("Switch", "sw1") + "\n    " + row("IP", IP) + "\n    " +
                      row("Location", "Lab") + "\n    " + row("Critical", long_message) + "\n    " +
                      row("Error", "error 0")),
            std::string::npos);
  EXPECT_NE(html.find(row("Error", "error 3")), std::string::npos);
  EXPECT_EQ(html.find(row("Error", "error 4")), std::string::npos);  // five rows at most
  const auto alerts = manager->get_active_alerts();
  ASSERT_EQ(alerts.size(), 1u);
  std::string key_message;
  for (int i = 0; i < 60; ++i) key_message += "\u00e9";
  // The key is ip:syslog:severity: followed by the first 60 characters of the message.
  EXPECT_EQ(alerts[0]["key"], IP + ":syslog:3:" + key_message);

  // Seen again: nothing. A newer error of the same severity: a new alert.
  manager->check(sw);
  // A different message at the front gives a new key and therefore a new alert, while the old one
  // stays active.
  sw.syslog_entries.insert(sw.syslog_entries.begin(), entry(51, 3, "Critical", "fan < fail"));
  manager->check(sw);
  mails = f.smtp.wait_for_messages(2);
  ASSERT_EQ(mails.size(), 2u);
  // The message is escaped in HTML, so < appears as &lt;.
  EXPECT_NE(html_of(mails[1]).find(row("Critical", "fan &lt; fail")), std::string::npos);
  // Syslog alerts never recover.
  sw.syslog_entries.clear();
  // Clearing the entries raises no recovery: both syslog keys remain and no mail is sent.
  manager->check(sw);
  EXPECT_EQ(manager->get_active_alerts().size(), 2u);
  EXPECT_EQ(f.smtp.messages().size(), 2u);
}

// A message sent by the switch alerts at once at or above the set severity,
// and a poll that reads the same message from the history does not again.
TEST(AlertManager, ReceivedSyslogAlertsAtOnceByTheSetSeverity) {
  Fixture f;
  // A lower number means a higher severity, so 4 admits severities 4 down to 0.
  f.set([](ordered_json& s) { s["thresholds"]["syslog_alert_severity"] = 4; });
  auto manager = f.make_manager();
  std::vector<AlertManager::AlertRecord> records;
  manager->set_record_listener([&](const AlertManager::AlertRecord& r) { records.push_back(r); });
  auto sw = healthy_switch();
  // Severity 5 is less severe than the threshold, so this message raises nothing.
  manager->syslog_received(sw, 5, "notice only");
  manager->syslog_received(sw, 4, "Interface Gi1/0/2, changed state to down");
  auto mails = f.smtp.wait_for_messages(1);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].subject, "[Quelmo] Syslog Warning" + DASH + "sw1");
  EXPECT_EQ(text_of(mails[0]), "[Warning] Interface Gi1/0/2, changed state to down");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_FALSE(records[0].recovery);
  // Only the alert reaches the record listener; the ignored notice does not.
  EXPECT_EQ(records[0].key, IP + ":syslog:5:Interface Gi1/0/2, changed state to down");

  f.set([](ordered_json& s) { s["thresholds"]["syslog_alert_severity"] = 3; });
  // A running manager picks up the new threshold only after reload_config.
  manager->reload_config();
  manager->syslog_received(sw, 3, "fan failed");
  // The history entry repeats the received message at another severity; the check must raise
  // nothing new for it.
  sw.syslog_entries = {SyslogEntry{9, "ENVMON", 4, "Error", "fan failed", "t", 0}};
  manager->check(sw);
  mails = f.smtp.wait_for_messages(2);
  EXPECT_EQ(mails.size(), 2u) << "the poll finds the received message's alert raised";
  EXPECT_EQ(manager->get_active_alerts().size(), 2u);
}

// Link traps: a port going down and up alerts and recovers as a poll would,
// until it changes more than flap_count times within the window; then one
// flapping alert stands for it, and its recovery comes once the port has
// been stable for the window, judged by the next check.
TEST(AlertManager, AFlappingPortRaisesOneAlertInsteadOfAStream) {
  Fixture f;
  f.set([](ordered_json& s) {
    // With these values, a third change within 60 s marks the port as flapping.
    s["thresholds"]["flap_count"] = 2;
    s["thresholds"]["flap_window_s"] = 60;
  });
  auto manager = f.make_manager();
  auto sw = healthy_switch();
  // The first check gives the manager a baseline of port states before any trap arrives.
  manager->check(sw);
  // Each change sets the port, reports the trap, and then moves the clock on 5 s, so all changes
  // fall inside the 60 s window.
  auto port = [&](const std::string& oper) {
    sw.interfaces[0].oper_status = oper;
    manager->link_changed(sw, "Gi1/0/1");
    f.clock.advance(std::chrono::seconds(5));
  };
  // Two changes do not exceed flap_count, so they give a normal down alert and a recovery.
  port("down");
  port("up");
  auto mails = f.smtp.wait_for_messages(2);
  ASSERT_EQ(mails.size(), 2u);
  EXPECT_EQ(mails[0].subject, "[Quelmo] Interface Down" + DASH + "sw1 / Gi1/0/1");
  EXPECT_EQ(mails[1].subject, "[Quelmo] Interface Recovered" + DASH + "sw1 / Gi1/0/1");

  port("down");  // the third change within 60 s: flapping, no down alert
  // Six more changes within the window bring no further mail while the flapping alert stands. The
  // last of them leaves the port down.
  for (int i = 0; i < 6; ++i) port(i % 2 ? "down" : "up");
  mails = f.smtp.wait_for_messages(3);
  // A short pause lets any unexpected extra mail arrive before the exact count is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  mails = f.smtp.messages();
  ASSERT_EQ(mails.size(), 3u);
  EXPECT_EQ(mails[2].subject, "[Quelmo] Port Flapping" + DASH + "sw1 / Gi1/0/1");
  // The mail reports the change count at the moment the alert fired, here 3.
  EXPECT_NE(text_of(mails[2]).find("changed state 3 times within 60 s"), std::string::npos)
      << text_of(mails[2]);

  // Still changing: a poll keeps the flapping alert.
  manager->check(sw);
  // The port has changed within the last 60 s, so this poll neither recovers nor adds an alert.
  EXPECT_EQ(f.smtp.messages().size(), 3u);
  // Stable (down) for the window: the flapping alert recovers and the port's
  // own state is judged in the same check.
  f.clock.advance(std::chrono::seconds(61));
  // The stable window has now passed. Port Stable is sent first, then a down alert, because the
  // port is down and no down alert was raised while it flapped.
  manager->check(sw);
  mails = f.smtp.wait_for_messages(5);
  ASSERT_EQ(mails.size(), 5u);
  EXPECT_EQ(mails[3].subject, "[Quelmo] Port Stable" + DASH + "sw1 / Gi1/0/1");
  EXPECT_EQ(mails[4].subject, "[Quelmo] Interface Down" + DASH + "sw1 / Gi1/0/1");
}

TEST(AlertManager, HighCpuFiresAboveTheThresholdOnly) {
  struct Step {
    std::int64_t cpu5;
    const char* expect_subject;  // nullptr: no e-mail
  };
  struct Case {
    ordered_json threshold;
    std::string thr_text;
    std::vector<Step> steps;
  };
  // The alert fires only strictly above the threshold: 80 is quiet at an 80% threshold and 81
  // fires. Reaching 95 while already raised sends nothing. Falling back to 80 recovers, and a
  // second 80 stays quiet. At 85.5, 85 is quiet and 86 fires.
  const Case cases[] = {
      {80,
       "80",
       {{80, nullptr},
        {81, "High CPU \u2014 sw1 (81%)"},
        {95, nullptr},
        {80, "CPU Normal \u2014 sw1 (80%)"},
        {80, nullptr}}},
      {85.5, "85.5", {{85, nullptr}, {86, "High CPU \u2014 sw1 (86%)"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.thr_text);
    Fixture f;
    // The threshold is stored as given, integer or float, and thr_text is how the mails must print
    // it.
    f.set([&](ordered_json& s) { s["thresholds"]["cpu_pct"] = c.threshold; });
    auto manager = f.make_manager();
    std::size_t expected_mails = 0;
    for (const auto& step : c.steps) {
      auto sw = healthy_switch();
      sw.cpu_5min = step.cpu5;
      // The 1-minute figure is shown in the HTML only; the alert depends on the 5-minute average.
      sw.cpu_1min = 7;
      manager->check(sw);
      if (!step.expect_subject) {
        // Steps that expect no mail compare the count at once. A late stray mail would then break
        // the next wait.
        EXPECT_EQ(f.smtp.messages().size(), expected_mails) << step.cpu5;
        continue;
      }
      const auto mails = f.smtp.wait_for_messages(++expected_mails);
      ASSERT_EQ(mails.size(), expected_mails);
      const auto& mail = mails.back();
      EXPECT_EQ(mail.subject, std::string("[Quelmo] ") + step.expect_subject);
      const std::string cpu = std::to_string(step.cpu5);
      if (mail.subject.find("High CPU") != std::string::npos) {
        EXPECT_EQ(text_of(mail), "CPU on sw1 (127.0.9.1) is at " + cpu +
                                     "% (5-min avg).\n"
                                     "Threshold: " +
                                     c.thr_text + "%\nLocation: Lab");
        EXPECT_NE(html_of(mail).find(
                      row("CPU (5 min)", "<span class=\"badge badge-red\">" + cpu + "%</span>") +
                      "\n    " + row("CPU (1 min)", "7%") + "\n    " +
                      row("Threshold", c.thr_text + "%") + "\n    " + row("Location", "Lab")),
                  std::string::npos);
        EXPECT_NE(html_of(mail).find("High CPU: " + cpu + "%</div>"), std::string::npos);
      } else {
        EXPECT_EQ(text_of(mail), "CPU on sw1 has returned to normal: " + cpu + "%");
        EXPECT_NE(
            html_of(mail).find(row("Switch", "sw1") + "\n    " + row("CPU (5 min)", cpu + "%") +
                               "\n    " + row("Threshold", c.thr_text + "%") + "\n    " +
                               row("Recovered", local_time_text(f.clock.now()))),
            std::string::npos);
      }
    }
  }
}

TEST(AlertManager, EnvironmentalAlarmsAlertByFirstAlarmAndRecoverPerKey) {
  Fixture f;
  auto manager = f.make_manager();
  auto sw = healthy_switch();
  const std::string long_description = "Temperature sensor abnormal (state 3) near the fan tray";
  // Only active alarms count, so the inactive Voltage entry appears nowhere. Both Critical and
  // Major get a red badge.
  sw.alarms = {{"Temperature", long_description, "Critical", "Environmental", "t", true},
               {"Power Supply", "Power supply 2 <off>", "Major", "FRU", "t", true},
               {"Voltage", "inactive one", "Warning", "Environmental", "t", false}};
  manager->check(sw);
  auto mails = f.smtp.wait_for_messages(1);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].subject, "[Quelmo] Environmental Alarm" + DASH + "sw1");
  EXPECT_EQ(text_of(mails[0]), "[Critical] Temperature: " + long_description +
                                   "\n[Major] Power Supply: Power supply 2 <off>");
  EXPECT_NE(
      html_of(mails[0]).find(
          row("Switch", "sw1") + "\n    " + row("IP", IP) + "\n    " +
          row("Temperature", "<span class=\"badge badge-red\">" + long_description + "</span>") +
          "\n    " +
          row("Power Supply", "<span class=\"badge badge-red\">Power supply 2 &lt;off&gt;</span>") +
          "\n  </tbody>"),
      std::string::npos);
  // The key is built from the first active alarm, with its description cut to 40 characters, which
  // here are ASCII.
  const std::string first_key = IP + ":env_alarm:Temperature:" + long_description.substr(0, 40);
  ASSERT_EQ(manager->get_active_alerts().size(), 1u);
  EXPECT_EQ(manager->get_active_alerts()[0]["key"], first_key);

  // The first alarm clears while another remains: a further alert.
  sw.alarms.erase(sw.alarms.begin());
  // Power Supply now comes first, so it gives a new key and a second alert. The Temperature key is
  // not recovered while any alarm remains.
  manager->check(sw);
  // The second check with the same alarms adds nothing.
  manager->check(sw);
  EXPECT_EQ(f.smtp.wait_for_messages(2).size(), 2u);
  ASSERT_EQ(manager->get_active_alerts().size(), 2u);

  // All clear: one recovery per key, in state order.
  sw.alarms.clear();
  // Clearing every alarm sends one recovery for each of the two active keys.
  manager->check(sw);
  mails = f.smtp.wait_for_messages(4);
  ASSERT_EQ(mails.size(), 4u);
  for (int i : {2, 3}) {
    EXPECT_EQ(mails[i].subject, "[Quelmo] Environmental Alarm Cleared" + DASH + "sw1");
    EXPECT_EQ(text_of(mails[i]), "All environmental alarms cleared on sw1 (127.0.9.1)");
    EXPECT_NE(
        html_of(mails[i]).find(row("Status", "<span class=\"badge badge-green\">CLEARED</span>") +
                               "\n    " + row("Cleared", local_time_text(f.clock.now()))),
        std::string::npos);
  }
  EXPECT_NE(f.alert_log().find("[RECOVERY]"), std::string::npos);
  EXPECT_TRUE(manager->get_active_alerts().empty());
  // Only the bookkeeping entry remains in the state afterwards.
  EXPECT_EQ(f.state_keys(), std::vector<std::string>{IP + ":interfaces_down"});
}

// The switch raises four alerts at once: interface down, syslog at severity 2, CPU 99 and the
// alarm.
TEST(AlertManager, EverythingFromASwitchIsEscapedInHtml) {
  Fixture f;
  auto manager = f.make_manager();
  SwitchData sw;
  sw.ip = IP;
  sw.hostname = "<script>h</script>";
  sw.location = "\"loc\" & <i>";
  sw.poll_status = "ok";
  sw.cpu_5min = 99;
  sw.interfaces = {iface(1, "<b>Gi1</b>", "up", "down")};
  sw.syslog_entries = {{1, "SYS", 2, "<u>Alert</u>", "<img src=x>", "t", 0}};
  sw.alarms = {{"<em>Temp</em>", "<svg>", "Critical", "Environmental", "t", true}};
  manager->check(sw);
  const auto mails = f.smtp.wait_for_messages(4);
  ASSERT_EQ(mails.size(), 4u);
  for (const auto& mail : mails) {
    const std::string html = html_of(mail);
    for (const char* raw : {"<script>", "<b>", "<i>", "<u>", "<img", "<em>", "<svg>", "\"loc\""})
      EXPECT_EQ(html.find(raw), std::string::npos) << raw << " in " << mail.subject;
    // The header line joins hostname, IP and location, each escaped for HTML, quotes and ampersand
    // included.
    EXPECT_NE(html.find("&lt;script&gt;h&lt;/script&gt; (127.0.9.1) \u00b7 &quot;loc&quot; "
                        "&amp; &lt;i&gt;"),
              std::string::npos);
  }
  // The plain text keeps the texts as they are.
  EXPECT_EQ(text_of(mails[0]).substr(0, 19), "Interface <b>Gi1</b");
}

TEST(AlertManager, DeviceTextsCannotStartLinesOrBlocksOfTheirOwn) {
  Fixture f;
  auto manager = f.make_manager();
  // A port description carrying a newline and a fake header must not start a block of its own in
  // the alert log.
  const std::string fake_iface = "Gi1/0/1\n[ALERT] fake";
  auto sw = healthy_switch();
  sw.hostname = "sw1\r\n[RECOVERY] forged";
  sw.location = "Lab\nSubject : forged";
  sw.interfaces[0].description = fake_iface;
  sw.interfaces[0].oper_status = "down";
  // The message embeds a divider and a fake header, which must not split the log into extra
  // blocks.
  sw.syslog_entries = {{1, "SYS", 3, "Error", "flap\n" + divider() + "\n[ALERT] fake", "t", 0}};
  // An escape sequence and a tab are control characters too.
  sw.alarms = {{"Temperature", "Fan\x1b[2J", "Critical\t", "Environmental", "t", true}};
  LogCapture logs;
  manager->check(sw);
  sw.interfaces[0].oper_status = "up";  // the raw description still finds its alert
  manager->check(sw);

  const std::string log = f.alert_log();
  std::vector<std::string> lines;
  // Splits the log at each newline. The log ends with a newline, so the loop stops once start
  // reaches the end.
  for (std::size_t start = 0, end; start < log.size(); start = end + 1) {
    end = log.find('\n', start);
    lines.push_back(log.substr(start, end - start));
  }
  int headers = 0, subjects = 0, dividers = 0;
  for (const auto& line : lines) {
    headers += line.rfind("[ALERT] ", 0) == 0 || line.rfind("[RECOVERY] ", 0) == 0;
    subjects += line.rfind("Subject : ", 0) == 0;
    dividers += line == divider();
    // No byte below 0x20 may remain, so CR, tab and ESC are all written escaped. UTF-8 bytes of
    // 0x80 and above pass the check.
    for (char c : line) EXPECT_GE(static_cast<unsigned char>(c), 0x20) << line;
  }
  // Three alerts (interface, syslog, alarm) and one recovery: four blocks.
  EXPECT_EQ(headers, 4);
  EXPECT_EQ(subjects, 4);
  // Each block has two divider lines, so four blocks give eight.
  EXPECT_EQ(dividers, 8);
  // CR and LF in the subject are written as backslash-r and backslash-n, so the forged header
  // stays inside the one Subject line.
  EXPECT_NE(log.find("Subject : Interface Down" + DASH +
                     "sw1\\r\\n[RECOVERY] forged / Gi1/0/1\\n[ALERT] fake\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[Error] flap\\n" + divider() + "\\n[ALERT] fake\n"), std::string::npos);
  // ESC is written as \x1b and the tab as \t, here in the severity too.
  EXPECT_NE(log.find("[Critical\\t] Temperature: Fan\\x1b[2J\n"), std::string::npos);
  EXPECT_NE(log.find("Location: Lab\\nSubject : forged\n"), std::string::npos);
  EXPECT_NE(log.find("Subject : Interface Recovered"), std::string::npos);
  // The state key is built from the port name, not its description.
  EXPECT_FALSE(f.state_file().contains(IP + ":if_down:" + fake_iface));

  // Lines in the application log are escaped in the same way.
  for (const auto& line : logs.lines())
    for (char c : line) EXPECT_GE(static_cast<unsigned char>(c), 0x20) << line;
  EXPECT_TRUE(logs.contains("ALERT: Interface Down" + DASH +
                            "sw1\\r\\n[RECOVERY] forged / Gi1/0/1\\n[ALERT] fake"));
  // The plain-text e-mail shows the escapes too; the HTML escapes for HTML.
  const auto mails = f.smtp.wait_for_messages(4);
  // Expects four mails: the interface, syslog and alarm alerts plus the interface recovery.
  ASSERT_EQ(mails.size(), 4u);
  // The plain-text body keeps the escapes, not the raw control characters.
  EXPECT_EQ(text_of(mails[0]).rfind("Interface Gi1/0/1\\n[ALERT] fake on sw1\\r\\n", 0), 0u)
      << text_of(mails[0]);
  // HTML escaping touches only HTML-special characters, so the raw newline stays in the HTML body.
  EXPECT_NE(html_of(mails[0]).find("Interface Down: Gi1/0/1\n[ALERT] fake</div>"),
            std::string::npos);
}

// Deleting the file before each step shows, by whether it reappears, whether that step saved.
TEST(AlertManager, StateIsWrittenOnlyWhenItChanges) {
  Fixture f;
  auto manager = f.make_manager();
  const auto state_path = f.dir.file("alert_state.json");
  auto down = healthy_switch();
  down.interfaces[0].oper_status = "down";
  auto hot = healthy_switch();
  hot.cpu_5min = 95;
  struct Step {
    const char* name;
    std::function<void()> run;
    bool writes;
  };
  // The first good poll writes because it creates the interfaces_down bookkeeping entry.
  // Acknowledging counts as a change and writes, while repeated readings do not.
  const Step steps[] = {
      {"first good poll", [&] { manager->check(healthy_switch()); }, true},
      {"the same poll", [&] { manager->check(healthy_switch()); }, false},
      {"interface down", [&] { manager->check(down); }, true},
      {"still down", [&] { manager->check(down); }, false},
      {"interface up", [&] { manager->check(healthy_switch()); }, true},
      {"high CPU", [&] { manager->check(hot); }, true},
      {"still high", [&] { manager->check(hot); }, false},
      {"acknowledged", [&] { manager->acknowledge(IP + ":high_cpu"); }, true},
      {"still high after the acknowledgement", [&] { manager->check(hot); }, false},
      {"CPU normal", [&] { manager->check(healthy_switch()); }, true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    std::filesystem::remove(state_path);
    step.run();
    EXPECT_EQ(std::filesystem::exists(state_path), step.writes);
  }
  // What was written last is the whole state.
  EXPECT_EQ(f.state_file().dump(), R"({"127.0.9.1:interfaces_down":{"interfaces":[]}})");
}

TEST(AlertManager, PlaceholderOrEmptyHostTracksEventsWithoutSending) {
  for (const bool empty_host : {false, true}) {
    SCOPED_TRACE(empty_host ? "empty host" : "placeholder host");
    // With either host value the manager records alerts but never opens an SMTP connection.
    Fixture f({}, /*placeholder_host=*/true);
    if (empty_host) f.set([](ordered_json& s) { s["smtp"]["host"] = ""; });
    auto manager = f.make_manager();
    auto sw = healthy_switch();
    sw.cpu_5min = 90;
    LogCapture logs;
    manager->check(sw);
    EXPECT_TRUE(logs.contains("ALERT: High CPU" + DASH + "sw1 (90%)"));
    EXPECT_NE(f.alert_log().find("[ALERT]"), std::string::npos);
    EXPECT_EQ(manager->get_active_alerts().size(), 1u);
    // Not even a skipped send is logged.
    EXPECT_FALSE(logs.contains("email"));
    EXPECT_TRUE(f.smtp.commands().empty());
  }
}

// While disabled, a check writes no state, no alert log and no log line, and contacts no server.
TEST(AlertManager, DisabledChangesNothingOnDisk) {
  Fixture f;
  f.set([](ordered_json& s) { s["enabled"] = false; });
  auto manager = f.make_manager();
  auto sw = healthy_switch();
  sw.cpu_5min = 99;
  sw.interfaces[0].oper_status = "down";
  LogCapture logs;
  manager->check(sw);
  EXPECT_FALSE(std::filesystem::exists(f.dir.file("alert_state.json")));
  EXPECT_FALSE(std::filesystem::exists(alert_log_path(f.dir)));
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_TRUE(manager->get_active_alerts().empty());
  EXPECT_TRUE(f.smtp.commands().empty());

  // Enabled again: the next check raises the events.
  f.set([](ordered_json& s) { s["enabled"] = true; });
  // After reload_config the same reading raises both events, the interface and the CPU.
  manager->reload_config();
  manager->check(sw);
  EXPECT_EQ(manager->get_active_alerts().size(), 2u);
}

TEST(AlertManager, DisabledTriggerKeepsItsAlertUntilReenabled) {
  Fixture f;
  auto manager = f.make_manager();
  auto sw = healthy_switch();
  sw.cpu_5min = 95;
  manager->check(sw);
  f.set([](ordered_json& s) { s["triggers"]["high_cpu"] = false; });
  manager->reload_config();
  sw.cpu_5min = 20;
  // With its trigger off, a CPU back to normal does not recover the alert; it stays active.
  manager->check(sw);
  EXPECT_EQ(manager->get_active_alerts().size(), 1u);
  f.set([](ordered_json& s) { s["triggers"]["high_cpu"] = true; });
  manager->reload_config();
  // Once the trigger is on again, the kept alert recovers as CPU Normal with the current 20%.
  manager->check(sw);
  EXPECT_TRUE(manager->get_active_alerts().empty());
  const auto mails = f.smtp.wait_for_messages(2);
  ASSERT_EQ(mails.size(), 2u);
  EXPECT_EQ(mails[1].subject, "[Quelmo] CPU Normal" + DASH + "sw1 (20%)");
}

TEST(AlertManager, StateSurvivesARestart) {
  Fixture f;
  auto sw = healthy_switch();
  sw.cpu_5min = 95;
  sw.interfaces[1].oper_status = "down";
  f.make_manager()->check(sw);
  EXPECT_EQ(f.smtp.wait_for_messages(2).size(), 2u);

  // A new manager loads the saved state, so the same reading raises nothing again.
  auto restarted = f.make_manager();
  restarted->check(sw);  // nothing repeats
  EXPECT_EQ(restarted->get_active_alerts().size(), 2u);
  restarted->check(healthy_switch());  // pending recoveries still go out
  // The pending recoveries come in state order: the interface first, then the CPU.
  const auto mails = f.smtp.wait_for_messages(4);
  ASSERT_EQ(mails.size(), 4u);
  EXPECT_EQ(mails[2].subject, "[Quelmo] Interface Recovered" + DASH + "sw1 / Gi1/0/2");
  EXPECT_EQ(mails[3].subject, "[Quelmo] CPU Normal" + DASH + "sw1 (12%)");
  EXPECT_TRUE(restarted->get_active_alerts().empty());
}

TEST(AlertManager, FailedStateSaveStillSendsAndReportsTheError) {
  Fixture f;
  auto manager = f.make_manager();
  // A folder in place of the state file makes the save fail.
  std::filesystem::create_directories(f.dir.file("alert_state.json"));  // cannot be replaced
  auto sw = healthy_switch();
  sw.cpu_5min = 95;
  // The save error reaches the caller, yet the mail is still sent and the alert is kept in memory.
  EXPECT_THROW(manager->check(sw), std::system_error);
  EXPECT_EQ(f.smtp.wait_for_messages(1).size(), 1u);
  EXPECT_EQ(manager->get_active_alerts().size(), 1u);
  // Once the file can be written, the next check saves the kept event.
  std::filesystem::remove(f.dir.file("alert_state.json"));
  // The kept change is saved by the next check, even though this reading brings nothing new and
  // sends no mail.
  manager->check(sw);
  EXPECT_TRUE(f.state_file().contains(IP + ":high_cpu"));
  EXPECT_EQ(f.smtp.messages().size(), 1u);
}

TEST(AlertManager, SendsAfterReleasingTheLockInTheOrderRaised) {
  // Delaying the server's DATA reply by two seconds keeps the first delivery pending long enough.
  Fixture f({.data_delay_seconds = 2});
  auto manager = f.make_manager();
  auto sw = healthy_switch();
  sw.interfaces[0].oper_status = "down";
  sw.cpu_5min = 95;
  std::thread poll([&] { manager->check(sw); });
  // Wait until the first message is under way at the (slow) server.
  for (int i = 0; i < 500 && !f.smtp.saw_command("RCPT"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(f.smtp.saw_command("RCPT"));
  // Readers get the alerts while the e-mail is still being delivered.
  EXPECT_EQ(manager->get_active_alerts().size(), 2u);
  EXPECT_TRUE(f.smtp.messages().empty());
  poll.join();
  const auto mails = f.smtp.wait_for_messages(2);
  ASSERT_EQ(mails.size(), 2u);
  // The mails arrive in the order raised: the interface first, then the CPU.
  EXPECT_EQ(mails[0].subject, "[Quelmo] Interface Down" + DASH + "sw1 / Gi1/0/1");
  EXPECT_EQ(mails[1].subject, "[Quelmo] High CPU" + DASH + "sw1 (95%)");
}

// Removing a switch closes its alerts without a mail: the inventory lost
// it, nothing recovered. Another switch's alerts (here one whose address
// begins the same way) stay.
TEST(AlertManager, ForgettingASwitchClosesItsAlertsQuietly) {
  Fixture f;
  auto manager = f.make_manager();
  auto sw = healthy_switch();
  sw.interfaces[0].oper_status = "down";
  sw.cpu_5min = 95;
  manager->check(sw);
  auto other = healthy_switch();
  other.ip = IP + "0";  // 127.0.9.10
  other.interfaces[1].oper_status = "down";
  manager->check(other);
  ASSERT_EQ(f.smtp.wait_for_messages(3).size(), 3u);
  // Three alerts: two from this switch and one from the other.
  ASSERT_EQ(manager->alert_counts().active, 3u);
  manager->acknowledge(IP + ":high_cpu");
  // Acknowledging lowers the unacknowledged count but not the active one.
  EXPECT_EQ(manager->alert_counts().unacknowledged, 2u);

  int changes = 0;
  manager->set_change_listener([&] { ++changes; });
  const std::size_t commands_before = f.smtp.commands().size();
  // One listener call for the whole removal. The other switch's keys, its bookkeeping entry
  // included, stay in file order.
  manager->forget_switches({IP});
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(f.state_keys(),
            (std::vector<std::string>{"127.0.9.10:if_down:Gi1/0/2", "127.0.9.10:interfaces_down"}));
  EXPECT_EQ(manager->alert_counts().active, 1u);
  EXPECT_EQ(manager->alert_counts().unacknowledged, 1u);
  const std::string log = f.alert_log();
  // The closing is logged as a recovery block, with the subject marked "(switch removed)".
  EXPECT_NE(log.find("[RECOVERY]"), std::string::npos) << log;
  EXPECT_NE(log.find("Subject : Interface Down" + DASH + "sw1 / Gi1/0/1 (switch removed)"),
            std::string::npos)
      << log;
  // No fourth message, not even a connection to the server.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(f.smtp.messages().size(), 3u);
  // The unchanged command count shows that no SMTP session was opened at all.
  EXPECT_EQ(f.smtp.commands().size(), commands_before);

  // A switch without entries changes nothing, not even the listener.
  manager->forget_switches({"127.0.9.99"});
  // An address with no entries causes no change and no listener call.
  EXPECT_EQ(changes, 1);
  // The poll that came back after the removal starts afresh.
  manager->check(sw);
  // This switch's state is gone, so the same reading raises both alerts again.
  EXPECT_EQ(f.smtp.wait_for_messages(5).size(), 5u);
}

TEST(AlertKey, SwitchKindAndDetailInWords) {
  struct Case {
    const char* key;
    const char* ip;
    const char* kind;
    const char* detail;
    const char* severity;
  };
  // The IP ends at the colon before a known kind, so IPv6 addresses with colons parse. An unknown
  // kind gives an empty IP, the kind "Alert" and the whole key as detail. The env_alarm detail
  // joins its name and description with ": ".
  const Case cases[] = {
      {"10.0.0.5:if_down:Gi1/0/3", "10.0.0.5", "Interface down", "Gi1/0/3", "Warning"},
      {"10.0.0.5:if_down:Po1:sub", "10.0.0.5", "Interface down", "Po1:sub", "Warning"},
      {"10.0.0.5:switch_down", "10.0.0.5", "Switch unreachable", "", "Critical"},
      {"10.0.0.5:syslog:3:%LINK-3-UPDOWN: x", "10.0.0.5", "Syslog error", "%LINK-3-UPDOWN: x",
       "Error"},
      {"10.0.0.5:high_cpu", "10.0.0.5", "High CPU", "", "Warning"},
      {"10.0.0.5:env_alarm:fan:Fan 2 failed", "10.0.0.5", "Environmental alarm",
       "fan: Fan 2 failed", "Critical"},
      {"fe80::1:2:if_down:Gi1/0/1", "fe80::1:2", "Interface down", "Gi1/0/1", "Warning"},
      {"::1:switch_down", "::1", "Switch unreachable", "", "Critical"},
      {"10.0.0.5:high_cpu_x", "", "Alert", "10.0.0.5:high_cpu_x", "Warning"},
      {"no colon", "", "Alert", "no colon", "Warning"},
  };
  for (const Case& c : cases) {
    const AlertKey key = parse_alert_key(c.key);
    EXPECT_EQ(key.ip, c.ip) << c.key;
    EXPECT_EQ(alert_kind_text(key.kind), c.kind) << c.key;
    EXPECT_EQ(alert_detail_text(key), c.detail) << c.key;
    EXPECT_EQ(alert_severity(c.key), c.severity) << c.key;
  }
  EXPECT_TRUE(alert_key_of_switch("::1:switch_down", "::1"));
  EXPECT_FALSE(alert_key_of_switch("::1:2:switch_down", "::1"));
  EXPECT_FALSE(alert_key_of_switch("127.0.9.10:high_cpu", "127.0.9.1"));
  EXPECT_FALSE(alert_key_of_switch("no colon", ""));
}

}  // namespace
}  // namespace quelmo
