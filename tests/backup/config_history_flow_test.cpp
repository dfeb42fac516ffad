// The configuration history through a whole App: backups made by the IOS
// emulator over SSH and TFTP become versions (or only move "last checked"),
// a change is announced by e-mail with its secrets masked and on the
// timeline, and the routes give the versions, texts, diffs, changes, a
// restore of an old version and the bundle that git clones.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "alerting/alert_files.h"
#include "common/json_file.h"
#include "common/process_runner.h"
#include "core/data_dir.h"
#include "smtp_server.h"
#include "ssh_server.h"
#include "test_app.h"

namespace quelmo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The address the IOS emulator serves and the password for its SSH login.
const std::string SWITCH = "127.0.77.1";
const std::string PASSWORD = "Login-Pa55";
// The first line after "!" is a noise line, and the community string is a secret that must be
// masked. A line of 200 "!" characters precedes "end".
const std::string FIRST =
    "!\n! Last configuration change at 10:00:01 UTC Mon Dec 14 2026 by admin\n!\n"
    "hostname sw77\n!\nsnmp-server community Old-Secret RO\n"
    "interface GigabitEthernet1/0/1\n description uplink\n!\n" +
    std::string(200, '!') + "\nend\n";

class ConfigHistoryFlowTest : public ::testing::Test {
 protected:
  // The alert settings, with SMTP pointing at the local test server, are saved before the App is
  // built. The shared folder is opened to all users for the emulator's files. poll_interval 3600
  // keeps the monitor from polling during the test. The emulator gets the App's TFTP port, the
  // file it serves as its configuration, and the path where it writes a configuration loaded into
  // it.
  void SetUp() override {
    if (!test::SshServer::supported()) GTEST_SKIP() << "needs root and sshd";
    fs::permissions(shared.path(), fs::perms::all);
    create_data_dir(home.path());
    const DataDir dir{home.path() / "Quelmo", home.path() / "Quelmo" / "backups"};
    auto settings = default_alert_config();
    settings["smtp"]["host"] = "127.0.0.1";
    settings["smtp"]["port"] = smtp.port();
    settings["email"]["to"] = {"noc@test.invalid"};
    save_alert_config(dir, settings);
    AppOptions options = test::quick_options(home.path());
    options.email_transport.ca_file = smtp.ca_file();
    options.poll_interval = 3600;
    options.ssh_time_scale = 0.2;
    server = std::make_unique<test::TestApp>(options);
    browser = std::make_unique<test::Browser>(server->port());
    ASSERT_TRUE(browser->login("admin", server->admin_password()));
    config_file = shared.path() / "running.cfg";
    write_config(FIRST);
    sw = std::make_unique<test::SshServer>(
        SWITCH, PASSWORD,
        std::vector<std::string>{"--tftp-port", std::to_string(server->app().tftp.port()),
                                 "--config", config_file.string(), "--loaded",
                                 (shared.path() / "loaded").string()});
    ASSERT_EQ(browser->post_json("/api/switches", {{"ip", SWITCH}}).status, 200);
  }
  // The file is truncated and rewritten, and opened to all users so the emulator can read each new
  // text.
  void write_config(const std::string& text) {
    std::ofstream(config_file, std::ios::binary | std::ios::trunc) << text;
    fs::permissions(config_file, fs::perms::all);
  }
  // Asks the App to back up the switch with the emulator's login. On a status other than 200 the
  // failure is recorded and a JSON null is returned.
  nlohmann::json backup() {
    const auto answer =
        browser->post_json("/api/switch/" + SWITCH + "/backup",
                           {{"username", test::SshServer::USER}, {"password", PASSWORD}});
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.status == 200 ? answer.json() : nlohmann::json();
  }
  nlohmann::json versions() {
    return browser->get("/api/switch/" + SWITCH + "/versions").json()["versions"];
  }

  test::TempDir home;
  test::TempDir shared;
  test::SmtpServer smtp;
  std::unique_ptr<test::TestApp> server;
  std::unique_ptr<test::Browser> browser;
  fs::path config_file;
  std::unique_ptr<test::SshServer> sw;
};

