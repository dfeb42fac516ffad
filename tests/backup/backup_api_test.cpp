// The backup comparison, the stored SSH logins, the daily run's time and
// their routes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <fstream>
#include <thread>

#include "backup/backup_schedule.h"
#include "backup/config_diff.h"
#include "backup/ssh_credentials.h"
#include "common/json_file.h"
#include "test_app.h"

namespace quelmo {
namespace {

namespace fs = std::filesystem;

// Flattens a diff's "lines" array into "type|text" strings, so a whole diff can be compared as one
// vector. For example, {"type":"add","text":"+x\n"} becomes "add|+x\n".
std::vector<std::string> texts(const nlohmann::json& diff) {
  std::vector<std::string> lines;
  for (const auto& line : diff["lines"])
    lines.push_back(line["type"].get<std::string>() + "|" + line["text"].get<std::string>());
  return lines;
}

TEST(ConfigDiff, UnifiedFormatWithClassedLines) {
  std::string old_text, new_text;
  for (int i = 1; i <= 20; ++i) {
    old_text += "line " + std::to_string(i) + "\n";
    if (i == 2) {
      new_text += "line two\n";
    } else if (i != 19) {
      new_text += "line " + std::to_string(i) + "\n";
    }
    if (i == 15) new_text += "added\n";
  }
  const auto diff = config_diff_json(old_text, new_text, "a.cfg", "b.cfg");
  EXPECT_EQ(texts(diff),
            (std::vector<std::string>{
                "ctx|--- a.cfg", "ctx|+++ b.cfg", "hunk|@@ -1,5 +1,5 @@", "ctx| line 1\n",
                "remove|-line 2\n", "add|+line two\n", "ctx| line 3\n", "ctx| line 4\n",
                "ctx| line 5\n", "hunk|@@ -13,8 +13,8 @@", "ctx| line 13\n", "ctx| line 14\n",
                "ctx| line 15\n", "add|+added\n", "ctx| line 16\n", "ctx| line 17\n",
                "ctx| line 18\n", "remove|-line 19\n", "ctx| line 20\n"}));
  EXPECT_EQ(diff["changed"], true);
  EXPECT_EQ(diff["from"], "a.cfg");
  EXPECT_EQ(diff["to"], "b.cfg");

  // unified_diff works on line vectors. An empty old side is written as "-0,0", and a one-line
  // range is written without a count, as "+1". The second call shows that a last line without a
  // newline is shown as it is, with no end-of-file marker.
  EXPECT_EQ(unified_diff({}, {"x\n"}, "a", "b"),
            (std::vector<std::string>{"--- a", "+++ b", "@@ -0,0 +1 @@", "+x\n"}));
  EXPECT_EQ(unified_diff({"x\n"}, {"y"}, "a", "b"),
            (std::vector<std::string>{"--- a", "+++ b", "@@ -1 +1 @@", "-x\n", "+y"}));

  // A CRLF text and its LF twin give no lines and changed false, so a carriage return before the
  // newline does not count as a change.
  const auto same = config_diff_json("hostname a\r\n", "hostname a\n", "a", "b");
  EXPECT_EQ(same["lines"], nlohmann::json::array());
  EXPECT_EQ(same["changed"], false);
}

TEST(ConfigDiff, BannerLinesAndBytesThatAreNotUtf8) {
  // A removed line that itself begins with "--" is a removed line.
  const auto banner =
      config_diff_json("hostname a\n-- lab switch --\nend\n", "hostname a\nend\n", "a", "b");
  // The banner line is typed by its place in the diff, not by its text. Its "-" prefix plus its
  // own "--" looks like a "---" file header, yet it is typed remove.
  EXPECT_EQ(texts(banner), (std::vector<std::string>{"ctx|--- a", "ctx|+++ b",
                                                     "hunk|@@ -1,3 +1,2 @@", "ctx| hostname a\n",
                                                     "remove|--- lab switch --\n", "ctx| end\n"}));
  EXPECT_EQ(banner["changed"], true);

  // The byte that is not valid UTF-8 comes back as the replacement character's three bytes, so
  // dumping the JSON does not throw. Index 3 is the first line after the two headers and the hunk
  // line.
  const auto latin1 = config_diff_json("banner caf\xE9\n", "banner cafe\n", "a", "b");
  EXPECT_EQ(latin1["lines"][3]["text"], "-banner caf\xEF\xBF\xBD\n");
  EXPECT_NO_THROW(latin1.dump());
}

// next_backup_run gives today's 19:00 while that is still ahead, and otherwise tomorrow's. Exactly
// 19:00:00 counts as already come. The rows cross month, year and leap-day boundaries.
TEST(BackupSchedule, NextRunIsTodayAt19UnlessThatHasCome) {
  // Builds a local time. tm_isdst -1 lets mktime decide whether daylight saving applies, so each
  // expected instant is a real 19:00 local time.
  const auto at = [](int year, int month, int day, int hour, int minute, int second) {
    std::tm local{};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    local.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&local));
  };
  EXPECT_EQ(next_backup_run(at(2026, 12, 14, 8, 0, 0)), at(2026, 12, 14, 19, 0, 0));
  EXPECT_EQ(next_backup_run(at(2026, 12, 14, 18, 59, 59)), at(2026, 12, 14, 19, 0, 0));
  EXPECT_EQ(next_backup_run(at(2026, 12, 14, 19, 0, 0)), at(2026, 12, 15, 19, 0, 0));
  EXPECT_EQ(next_backup_run(at(2026, 12, 14, 19, 0, 1)), at(2026, 12, 15, 19, 0, 0));
  EXPECT_EQ(next_backup_run(at(2026, 1, 31, 20, 0, 0)), at(2026, 2, 1, 19, 0, 0));
  EXPECT_EQ(next_backup_run(at(2026, 2, 28, 23, 59, 59)), at(2026, 3, 1, 19, 0, 0));
  EXPECT_EQ(next_backup_run(at(2028, 2, 28, 19, 30, 0)), at(2028, 2, 29, 19, 0, 0));
  EXPECT_EQ(next_backup_run(at(2026, 12, 31, 19, 0, 0)), at(2027, 1, 1, 19, 0, 0));
}

