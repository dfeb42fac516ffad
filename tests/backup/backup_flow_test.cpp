// Backup now and restore over HTTP against a whole App, an sshd running the
// IOS emulator and the App's own TFTP server; for the addresses a switch
// may send from, snmpsimd playing its IP-MIB.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "common/json_file.h"
#include "poller/switch_addresses.h"
#include "sim_switch.h"
#include "ssh_server.h"
#include "test_app.h"

namespace quelmo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// login() sends this password padded with spaces, and backups made with that login are expected to
// succeed.
const std::string PASSWORD = "Login-Pa55";
// The config is well over 100 bytes, unlike the tiny config in the failure test, which is refused
// as a file not received.
const std::string CONFIG = "!\nhostname sw11\n" + std::string(300, '!') + "\nend\n";

class BackupFlowTest : public test::LoggedInAppTest {
 protected:
  BackupFlowTest() : LoggedInAppTest([](AppOptions& options) { options.ssh_time_scale = 0.2; }) {
    // The shared folder is opened to all users, so the emulator processes can read their configs
    // and write the "loaded" file there.
    fs::permissions(shared.path(), fs::perms::all);
  }
  void SetUp() override {
    // Skipped unless SshServer::supported holds; the message says root and sshd are needed.
    if (!test::SshServer::supported()) GTEST_SKIP() << "needs root and sshd";
  }
  // Writes the config to shared/<address>.cfg and opens it to all. The emulator is then told the
  // App's own TFTP port, the config path and the "loaded" file, where a restored config lands for
  // the test to read.
  std::unique_ptr<test::SshServer> start_switch(const std::string& address,
                                                const std::string& config,
                                                std::vector<std::string> options = {}) {
    const fs::path file = shared.path() / (address + ".cfg");
    std::ofstream(file) << config;
    fs::permissions(file, fs::perms::all);
    options.insert(options.end(),
                   {"--tftp-port", std::to_string(server.app().tftp.port()), "--config",
                    file.string(), "--loaded", (shared.path() / "loaded").string()});
    return std::make_unique<test::SshServer>(address, PASSWORD, options);
  }
  nlohmann::json login(const std::string& enable = "") const {
    return {{"username", test::SshServer::USER},
            {"password", " " + PASSWORD + " "},
            {"enable_password", enable}};
  }

  test::TempDir shared;
};

TEST_F(BackupFlowTest, BackupThenRestoreTheLatest) {
  // Each copy takes two seconds: time for a second request to meet the first.
  const auto sw =
      start_switch("127.0.73.11", CONFIG, {"--enable-password", "En4ble", "--copy-seconds", "2"});
  // Even a good login gets 404 for a switch that is not monitored. A body without a password is
  // refused with the error checked below.
  EXPECT_EQ(browser.post_json("/api/switch/127.0.73.11/backup", login("En4ble")).status, 404)
      << "not monitored";
  ASSERT_EQ(browser.post_json("/api/switches", {{"ip", "127.0.73.11"}}).status, 200);
  EXPECT_EQ(browser.post_json("/api/switch/127.0.73.11/backup", {{"username", "x"}}).body,
            R"({"error":"Username and password required"})");

  // Two at once: the second is refused while the first runs.
  auto first = std::async(std::launch::async, [&] {
    test::Browser own(server.port());
    own.cookie = browser.cookie;
    return own.post_json("/api/switch/127.0.73.11/backup", login("En4ble"));
  });
  // Once the first is under way (however slow this machine is to start it).
  for (int i = 0; i < 500 && !server.app().backup_operations.running("127.0.73.11"); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(server.app().backup_operations.running("127.0.73.11"));
  // The first copy takes two seconds, so this second request meets it and gets 409.
  const auto second = browser.post_json("/api/switch/127.0.73.11/backup", login("En4ble"));
  EXPECT_EQ(second.status, 409);
  const auto answer = first.get();
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto made = answer.json();
  EXPECT_EQ(made["success"], true);
  // size is CONFIG's byte count. The file name is the address with underscores plus "_running_".
  // The output shown to the user must not contain the enable password.
  EXPECT_EQ(made["size"], CONFIG.size());
  EXPECT_TRUE(made["filename"].get<std::string>().starts_with("127_0_73_11_running_"));
  EXPECT_EQ(made["output"].get<std::string>().find("En4ble"), std::string::npos);
  EXPECT_EQ(
      read_text_file(home.path() / "Quelmo" / "backups" / made["filename"].get<std::string>()),
      CONFIG);

  const auto status = browser.get("/api/switch/127.0.73.11/backup_status").json();
  EXPECT_EQ(status["backups"].size(), 1u);
  EXPECT_EQ(status["tftp_server"], "127.0.0.1");
  EXPECT_EQ(status["ssh_available"], true);

  // Restore: bad names first, then the latest backup.
  const auto missing =
      browser.post_json("/api/switch/127.0.73.11/restore",
                        {{"username", "u"}, {"password", "p"}, {"filename", "../x.cfg"}});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"error":"Backup file not found: x.cfg"})");
  EXPECT_EQ(browser.post_json("/api/switch/127.0.73.99/restore", login()).body,
            R"({"error":"Switch not found"})");
  // With no filename the latest backup is restored. The emulator writes what it loaded to
  // "loaded", which must equal CONFIG.
  const auto restored = browser.post_json("/api/switch/127.0.73.11/restore", login("En4ble"));
  ASSERT_EQ(restored.status, 200);
  EXPECT_EQ(restored.json()["success"], true) << restored.body;
  EXPECT_EQ(restored.json()["error"], nullptr);
  EXPECT_TRUE(restored.json()["hint"].get<std::string>().starts_with("Command sent: copy tftp://"));
  EXPECT_EQ(read_text_file(shared.path() / "loaded"), CONFIG);

  // Forgetting the pinned key is for administrators.
  EXPECT_EQ(browser.del("/api/ssh_known_hosts/127.0.73.11").body,
            R"({"forgotten":true,"ok":true})");
}