TEST_F(ConfigHistoryFlowTest, BackupsBecomeVersionsAndAChangeIsAnnounced) {
  // The first backup of a switch is always a change. Its trigger is the name of the logged-in
  // user.
  const auto first = backup();
  EXPECT_EQ(first["changed"], true);
  ASSERT_EQ(versions().size(), 1u);
  EXPECT_EQ(versions()[0]["trigger"], "admin");

  // Only the time stamp line moved: no version, "last checked" only.
  std::string noisy = FIRST;
  // Only the time in the "Last configuration change" noise line moves; 8 is the length of
  // "10:00:01".
  noisy.replace(noisy.find("10:00:01"), 8, "23:59:59");
  write_config(noisy);
  const auto same = backup();
  EXPECT_EQ(same["changed"], false);
  // No new version: the answer names the existing one, and only last_checked is set.
  EXPECT_EQ(same["version"], first["version"]);
  EXPECT_EQ(versions().size(), 1u);
  EXPECT_FALSE(
      browser->get("/api/switch/" + SWITCH + "/versions").json()["last_checked"].is_null());

  std::string changed = FIRST;
  // Two real lines change, the community and the description, hence 2 added and 2 removed below.
  changed.replace(changed.find("Old-Secret"), 10, "New-Secret");
  changed.replace(changed.find(" description uplink"), 19, " description core link");
  write_config(changed);
  const auto second = backup();
  EXPECT_EQ(second["changed"], true);
  const auto list = versions();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], second["version"]);
  EXPECT_EQ(list[0]["previous"], first["version"]);
  EXPECT_EQ(list[0]["added"], 2);
  EXPECT_EQ(list[0]["removed"], 2);

  // Read through SSH instead of TFTP: the same text, so no new version.
  ASSERT_EQ(
      browser->post_json("/api/switch/" + SWITCH + "/backup_method", {{"method", "ssh"}}).body,
      R"({"effective":"ssh","method":"ssh"})");
  // After the switch to ssh, the text read over SSH equals the last TFTP text, so no version is
  // made.
  const auto captured = backup();
  EXPECT_EQ(captured["changed"], false) << captured;
  EXPECT_EQ(captured["version"], second["version"]);
  // The stored backup file holds the text exactly as served, line ends included.
  EXPECT_EQ(
      read_text_file(home.path() / "Quelmo" / "backups" / captured["filename"].get<std::string>()),
      changed);
  EXPECT_EQ(
      browser->post_json("/api/switch/" + SWITCH + "/backup_method", {{"method", "scp"}}).status,
      400);

  // One e-mail, for the change only (the first version is none), secrets masked.
  const auto mails = smtp.wait_for_messages(1, 10s);
  // The first version sends no mail, so only the second backup's change is mailed.
  ASSERT_EQ(mails.size(), 1u);
  // The pause lets a second mail arrive if one were sent, so the count of one is meaningful.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(smtp.messages().size(), 1u);
  std::string body;
  for (const auto& part : mails[0].parts) body += part.text;
  // Not polled: the monitor knows no host name yet.
  EXPECT_EQ(mails[0].subject, "[Quelmo] Configuration changed - Unknown (" + SWITCH + ")");
  // The diff line shows the new description with a leading "+".
  EXPECT_NE(body.find("+ description core link"), std::string::npos) << body;
  EXPECT_NE(body.find("snmp-server community <removed> RO"), std::string::npos);
  // No "Secret" appears anywhere, so both the old and the new community are masked.
  EXPECT_EQ(body.find("Secret"), std::string::npos) << "a community in the mail";
  EXPECT_EQ(body.find("Last configuration change"), std::string::npos) << "noise in the diff";

  // Texts and diffs: masked, as stored for an administrator asking for it.
  const std::string base = "/api/switch/" + SWITCH + "/versions/";
  // By default the version text is masked; "?raw=1" gives an administrator the exact stored text.
  const auto text = browser->get(base + first["version"].get<std::string>());
  EXPECT_EQ(text.status, 200);
  EXPECT_EQ(text.body.find("Old-Secret"), std::string::npos);
  EXPECT_EQ(browser->get(base + first["version"].get<std::string>() + "?raw=1").body, FIRST);
  const auto diff = browser
                        ->get(base + "diff?from=" + first["version"].get<std::string>() +
                              "&to=" + second["version"].get<std::string>())
                        .json();
  EXPECT_EQ(diff["changed"], true);
  EXPECT_EQ(diff.dump().find("Secret"), std::string::npos);
  // Forty "a" characters look like a commit id but name no version, so the answer is 404.
  EXPECT_EQ(browser
                ->get(base + "diff?from=" + std::string(40, 'a') +
                      "&to=" + second["version"].get<std::string>())
                .status,
            404);

  // One row per switch for the last 24 hours. "from" is null because both versions fall inside the
  // period.
  const auto changes = browser->get("/api/changes?since=24h").json()["changes"];
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0]["switch"], SWITCH);
  EXPECT_EQ(changes[0]["from"], nullptr) << "the switch had no version before the period";
  EXPECT_EQ(changes[0]["to"], second["version"]);
  // A period the route cannot read is refused with 400.
  EXPECT_EQ(browser->get("/api/changes?since=yesterday").status, 400);

  // The timeline has both versions.
  const auto events =
      browser->get("/api/events/history?kind=config_version&switch=" + SWITCH).json()["events"];
  // The timeline lists both versions, newest first.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["data"]["id"], second["version"]);

  // An old version goes back into the switch over TFTP.
  const auto restored =
      browser->post_json(base + first["version"].get<std::string>() + "/restore",
                         {{"username", test::SshServer::USER}, {"password", PASSWORD}});
  // The old version is sent back over TFTP, and the emulator writes what it loaded to "loaded".
  // The count of 4 is the backups taken: first, the time-stamp-only one, second and the SSH one.
  ASSERT_EQ(restored.status, 200) << restored.body;
  EXPECT_EQ(restored.json()["success"], true) << restored.body;
  EXPECT_EQ(read_text_file(shared.path() / "loaded"), FIRST);
  EXPECT_EQ(browser->get("/api/switch/" + SWITCH + "/backups").json().size(), 4u)
      << "the restored version's file is not left among the backups";

  // The bundle is the whole history.
  const auto bundle = browser->get("/api/config_history/bundle");
  // The bundle comes from an administrator's request, is written to a file and then cloned by the
  // real git.
  ASSERT_EQ(bundle.status, 200);
  const fs::path file = shared.path() / "quelmo.bundle";
  std::ofstream(file, std::ios::binary) << bundle.body;
  const auto clone =
      run_process({"git", "clone", "-q", file.string(), (shared.path() / "c").string()},
                  {.timeout_seconds = 60});
  ASSERT_TRUE(clone.succeeded()) << clone.err;
  const auto log =
      run_process({"git", "-C", (shared.path() / "c").string(), "log", "--format=%an"});
  // One commit per version, newest first; the author is the trigger, "admin" for both.
  EXPECT_EQ(log.out, "admin\nadmin\n");
}