class BackupApiTest : public test::LoggedInAppTest {
 protected:
  fs::path data() { return home.path() / "Quelmo"; }
  // Writes a backup file and sets its access and modification times to 1'700'000'000 minus age
  // seconds, so a larger age means an older file. For example, age 5 gives 1'699'999'995, the time
  // the schedule test expects as last_backup. The backups folder must already exist; otherwise the
  // ofstream fails without throwing.
  void put_backup(const std::string& name, const std::string& bytes, int age) {
    const fs::path path = data() / "backups" / name;
    std::ofstream(path, std::ios::binary) << bytes;
    const utimbuf times{1'700'000'000 - age, 1'700'000'000 - age};
    ::utime(path.c_str(), &times);
  }
};

// Anonymous requests to each of these routes get 401.
TEST_F(BackupApiTest, StoredLoginsAreNeverAnswered) {
  test::Browser anonymous(server.port());
  EXPECT_EQ(anonymous.get("/api/switch/127.0.75.1/ssh_creds").status, 401);
  EXPECT_EQ(anonymous.post_json("/api/switch/127.0.75.1/ssh_creds", {{"username", "x"}}).status,
            401);
  EXPECT_EQ(anonymous.get("/api/backup_schedule").status, 401);
  EXPECT_EQ(anonymous.get("/api/switch/127.0.75.1/diff").status, 401);

  // The answer never carries the password or the enable password, only has_creds and the username.
  EXPECT_EQ(browser.get("/api/switch/127.0.75.1/ssh_creds").body,
            R"({"has_creds":false,"username":""})");
  const std::string password = "Sw1tch-Pa55";
  // The JSON body is sent as text/plain and is still accepted.
  EXPECT_EQ(
      browser
          .post_raw(
              "/api/switch/127.0.75.1/ssh_creds",
              nlohmann::json{{"username", " netops "}, {"password", password}, {"enable", "En4ble"}}
                  .dump(),
              "text/plain")
          .body,
      R"({"ok":true})");
  const auto answer = browser.get("/api/switch/127.0.75.1/ssh_creds");
  // The username keeps its surrounding spaces; it is not trimmed.
  EXPECT_EQ(answer.body, R"({"has_creds":true,"username":" netops "})");

  struct stat status {};
  // The login file must be readable and writable by its owner only (mode 0600), because it holds
  // the password and enable password in plain JSON, keyed by address.
  ASSERT_EQ(::stat((data() / SSH_CREDS_FILE).c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  const auto stored = read_json_file(data() / SSH_CREDS_FILE);
  EXPECT_EQ(stored["127.0.75.1"]["password"], password);
  EXPECT_EQ(stored["127.0.75.1"]["enable"], "En4ble");

  // Saves at the same moment all arrive. (Switches added here are polled:
  // loopback addresses only.)
  std::vector<std::thread> writers;
  // Eight saves arrive at once, each on its own connection with the same session cookie and each
  // for a different address. The file must end with nine entries, the first login plus eight, so
  // no save may overwrite another's addition.
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([this, i] {
      test::Browser own(server.port());
      own.cookie = browser.cookie;
      own.post_json("/api/switch/127.0.76." + std::to_string(i) + "/ssh_creds",
                    {{"username", "u"}});
    });
  }
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(read_json_file(data() / SSH_CREDS_FILE).size(), 9u);

  ASSERT_EQ(browser.post_json("/api/switches", {{"ip", "127.0.75.1"}}).status, 200);
  ASSERT_EQ(browser.post_json("/api/switches", {{"ip", "127.0.75.2"}}).status, 200);
  put_backup("127_0_75_1_running_20261214_150405.cfg", "hostname a\n", 5);
  const auto schedule = browser.get("/api/backup_schedule");
  // The raw body is searched, not the parsed JSON, so the password appears nowhere in the answer.
  EXPECT_EQ(schedule.body.find(password), std::string::npos);
  const auto rows = schedule.json();
  // The logins saved for 127.0.76.x add no rows: only the two monitored switches are listed.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["has_creds"], true);
  EXPECT_EQ(rows[0]["username"], " netops ");
  // last_backup comes from the file's modification time: age 5 gives 1'699'999'995, formatted by
  // local_time_text. The time in the file name is not used.
  EXPECT_EQ(rows[0]["last_backup"],
            local_time_text(std::chrono::system_clock::from_time_t(1'699'999'995)));
  // A switch with no login and no backup gets hostname "Unknown" and last_backup "Never".
  EXPECT_EQ(rows[1], (nlohmann::json{{"ip", "127.0.75.2"},
                                     {"hostname", "Unknown"},
                                     {"has_creds", false},
                                     {"username", ""},
                                     {"last_backup", "Never"}}));
}

// With no backups the route answers an error and an empty lines array. With one backup it answers
// an empty lines array.
TEST_F(BackupApiTest, DiffOfTheTwoLatestBackups) {
  EXPECT_EQ(browser.get("/api/switch/127.0.75.1/diff").body,
            R"({"error":"Need at least 2 backups to compare","lines":[]})");
  put_backup("127_0_75_1_scheduled_20261213_190000.cfg", "hostname a\r\n-- banner --\r\nend\r\n",
             100);
  EXPECT_EQ(browser.get("/api/switch/127.0.75.1/diff").json()["lines"], nlohmann::json::array());
  put_backup("127_0_75_1_running_20261214_150405.cfg", "hostname a\nend\n", 10);
  // This file is the newest, and its name starts with "127_0_75_1", but it belongs to another
  // switch. The expected from and to show that the prefix alone does not select a switch's
  // backups.
  put_backup("127_0_75_10_running_20261215_150405.cfg", "hostname other\n", 1);
  const auto diff = browser.get("/api/switch/127.0.75.1/diff").json();
  // from is the older file (age 100) and to is the newer (age 10). The two texts differ only in
  // line endings and the banner. So lines[4] is the banner's removal: it follows the two headers,
  // the hunk line and the hostname context line.
  EXPECT_EQ(diff["from"], "127_0_75_1_scheduled_20261213_190000.cfg");
  EXPECT_EQ(diff["to"], "127_0_75_1_running_20261214_150405.cfg");
  EXPECT_EQ(diff["changed"], true);
  EXPECT_EQ(diff["lines"][4], (nlohmann::json{{"type", "remove"}, {"text", "--- banner --\n"}}));
}

// Creates a viewer and an account with the user role. Downloading needs operator access, so the
// viewer is refused. The user-role account and the administrator get the masked text, and raw=0
// gives the same text as no parameter.
TEST_F(BackupApiTest, ConfigurationTextsAreMaskedUnlessAnAdministratorAsksForThemRaw) {
  for (const auto& [name, role] : {std::pair{"vera", "viewer"}, std::pair{"otto", "user"}}) {
    ASSERT_EQ(browser
                  .post_json("/api/users",
                             {{"username", name}, {"password", "Rolepass1"}, {"role", role}})
                  .status,
              200);
  }
  test::Browser viewer(server.port()), operator_(server.port());
  ASSERT_TRUE(viewer.login("vera", "Rolepass1"));
  ASSERT_TRUE(operator_.login("otto", "Rolepass1"));

  const std::string older =
      "hostname a\r\nenable secret 9 $9$Old-S3cret\r\n"
      "snmp-server community Old-C0mm RO 10\r\nend\r\n";
  const std::string newer =
      "hostname a\nenable secret 9 $9$New-S3cret\n"
      "snmp-server community New-C0mm RO 10\ninterface Gi1/0/1\nend\n";
  put_backup("127_0_133_1_running_20261213_150405.cfg", older, 20);
  put_backup("127_0_133_1_running_20261214_150405.cfg", newer, 10);
  const std::string download = "/api/backup/127_0_133_1_running_20261214_150405.cfg/download";
  // Masking replaces the secret after "enable secret 9" and the SNMP community with "<removed>".
  // The expected text also ends lines with LF, as the newer file does.
  const std::string masked =
      "hostname a\nenable secret 9 <removed>\n"
      "snmp-server community <removed> RO 10\ninterface Gi1/0/1\nend\n";

  EXPECT_EQ(viewer.get(download).body, R"({"error":"Operator access required"})");
  for (test::Browser* who : {&operator_, &browser}) {
    const auto answer = who->get(download);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, masked);
    EXPECT_EQ(who->get(download + "?raw=0").body, masked);
  }
  // Only an administrator asking with raw=1 gets the stored bytes unchanged.
  EXPECT_EQ(browser.get(download + "?raw=1").body, newer);

  // The diff compares masked texts: the changed secrets are no change.
  const auto masked_diff = operator_.get("/api/switch/127.0.133.1/diff");
  EXPECT_EQ(masked_diff.body.find("S3cret"), std::string::npos);
  EXPECT_EQ(masked_diff.body.find("C0mm"), std::string::npos);
  EXPECT_EQ(texts(masked_diff.json()),
            (std::vector<std::string>{"ctx|--- 127_0_133_1_running_20261213_150405.cfg",
                                      "ctx|+++ 127_0_133_1_running_20261214_150405.cfg",
                                      "hunk|@@ -1,4 +1,5 @@", "ctx| hostname a\n",
                                      "ctx| enable secret 9 <removed>\n",
                                      "ctx| snmp-server community <removed> RO 10\n",
                                      "add|+interface Gi1/0/1\n", "ctx| end\n"}));
  // Without raw=1 the administrator gets the same masked diff as the operator.
  EXPECT_EQ(browser.get("/api/switch/127.0.133.1/diff").body, masked_diff.body);
  const auto raw_diff = browser.get("/api/switch/127.0.133.1/diff?raw=1").json();
  // In the raw diff the old enable secret is removed at lines[4]: after the two headers, the hunk
  // line and the hostname context line.
  EXPECT_EQ(raw_diff["lines"][4],
            (nlohmann::json{{"type", "remove"}, {"text", "-enable secret 9 $9$Old-S3cret\n"}}));

  // An operator asking for raw text from either route gets 403, with the admin error.
  for (const std::string& path :
       {download + "?raw=1", std::string("/api/switch/127.0.133.1/diff?raw=1")}) {
    const auto refused = operator_.get(path);
    EXPECT_EQ(refused.status, 403) << path;
    EXPECT_EQ(refused.body, R"({"error":"Admin access required"})") << path;
  }
}

TEST_F(BackupApiTest, RestoreLoadsOnlyTheSwitchsOwnBackupsOrThoseOfTheSwitchItReplaces) {
  // Nothing listens on port 22 of these addresses: an accepted restore ends
  // where the SSH dialogue would start, with the connection refused.
  ASSERT_EQ(browser.post_json("/api/switches", {{"ip", "127.0.133.2"}}).status, 200);
  ASSERT_EQ(browser.post_json("/api/switches", {{"ip", "127.0.133.3"}}).status, 200);
  // Adds a login to every restore body. Without filename or replace_from, the switch's own newest
  // backup is chosen.
  const auto restore = [this](const std::string& ip, nlohmann::json body) {
    body["username"] = "u";
    body["password"] = "p";
    return browser.post_json("/api/switch/" + ip + "/restore", body);
  };
  EXPECT_EQ(restore("127.0.133.2", {}).body, R"({"error":"No backup found for this switch"})");
  // The lab file is newer (age 5) than the plain one (age 30), and its name starts with
  // "127_0_133_2_". It is still not this switch's backup. manual.cfg follows no naming pattern and
  // belongs to no switch.
  put_backup("127_0_133_2_running_20261214_150405.cfg", "hostname two\n", 30);
  put_backup("127_0_133_2_lab_running_20261214_150405.cfg", "hostname two-lab\n", 5);
  put_backup("127_0_133_3_scheduled_20261213_190000.cfg", "hostname three\n", 20);
  put_backup("manual.cfg", "hostname manual\n", 1);

  struct Refusal {
    std::string ip;
    nlohmann::json body;
    int status;
    std::string error;
  };
  // The refusals run as follows. An unmonitored switch gets 404. The directory part of a file name
  // is dropped, so "../nope.cfg" is reported as nope.cfg with 404. Another switch's file gets 400
  // and a pointer to replace_from. A file that is not a backup of the switch named in replace_from
  // gets 400. A replace_from switch with no backups gets 404.
  const Refusal refusals[] = {
      {"127.0.133.9", {}, 404, "Switch not found"},
      {"127.0.133.2", {{"filename", "../nope.cfg"}}, 404, "Backup file not found: nope.cfg"},
      {"127.0.133.2",
       {{"filename", "127_0_133_3_scheduled_20261213_190000.cfg"}},
       400,
       "127_0_133_3_scheduled_20261213_190000.cfg is not a backup of 127.0.133.2; to load another "
       "switch's backup, name that switch in \"replace_from\""},
      {"127.0.133.2",
       {{"filename", "127_0_133_2_lab_running_20261214_150405.cfg"}},
       400,
       "127_0_133_2_lab_running_20261214_150405.cfg is not a backup of 127.0.133.2; to load "
       "another switch's backup, name that switch in \"replace_from\""},
      {"127.0.133.2",
       {{"filename", "manual.cfg"}},
       400,
       "manual.cfg is not a backup of any switch"},
      {"127.0.133.2",
       {{"filename", "127_0_133_2_running_20261214_150405.cfg"}, {"replace_from", "127.0.133.3"}},
       400,
       "127_0_133_2_running_20261214_150405.cfg is not a backup of 127.0.133.3"},
      {"127.0.133.2", {{"replace_from", "127.0.133.7"}}, 404, "No backup found for 127.0.133.7"},
  };
  for (const Refusal& refusal : refusals) {
    const auto answer = restore(refusal.ip, refusal.body);
    EXPECT_EQ(answer.status, refusal.status) << refusal.body;
    // The expected body is built with the JSON library, so the escaped quotes around replace_from
    // match exactly.
    EXPECT_EQ(answer.body, nlohmann::json({{"error", refusal.error}}).dump()) << refusal.body;
  }

  test::LogCapture log;
  // The restore is accepted with 200, but it reports success false and an error because the SSH
  // connection is refused. It picks the plain file even though the lab file is newer.
  const auto own = restore("127.0.133.2", {});
  ASSERT_EQ(own.status, 200) << own.body;
  EXPECT_EQ(own.json()["filename"], "127_0_133_2_running_20261214_150405.cfg")
      << "the newer 127_0_133_2_lab file is not this switch's";
  EXPECT_EQ(own.json()["success"], false);
  EXPECT_NE(own.json()["error"], nullptr);
  // A restore from the switch's own backup logs no "to replace" line.
  EXPECT_FALSE(log.contains("to replace"));

  // replace_from alone picks that switch's newest backup. With a filename, the file must be that
  // switch's backup. The spaces around the replace_from address are trimmed, unlike the username
  // earlier.
  for (const nlohmann::json& body :
       {nlohmann::json{{"replace_from", "127.0.133.3"}},
        nlohmann::json{{"replace_from", " 127.0.133.3 "},
                       {"filename", "127_0_133_3_scheduled_20261213_190000.cfg"}}}) {
    const auto replaced = restore("127.0.133.2", body);
    ASSERT_EQ(replaced.status, 200) << replaced.body;
    EXPECT_EQ(replaced.json()["filename"], "127_0_133_3_scheduled_20261213_190000.cfg");
    EXPECT_NE(replaced.json()["error"], nullptr) << "the SSH connection was tried";
  }
  // A replacing restore is logged with the file, the switch it came from and the switch being
  // restored.
  EXPECT_TRUE(
      log.contains("Restore of 127.0.133.2 from 127_0_133_3_scheduled_20261213_190000.cfg, "
                   "a backup of 127.0.133.3, to replace that switch"));
}

}  // namespace
}  // namespace quelmo