TEST_F(BackupFlowTest, FailedBackupsLeaveNoFileAndPointAtTftpOnlyWhenTheCopyWasTried) {
  // The tiny config gives 500 "TFTP file not received", with a hint naming the App's TFTP address
  // and port. The short file is removed, so the switch's backup list is empty.
  const auto sw = start_switch("127.0.73.12", "hostname tiny\nend\n");  // under 100 bytes
  ASSERT_EQ(browser.post_json("/api/switches", {{"ip", "127.0.73.12"}}).status, 200);
  const auto tiny = browser.post_json("/api/switch/127.0.73.12/backup", login());
  EXPECT_EQ(tiny.status, 500);
  EXPECT_EQ(tiny.json()["error"], "TFTP file not received");
  EXPECT_TRUE(
      tiny.json()["hint"].get<std::string>().starts_with("Ensure switch can reach 127.0.0.1:"));
  EXPECT_EQ(browser.get("/api/switch/127.0.73.12/backups").body, "[]")
      << "the short file was removed";

  // When SSH itself fails the switch never tried a transfer: the error
  // names SSH and no hint sends the user looking at TFTP. Nothing listens
  // on 127.0.73.15.
  ASSERT_EQ(browser.post_json("/api/switches", {{"ip", "127.0.73.15"}}).status, 200);
  const auto backup_with = [&](const std::string& ip, const std::string& password) {
    return browser.post_json("/api/switch/" + ip + "/backup",
                             {{"username", test::SshServer::USER}, {"password", password}});
  };
  // Each attempt is a lambda, so change_host_key runs only when the third case is reached. The
  // order matters: the key was pinned by the tiny backup's session. If it were changed earlier,
  // the wrong-password case would fail on the host key instead of the login.
  struct Failure {
    const char* what;
    std::function<test::Answer()> attempt;
    std::string error;
  };
  const std::vector<Failure> failures{
      {"wrong password", [&] { return backup_with("127.0.73.12", "Wrong-1"); },
       "SSH login to 127.0.73.12 as iosuser was refused"},
      {"no SSH server", [&] { return backup_with("127.0.73.15", PASSWORD); },
       "SSH connection to 127.0.73.15 failed"},
      {"changed host key",
       [&] {
         sw->change_host_key();
         return backup_with("127.0.73.12", PASSWORD);
       },
       "The SSH host key of 127.0.73.12 has changed"},
  };
  for (const auto& failure : failures) {
    const auto answer = failure.attempt();
    EXPECT_EQ(answer.status, 500) << failure.what;
    const auto body = answer.json();
    // Only the prefix is checked, since the message may go on after it. No hint may point at TFTP,
    // and output must be empty.
    EXPECT_TRUE(body["error"].get<std::string>().starts_with(failure.error))
        << failure.what << ": " << body["error"];
    EXPECT_EQ(body["hint"], nullptr) << failure.what;
    EXPECT_EQ(body["output"], "") << failure.what;
  }
  EXPECT_EQ(browser.get("/api/switch/127.0.73.12/backups").body, "[]");

  // A restore that cannot log in names no command it never sent.
  EXPECT_TRUE(browser.del("/api/ssh_known_hosts/127.0.73.12").json()["forgotten"]);
  // The backup is written straight into the backups folder so the restore has a file to load.
  const fs::path stored =
      home.path() / "Quelmo" / "backups" / "127_0_73_12_running_20260101_120000.cfg";
  std::ofstream(stored) << CONFIG;
  const auto restore =
      browser.post_json("/api/switch/127.0.73.12/restore",
                        {{"username", test::SshServer::USER}, {"password", "Wrong-1"}});
  // The refused restore still answers 200, with success false, the login error and no hint,
  // because no copy command was sent.
  ASSERT_EQ(restore.status, 200);
  const auto restored = restore.json();
  EXPECT_EQ(restored["success"], false);
  EXPECT_EQ(restored["error"], "SSH login to 127.0.73.12 as iosuser was refused");
  EXPECT_EQ(restored["hint"], nullptr);
}

