// End to end: a simulated switch (snmpsimd on its own loopback address),
// polled by the real SwitchMonitor whose alert callback is the manager's
// check, with e-mails arriving at a real aiosmtpd server.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "alerting/alert_manager.h"
#include "common/json_file.h"
#include "poller/switch_monitor.h"
#include "support/sim_switch.h"
#include "support/smtp_server.h"
#include "support/test_app.h"

namespace quelmo {
namespace {

using nlohmann::ordered_json;
using test::LogCapture;
using test::SimSwitches;
using test::SmtpServer;
using test::TempDir;

// The em dash with a space on each side, placed between the alert kind and the switch name so that
// built subjects match the manager's byte for byte.
const std::string DASH = " \u2014 ";

// What the simulated switch reports.
struct Reading {
  bool gi2_down = false;  // Gi1/0/2 administratively up, operationally down
  // The default of 20 is the figure in the "CPU Normal — e2e-sw (20%)" subject that the restart
  // test expects after records({}).
  int cpu5 = 20;
  // Syslog history rows: (index, severity, message).
  std::vector<std::tuple<int, int, std::string>> syslog{};
  int temperature_state = 1;  // ENVMON state: 1 normal, 3 critical
};

// Builds the simulator's record text, one "OID|tag|value" line per object. Every line is fixed
// except the ones the Reading controls: Gi1/0/2's second status, the CPU figure, the temperature
// state and the syslog rows. The fixed system name "e2e-sw" is the name that appears in every
// expected subject.
std::string records(const Reading& r) {
  std::string text =
      "1.3.6.1.2.1.1.1.0|4|Cisco IOS Software, simulated\n"
      "1.3.6.1.2.1.1.3.0|67|123456\n"
      "1.3.6.1.2.1.1.5.0|4|e2e-sw\n"
      "1.3.6.1.2.1.1.6.0|4|Lab 4\n"
      "1.3.6.1.2.1.2.2.1.2.1|4|Gi1/0/1\n"
      "1.3.6.1.2.1.2.2.1.2.2|4|Gi1/0/2\n"
      "1.3.6.1.2.1.2.2.1.5.1|66|1000000000\n"
      "1.3.6.1.2.1.2.2.1.5.2|66|1000000000\n"
      "1.3.6.1.2.1.2.2.1.7.1|2|1\n"
      "1.3.6.1.2.1.2.2.1.7.2|2|1\n"
      "1.3.6.1.2.1.2.2.1.8.1|2|1\n"
      "1.3.6.1.2.1.2.2.1.8.2|2|" +
      std::string(r.gi2_down ? "2" : "1") +
      "\n"
      "1.3.6.1.4.1.9.2.1.57.0|2|15\n"
      "1.3.6.1.4.1.9.2.1.58.0|2|" +
      std::to_string(r.cpu5) +
      "\n"
      "1.3.6.1.4.1.9.9.13.1.3.1.6.1|2|" +
      std::to_string(r.temperature_state) + "\n";
  // Each syslog row becomes four records that share the row index as their last OID component, so
  // a row with no entries in r.syslog leaves the history table empty.
  for (const auto& [index, severity, message] : r.syslog) {
    const std::string i = std::to_string(index);
    text += "1.3.6.1.4.1.9.9.41.1.2.3.1.2." + i + "|4|SYS\n";
    text += "1.3.6.1.4.1.9.9.41.1.2.3.1.3." + i + "|2|" + std::to_string(severity) + "\n";
    text += "1.3.6.1.4.1.9.9.41.1.2.3.1.5." + i + "|4|" + message + "\n";
    // The row's time value is the index followed by "00", so row 7 reports 700.
    text += "1.3.6.1.4.1.9.9.41.1.2.3.1.6." + i + "|67|" + i + "00\n";
  }
  return text;
}

// Alert files in a temporary home, a manager on them, and a monitor whose
// alert callback is the manager's check.
struct Site {
  // The settings are written to disk before start() runs, because the manager reads them when it
  // is constructed. The optional change hook runs last, so it can override the loopback SMTP
  // settings as well as the defaults.
  explicit Site(const std::string& address, const SmtpServer& smtp,
                std::function<void(ordered_json&)> change = {})
      : dir{home.path(), home.path() / "backups"}, smtp(smtp), address(address) {
    auto settings = default_alert_config();
    settings["smtp"]["host"] = "127.0.0.1";
    settings["smtp"]["port"] = smtp.port();
    settings["email"]["to"] = {"ops@test.invalid"};
    if (change) change(settings);
    save_alert_config(dir, settings);
    start();
  }
  // A fresh manager and monitor on the same files, as after a restart.
  void start() {
    // The old monitor's callback dereferences manager through this, so the monitor is destroyed
    // before the manager it calls is replaced.
    monitor.reset();
    manager = std::make_unique<AlertManager>(dir, system_clock(),
                                             EmailTransport{.ca_file = smtp.ca_file()});
    monitor = std::make_unique<SwitchMonitor>(60, 2,
                                              [this](const SwitchData& sw) { manager->check(sw); });
    monitor->add_switch(address);
  }
  // Subjects are returned in the order the SMTP server received the mails, and the tests compare
  // this whole ordered list.
  std::vector<std::string> subjects() const {
    std::vector<std::string> list;
    for (const auto& mail : smtp.messages()) list.push_back(mail.subject);
    return list;
  }
  std::string alert_log() const {
    // Gives an empty string when no alert log exists, for example while alerting is disabled, so
    // callers can search and count without checking first.
    return std::filesystem::exists(alert_log_path(dir)) ? read_text_file(alert_log_path(dir)) : "";
  }