TEST_F(ConfigHistoryFlowTest, RolesAndSettings) {
  // One backup makes the single version whose id the checks below use.
  backup();
  const std::string id = versions()[0]["id"];
  // A second account with the role "user".
  ASSERT_EQ(browser
                ->post_json("/api/users",
                            {{"username", "op"}, {"password", "Operator-Pa55"}, {"role", "user"}})
                .status,
            200);
  test::Browser op(server->port());
  ASSERT_TRUE(op.login("op", "Operator-Pa55"));
  const std::string base = "/api/switch/" + SWITCH + "/versions/" + id;
  // The "user" role may read masked text but gets 403 for raw text, the bundle, a restore and the
  // settings.
  EXPECT_EQ(op.get(base).status, 200);
  EXPECT_EQ(op.get(base + "?raw=1").status, 403);
  EXPECT_EQ(op.get("/api/config_history/bundle").status, 403);
  EXPECT_EQ(op.post_json(base + "/restore", {{"username", "u"}, {"password", "p"}}).status, 403);
  EXPECT_EQ(op.post_json("/api/config_history/settings", {{"notify", false}}).status, 403);

  // A recipient that is not a mail address refuses the whole update with 400.
  EXPECT_EQ(browser->post_json("/api/config_history/settings", {{"recipients", {"not an address"}}})
                .status,
            400);
  const auto saved = browser->post_json("/api/config_history/settings",
                                        {{"notify", false}, {"recipients", {"cfg@test.invalid"}}});
  // The answer is the whole settings object, including the default backup method, which the
  // request did not change.
  EXPECT_EQ(saved.json(),
            nlohmann::json::parse(
                R"({"default_method":"tftp","notify":false,"recipients":["cfg@test.invalid"]})"));
  // A real change: the host name line differs and one "!" line is added.
  std::string changed = FIRST + "!\n";
  changed.replace(changed.find("hostname sw77"), 13, "hostname sw78");
  write_config(changed);
  // This time the daily run finds the change, with the stored login.
  ASSERT_EQ(browser
                ->post_json("/api/switch/" + SWITCH + "/ssh_creds",
                            {{"username", test::SshServer::USER}, {"password", PASSWORD}})
                .status,
            200);
  // One daily run, carried out now, backs the switch up with the stored login. The new version's
  // trigger is "Daily backup run".
  server->app().backup_scheduler.run_once();
  ASSERT_EQ(versions().size(), 2u);
  EXPECT_EQ(versions()[0]["trigger"], "Daily backup run");
  // The pause gives a mail time to arrive; none does, because notify is off.
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(smtp.messages().empty()) << "the change e-mail is turned off";
}

}  // namespace
}  // namespace quelmo