TEST_F(BackupFlowTest, DailyRunBacksUpSwitchesWithAStoredLogin) {
  const auto sw = start_switch("127.0.73.13", CONFIG);
  ASSERT_EQ(browser.post_json("/api/switches", {{"ip", "127.0.73.13"}}).status, 200);
  ASSERT_EQ(browser.post_json("/api/switches", {{"ip", "127.0.73.14"}}).status, 200);
  ASSERT_EQ(browser
                .post_json("/api/switch/127.0.73.13/ssh_creds",
                           {{"username", test::SshServer::USER}, {"password", PASSWORD}})
                .status,
            200);
  test::LogCapture log;
  // run_once returns one line per monitored switch. A switch with a stored login gets its address,
  // a part in parentheses and "OK —" with the scheduled file name. A switch without a login is
  // skipped. The log must not contain the password.
  const auto lines = server.app().backup_scheduler.run_once();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("127.0.73.13 (")) << lines[0];
  EXPECT_NE(lines[0].find("): OK — 127_0_73_13_scheduled_"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1], "127.0.73.14: skipped (no SSH creds stored)");
  EXPECT_TRUE(log.contains("Scheduled backup complete:"));
  EXPECT_FALSE(log.contains(PASSWORD));
  const auto schedule = browser.get("/api/backup_schedule").json();
  EXPECT_NE(schedule[0]["last_backup"], "Never");
}

// Configuration changes in a row make one backup once they have been quiet
// for the period, recorded on the timeline with the change that caused it;
// a switch without a stored login is not scheduled.
TEST_F(BackupFlowTest, ChangesInARowMakeOneBackupAfterTheQuietPeriod) {
  const auto sw = start_switch("127.0.73.15", CONFIG);
  ASSERT_EQ(browser.post_json("/api/switches", {{"ip", "127.0.73.15"}}).status, 200);
  ASSERT_EQ(browser.post_json("/api/switches", {{"ip", "127.0.73.16"}}).status, 200);
  ASSERT_EQ(browser
                .post_json("/api/switch/127.0.73.15/ssh_creds",
                           {{"username", test::SshServer::USER}, {"password", PASSWORD}})
                .status,
            200);
  // The third argument is the quiet period. config_changed returns false for the switch without a
  // stored login. The second change, 300 ms into the first's 600 ms wait, joins the same pending
  // backup, so only one is pending.
  ChangeBackups& changes = server.app().change_backups;
  EXPECT_FALSE(changes.config_changed("127.0.73.16", "no login", 100ms));
  EXPECT_TRUE(changes.config_changed("127.0.73.15", "first change", 600ms));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(changes.config_changed("127.0.73.15", "%SYS-5-CONFIG_I: by admin", 600ms));
  EXPECT_EQ(changes.pending(), 1u);

  auto& store = server.app().event_store;
  nlohmann::json backups = nlohmann::json::array();
  // Polls for up to 200 × 100 ms = 20 seconds. The event store is flushed each time so recorded
  // events reach the history route.
  for (int i = 0; i < 200 && backups.empty(); ++i) {
    std::this_thread::sleep_for(100ms);
    store.flush();
    backups = browser.get("/api/events/history?kind=backup").json()["events"];
  }
  ASSERT_EQ(backups.size(), 1u) << backups.dump();
  EXPECT_EQ(backups[0]["switch"], "127.0.73.15");
  EXPECT_EQ(backups[0]["data"]["ok"], true) << backups[0].dump();
  EXPECT_EQ(backups[0]["data"]["label"], "change");
  // The cause is the latest change's text, with the number of earlier changes folded in.
  EXPECT_EQ(backups[0]["data"]["cause"], "%SYS-5-CONFIG_I: by admin (and 1 earlier changes)");
  const std::string file = backups[0]["data"]["filename"];
  EXPECT_TRUE(file.starts_with("127_0_73_15_change_")) << file;
  EXPECT_TRUE(fs::exists(server.app().backups.folder() / file));
  // Waits longer than the 600 ms period, then checks that there is still one backup event, so the
  // joined changes did not make a second backup.
  std::this_thread::sleep_for(800ms);
  store.flush();
  EXPECT_EQ(browser.get("/api/events/history?kind=backup").json()["events"].size(), 1u);
}