  TempDir home;
  DataDir dir;
  const SmtpServer& smtp;
  std::string address;
  std::unique_ptr<AlertManager> manager;
  std::unique_ptr<SwitchMonitor> monitor;
};

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  // The next search starts one character past the previous match, so overlapping matches are
  // counted: "aa" occurs twice in "aaa".
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(AlertsThroughTheMonitor, InterfaceDownAlertsOnceThenRecovers) {
  SmtpServer smtp;
  SimSwitches sims({{.address = "127.0.41.1", .records = records({.gi2_down = true})}});
  Site site("127.0.41.1", smtp);
  const std::string subject = "Interface Down" + DASH + "e2e-sw / Gi1/0/2";

  LogCapture logs;
  // The capture is started before the poll, so the alert's log line lands in it.
  site.monitor->poll_now();
  ASSERT_EQ(site.monitor->get_switch("127.0.41.1")->poll_status, "ok");
  EXPECT_TRUE(logs.contains("ALERT: " + subject));
  EXPECT_NE(site.alert_log().find("[ALERT] "), std::string::npos);
  EXPECT_NE(site.alert_log().find("Subject : " + subject + "\n"), std::string::npos);
  auto state = read_json_file(site.dir.file("alert_state.json"));
  ASSERT_TRUE(state.contains("127.0.41.1:if_down:Gi1/0/2"));
  EXPECT_EQ(state["127.0.41.1:if_down:Gi1/0/2"]["subject"], subject);
  // Besides one entry per alert, the state keeps a per-switch list of down interfaces under the
  // "interfaces_down" key.
  EXPECT_EQ(state["127.0.41.1:interfaces_down"].dump(), R"({"interfaces":["Gi1/0/2"]})");
  EXPECT_EQ(site.subjects(), std::vector<std::string>{"[Quelmo] " + subject});

  // The interface is still down in the second reading, so the alert already recorded in the state
  // must not produce a second mail or a second log entry.
  site.monitor->poll_now();  // still down: nothing new
  EXPECT_EQ(smtp.messages().size(), 1u);
  EXPECT_EQ(count(site.alert_log(), "[ALERT]"), 1u);

  // New records take effect only after the simulator is restarted. The same two steps are used
  // before every later poll.
  sims.set_records(0, records({.gi2_down = false}));
  sims.restart();
  site.monitor->poll_now();
  EXPECT_EQ(site.subjects(),
            (std::vector<std::string>{"[Quelmo] " + subject,
                                      "[Quelmo] Interface Recovered" + DASH + "e2e-sw / Gi1/0/2"}));
  state = read_json_file(site.dir.file("alert_state.json"));
  EXPECT_FALSE(state.contains("127.0.41.1:if_down:Gi1/0/2"));
  EXPECT_NE(site.alert_log().find("[RECOVERY] "), std::string::npos);
}

TEST(AlertsThroughTheMonitor, SyslogCpuAndEnvironmentalAlarms) {
  struct Step {
    const char* what;
    Reading reading;
    std::vector<std::string> new_subjects;  // e-mails this poll adds, in order
  };
  const std::tuple<int, int, std::string> fan_error{7, 4, "fan tray failed"};
  const std::tuple<int, int, std::string> psu_error{9, 4, "power supply <2> lost"};
  const std::tuple<int, int, std::string> warning{8, 5, "link flapping"};
  // Each step is one poll. Per the expected mails, 80 % CPU stays quiet while 81 % fires. Severity
  // 5 syslog rows never alert. A severity 4 message already alerted on is not mailed again, but a
  // new one is.
  const std::vector<Step> steps = {
      {"quiet at 80% CPU", {.cpu5 = 80, .syslog = {warning}}, {}},
      {"81% fires", {.cpu5 = 81}, {"High CPU" + DASH + "e2e-sw (81%)"}},
      {"back to 80% recovers", {.cpu5 = 80}, {"CPU Normal" + DASH + "e2e-sw (80%)"}},
      {"first error", {.syslog = {fan_error, warning}}, {"Syslog Error" + DASH + "e2e-sw"}},
      {"same error again", {.syslog = {fan_error, warning}}, {}},
      {"newer error", {.syslog = {psu_error, fan_error}}, {"Syslog Error" + DASH + "e2e-sw"}},
      {"temperature critical", {.temperature_state = 3}, {"Environmental Alarm" + DASH + "e2e-sw"}},
      {"still critical", {.temperature_state = 3}, {}},
      {"temperature normal",
       {.temperature_state = 1},
       {"Environmental Alarm Cleared" + DASH + "e2e-sw"}},
  };
  SmtpServer smtp;
  // The first step's reading is served from the start, which is why the loop restarts the
  // simulator only for steps after the first.
  SimSwitches sims({{.address = "127.0.41.2", .records = records(steps[0].reading)}});
  Site site("127.0.41.2", smtp);
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(steps[i].what);
    if (i > 0) {
      sims.set_records(0, records(steps[i].reading));
      sims.restart();
    }
    site.monitor->poll_now();
    ASSERT_EQ(site.monitor->get_switch("127.0.41.2")->poll_status, "ok");
    // The expected list grows with each step, so a mail sent one poll late or out of order fails
    // that step's comparison.
    for (const auto& subject : steps[i].new_subjects) expected.push_back("[Quelmo] " + subject);
    EXPECT_EQ(site.subjects(), expected);
  }
  // The newer error's HTML shows the switch's text escaped.
  const auto mails = smtp.messages();
  // The six mails are High CPU, CPU Normal, two Syslog Error mails and the two environmental ones.
  // Index 3 is therefore the syslog mail for the power supply.
  ASSERT_EQ(mails.size(), 6u);
  // Part 1 is the HTML part. at() makes a missing part fail the test rather than read out of
  // range.
  const std::string html = mails[3].parts.at(1).text;
  EXPECT_NE(html.find("power supply &lt;2&gt; lost"), std::string::npos);
  EXPECT_EQ(html.find("<2>"), std::string::npos);
  // Syslog alerts stay; everything else has recovered.
  const auto active = site.manager->get_active_alerts();
  ASSERT_EQ(active.size(), 2u);
  // Syslog alert keys are made of the address, "syslog", the severity and the raw message. The key
  // keeps "<2>" unescaped even though the HTML escapes it.
  EXPECT_EQ(active[0]["key"], "127.0.41.2:syslog:4:fan tray failed");
  EXPECT_EQ(active[1]["key"], "127.0.41.2:syslog:4:power supply <2> lost");
}

TEST(AlertsThroughTheMonitor, StateSurvivesARestartOfTheProcess) {
  SmtpServer smtp;
  // This reading raises two alerts: Gi1/0/2 down and CPU at 95 %.
  SimSwitches sims({{.address = "127.0.41.3", .records = records({.gi2_down = true, .cpu5 = 95})}});
  Site site("127.0.41.3", smtp);
  site.monitor->poll_now();
  EXPECT_EQ(smtp.messages().size(), 2u);

  // Same files, new objects: the state reloaded from disk must stop both alerts being mailed
  // again.
  site.start();  // a new manager and monitor on the same files
  site.monitor->poll_now();
  EXPECT_EQ(smtp.messages().size(), 2u);

  // records({}) uses the defaults, so every interface is up and CPU is 20 %, and both alerts
  // recover.
  sims.set_records(0, records({}));
  sims.restart();
  site.monitor->poll_now();
  const auto subjects = site.subjects();
  ASSERT_EQ(subjects.size(), 4u);
  EXPECT_EQ(subjects[2], "[Quelmo] Interface Recovered" + DASH + "e2e-sw / Gi1/0/2");
  EXPECT_EQ(subjects[3], "[Quelmo] CPU Normal" + DASH + "e2e-sw (20%)");
  EXPECT_TRUE(site.manager->get_active_alerts().empty());
}

TEST(AlertsThroughTheMonitor, DisabledChangesNothingOnDisk) {
  SmtpServer smtp;
  SimSwitches sims({{.address = "127.0.41.4", .records = records({.gi2_down = true, .cpu5 = 95})}});
  Site site("127.0.41.4", smtp, [](ordered_json& s) { s["enabled"] = false; });
  // Counts the entries in the temporary home before polling, so any file created by a disabled
  // check shows up as a difference.
  const auto files_before = std::distance(std::filesystem::directory_iterator(site.home.path()),
                                          std::filesystem::directory_iterator());
  site.monitor->poll_now();
  ASSERT_EQ(site.monitor->get_switch("127.0.41.4")->poll_status, "ok");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(site.home.path()),
                          std::filesystem::directory_iterator()),
            files_before);
  EXPECT_FALSE(std::filesystem::exists(site.dir.file("alert_state.json")));
  EXPECT_FALSE(std::filesystem::exists(alert_log_path(site.dir)));
  // Not even one SMTP command arrives, so a disabled check never opens a connection.
  EXPECT_TRUE(smtp.commands().empty());
}

}  // namespace
}  // namespace quelmo