TEST_F(BackupFlowTest, SwitchesMaySendFromTheAddressesTheyReport) {
  // 127.0.123.1 lists 127.0.123.5 in ipAddrTable, 127.0.123.2 lists
  // 127.0.123.6 in ipAddressTable only (beside an IPv6 address), and
  // 127.0.123.3 reports nothing of 127.0.123.7, from which it sends.
  const test::SimSwitches sims(
      {{.address = "127.0.123.1",
        .records = "1.3.6.1.2.1.4.20.1.1.127.0.123.1|64|127.0.123.1\n"
                   "1.3.6.1.2.1.4.20.1.1.127.0.123.5|64|127.0.123.5\n"},
       {.address = "127.0.123.2",
        .records = "1.3.6.1.2.1.4.34.1.3.1.4.127.0.123.6|2|7\n"
                   "1.3.6.1.2.1.4.34.1.3.2.16.254.128.0.0.0.0.0.0.0.0.0.0.0.0.0.1|2|7\n"},
       {.address = "127.0.123.3", .records = "1.3.6.1.2.1.1.5.0|4|sw3\n"}});
  // The addresses read from the switch must be the IPv4 ones it reports: from one table for the
  // first switch, and from the other table for the second. The IPv6 entry is left out, and for the
  // second switch its own address is not added.
  EXPECT_EQ(read_switch_addresses("127.0.123.1", SnmpCredentials::v2c("public"), 1),
            (std::vector<std::string>{"127.0.123.1", "127.0.123.5"}));
  EXPECT_EQ(read_switch_addresses("127.0.123.2", SnmpCredentials::v2c("public"), 1),
            std::vector<std::string>{"127.0.123.6"});

  // Each emulator sends its TFTP transfer from the given source address. The first two use a
  // reported address and succeed. The third uses an unreported one and fails with 500, leaving no
  // backup file.
  for (const auto& [ip, source, served] : {std::tuple{"127.0.123.1", "127.0.123.5", true},
                                           std::tuple{"127.0.123.2", "127.0.123.6", true},
                                           std::tuple{"127.0.123.3", "127.0.123.7", false}}) {
    const auto sw = start_switch(ip, CONFIG, {"--source-address", source});
    ASSERT_EQ(browser.post_json("/api/switches", {{"ip", ip}}).status, 200);
    const auto backup = browser.post_json(std::string("/api/switch/") + ip + "/backup", login());
    EXPECT_EQ(backup.status, served ? 200 : 500) << ip << " " << backup.body;
    EXPECT_EQ(backup.json()["success"], served) << ip;
    EXPECT_EQ(browser.get(std::string("/api/switch/") + ip + "/backups").json().size(),
              served ? 1u : 0u)
        << ip;
    if (!served) continue;
    // Removing "loaded" makes sure the check below reads only what this restore wrote.
    fs::remove(shared.path() / "loaded");
    const auto restore = browser.post_json(std::string("/api/switch/") + ip + "/restore", login());
    EXPECT_EQ(restore.json()["success"], true) << ip << " " << restore.body;
    EXPECT_EQ(read_text_file(shared.path() / "loaded"), CONFIG) << ip;
  }
}

}  // namespace
}  // namespace quelmo
