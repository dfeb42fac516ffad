// The backup folder: names, listing, pruning, and the download and delete
// routes over HTTP.
#include "backup/backup_store.h"

#include <gtest/gtest.h>
#include <utime.h>

#include <fstream>

#include "common/json_file.h"
#include "test_app.h"

namespace quelmo {
namespace {

namespace fs = std::filesystem;

// The store's clock is fixed at 1,765,000,000 s so that backup_filename is predictable. File times
// are set separately, relative to 1,700,000,000 s.
class BackupStoreTest : public ::testing::Test {
 protected:
  // A file of the folder whose modification time is `age` seconds before
  // a fixed moment.
  void put(const std::string& name, int age, const std::string& bytes = "hostname x\n") {
    // The file is written in binary so its size is exactly the bytes given. Both its access and
    // modification times are set to 1,700,000,000 − age, so a larger age means an older file; age
    // 100 gives 1,699,999,900.
    const fs::path path = store.folder() / name;
    std::ofstream(path, std::ios::binary) << bytes;
    const utimbuf times{1'700'000'000 - age, 1'700'000'000 - age};
    ::utime(path.c_str(), &times);
  }
  // Gives the file names in the order list_backups returns them. The empty address lists the whole
  // folder.
  std::vector<std::string> names(const std::string& ip = "") {
    std::vector<std::string> result;
    for (const auto& record : store.list_backups(ip)) result.push_back(record.filename);
    return result;
  }

  test::TempDir home;
  test::ManualClock clock{std::chrono::system_clock::from_time_t(1'765'000'000)};
  BackupStore store{home.path() / "backups", clock};
};

TEST_F(BackupStoreTest, NamesListsAndPrunesPerSwitch) {
  // The name is the address with dots turned into underscores, the kind ("running" unless given),
  // the local time as YYYYMMDD_HHMMSS and ".cfg".
  EXPECT_EQ(store.backup_filename("10.0.0.1"),
            "10_0_0_1_running_" + local_time_text(clock.now(), "%Y%m%d_%H%M%S") + ".cfg");
  EXPECT_TRUE(store.backup_filename("10.0.0.1", "scheduled").starts_with("10_0_0_1_scheduled_"));

  // Ages 100 down to 96, so a higher digit in the name is a newer file. The digits 20261200 are
  // not a real date, yet the file is still listed and pruned.
  for (int i = 0; i < 5; ++i)
    put("10_0_0_1_scheduled_2026120" + std::to_string(i) + "_190000.cfg", 100 - i);
  put("10_0_0_10_running_20261201_120000.cfg", 1);
  put("manual.cfg", 50);
  put("notes.txt", 0);
  // A directory named like a backup, and notes.txt, are later left out of the listing.
  fs::create_directory(store.folder() / "folder.cfg");
  put("10_0_0_1_running_20261214_150405.cfg", 10);

  // Newest first by modification time: the running file (age 10), then the scheduled files from
  // age 96 to 100. 10_0_0_10_… begins with 10_0_0_1 and is still left out.
  EXPECT_EQ(
      names("10.0.0.1"),
      (std::vector<std::string>{
          "10_0_0_1_running_20261214_150405.cfg", "10_0_0_1_scheduled_20261204_190000.cfg",
          "10_0_0_1_scheduled_20261203_190000.cfg", "10_0_0_1_scheduled_20261202_190000.cfg",
          "10_0_0_1_scheduled_20261201_190000.cfg", "10_0_0_1_scheduled_20261200_190000.cfg"}));
  EXPECT_EQ(names().size(), 8u);  // every .cfg file, manual.cfg included
  // Age 1 makes this the newest listed file; notes.txt, age 0, is not a .cfg file.
  EXPECT_EQ(names()[0], "10_0_0_10_running_20261201_120000.cfg");
  EXPECT_EQ(store.latest_backup("10.0.0.1")->filename, "10_0_0_1_running_20261214_150405.cfg");
  const auto record = store.list_backups("10.0.0.10").front();
  // 11 is the length of the default bytes "hostname x\n". The time 1,699,999,999 is the age of 1
  // given to this file.
  EXPECT_EQ(record.size, 11u);
  EXPECT_EQ(record.mtime, 1'699'999'999.0);
  EXPECT_EQ(record.timestamp,
            local_time_text(std::chrono::system_clock::from_time_t(1'699'999'999)));

  // Pruning keeps the switch's five newest files. Only the age-100 file goes, and the other
  // switch's file stays.
  store.prune_backups("10.0.0.1");
  EXPECT_EQ(names("10.0.0.1").size(), 5u);
  EXPECT_FALSE(fs::exists(store.folder() / "10_0_0_1_scheduled_20261200_190000.cfg"));
  EXPECT_TRUE(fs::exists(store.folder() / "10_0_0_10_running_20261201_120000.cfg"));
  EXPECT_EQ(store.latest_backup("10.0.0.99"), std::nullopt);

  // Equal times: descending names.
  put("10_0_0_2_running_20261201_120000.cfg", 5);
  // Both files have age 5. The tie is broken by name in descending order, and "scheduled" sorts
  // after "running".
  put("10_0_0_2_scheduled_20261201_120000.cfg", 5);
  EXPECT_EQ(names("10.0.0.2"), (std::vector<std::string>{"10_0_0_2_scheduled_20261201_120000.cfg",
                                                         "10_0_0_2_running_20261201_120000.cfg"}));

  // With the folder gone, the listing is empty rather than an error.
  fs::remove_all(store.folder());
  EXPECT_TRUE(store.list_backups().empty());
  EXPECT_TRUE(fs::is_directory(store.folder())) << "the listing creates the folder";
}

TEST_F(BackupStoreTest, AnAddressThatBeginsAnotherOwnsNoneOfItsBackups) {
  // A switch added by the name "127.0.0.1.lab" shares the first part of its
  // file names with 127.0.0.1; neither may list, count or prune the other's.
  for (int i = 0; i < 6; ++i) {
    // The lab files have ages 20 to 15 and the plain files ages 40 to 35, so the two sets
    // interleave with neither switch's files all newer.
    put("127_0_0_1_lab_scheduled_2026120" + std::to_string(i) + "_190000.cfg", 20 - i);
    put("127_0_0_1_scheduled_2026120" + std::to_string(i) + "_190000.cfg", 40 - i);
  }
  // The plain running file has age 30, newer than all plain scheduled files. The lab running file
  // has age 1, the newest of all.
  put("127_0_0_1_running_20261214_150405.cfg", 30);
  put("127_0_0_1_lab_running_20261214_150405.cfg", 1);

  EXPECT_EQ(store.latest_backup("127.0.0.1")->filename, "127_0_0_1_running_20261214_150405.cfg");
  EXPECT_EQ(store.latest_backup("127.0.0.1.lab")->filename,
            "127_0_0_1_lab_running_20261214_150405.cfg");
  for (const std::string& name : names("127.0.0.1"))
    EXPECT_FALSE(name.starts_with("127_0_0_1_lab")) << name;
  // 7 = six scheduled files + one running file, counted for each switch separately.
  EXPECT_EQ(names("127.0.0.1").size(), 7u);
  EXPECT_EQ(names("127.0.0.1.lab").size(), 7u);

  // The plain switch keeps ages 30, 35, 36, 37 and 38, and loses 39 and 40.
  store.prune_backups("127.0.0.1");
  EXPECT_EQ(names("127.0.0.1").size(), 5u);
  EXPECT_EQ(names("127.0.0.1.lab").size(), 7u) << "pruning one switch spared the other";
  store.prune_backups("127.0.0.1.lab");
  // The lab switch keeps its running file (age 1) and scheduled ages 15 to 18.
  EXPECT_EQ(names("127.0.0.1.lab").front(), "127_0_0_1_lab_running_20261214_150405.cfg");
  EXPECT_EQ(names("127.0.0.1.lab").size(), 5u);
  EXPECT_EQ(names("127.0.0.1").size(), 5u);
  // 10 = five left for each switch.
  EXPECT_EQ(names().size(), 10u);
}

TEST(BackupNames, TheSwitchPartIsReadFromTheRight) {
  // From the right, a name must end in "_running_" or "_scheduled_", eight digits, "_", six digits
  // and ".cfg"; what stands before that is the switch part. So "core-1_running_running_…" gives
  // "core-1_running". An empty part, the kind "startup", wrong digit counts, a non-digit, ".txt"
  // or a name without this tail all give nothing.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"10_0_0_1_running_20261214_150405.cfg", "10_0_0_1"},
      {"10_0_0_1_scheduled_20261214_190000.cfg", "10_0_0_1"},
      {"10_0_0_1_lab_running_20261214_150405.cfg", "10_0_0_1_lab"},
      {"core-1_running_running_20261214_150405.cfg", "core-1_running"},
      {"fe80::1_running_20261214_150405.cfg", "fe80::1"},
      {"_running_20261214_150405.cfg", std::nullopt},
      {"10_0_0_1_startup_20261214_150405.cfg", std::nullopt},
      {"10_0_0_1_running_2026121_1504051.cfg", std::nullopt},
      {"10_0_0_1_running_20261214_15040x.cfg", std::nullopt},
      {"10_0_0_1_running_20261214_150405.txt", std::nullopt},
      {"10_0_0_1_running_a.cfg", std::nullopt},
      {"manual.cfg", std::nullopt},
  };
  for (const auto& [name, part] : cases) EXPECT_EQ(backup_switch_part(name), part) << name;
  // The whole switch part must equal the address with dots turned into underscores. A prefix match
  // is not enough, so 10_0_0_10 and 10_0_0_1_lab fail for 10.0.0.1.
  EXPECT_TRUE(backup_belongs_to("10_0_0_1_running_20261214_150405.cfg", "10.0.0.1"));
  EXPECT_FALSE(backup_belongs_to("10_0_0_10_running_20261214_150405.cfg", "10.0.0.1"));
  EXPECT_FALSE(backup_belongs_to("10_0_0_1_lab_running_20261214_150405.cfg", "10.0.0.1"));
  EXPECT_FALSE(backup_belongs_to("10_0_0_1_running_20261214_150405.cfg", "10.0.0.1.lab"));
  // The empty address owns no file.
  EXPECT_FALSE(backup_belongs_to("10_0_0_1_running_20261214_150405.cfg", ""));
}

TEST(BackupText, LineEndsBecomeLineFeedsAndOtherBytesStay) {
  // CR LF and a lone CR each become LF. "\n\r\n" becomes "\n\n", not three line feeds.
  EXPECT_EQ(normalise_line_ends("a\r\nb\rc\n\r\n"), "a\nb\nc\n\n");
  // Bytes that are not valid UTF-8, such as \xE9, pass through unchanged.
  EXPECT_EQ(normalise_line_ends("banner \xE9t\xE9\r\n"), "banner \xE9t\xE9\n");
}

class BackupRoutesTest : public test::LoggedInAppTest {
 protected:
  // The backup folder the logged-in App uses, inside the "Quelmo" data folder under the test home.
  fs::path folder() { return home.path() / "Quelmo" / "backups"; }
};

TEST_F(BackupRoutesTest, ListDownloadAndDelete) {
  // A browser that never logged in gets 401 on every backup route, delete included.
  test::Browser anonymous(server.port());
  for (const char* path : {"/api/backups", "/api/switch/10.0.0.1/backups",
                           "/api/backup/a.cfg/download", "/api/backup_server"}) {
    EXPECT_EQ(anonymous.get(path).status, 401) << path;
  }
  EXPECT_EQ(anonymous.del("/api/backup/a.cfg/delete").status, 401);

  EXPECT_EQ(browser.get("/api/backups").body, "[]");
  // On disk this file is 42 bytes: 14 in the first line, 24 in the banner line and 4 in "end\r".
  // The listing reports that raw size, while the download below is normalised.
  std::ofstream(folder() / "10_0_0_1_running_20261214_150405.cfg", std::ios::binary)
      << "hostname sw1\r\nbanner motd ^C caf\xE9 ^C\r\nend\r";
  std::ofstream(folder() / "10_0_0_10_running_20261214_150405.cfg") << "x";
  std::ofstream(home.path() / "outside.cfg") << "not a backup";
  // A link inside the folder that points at a file outside it.
  fs::create_symlink(home.path() / "outside.cfg", folder() / "link.cfg");

  const auto all = browser.get("/api/backups").json();
  // Only the two regular backups are listed; the link is not.
  ASSERT_EQ(all.size(), 2u);
  const auto mine = browser.get("/api/switch/10.0.0.1/backups").json();
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0]["filename"], "10_0_0_1_running_20261214_150405.cfg");
  // 42 is the file's size on disk before line ends are normalised.
  EXPECT_EQ(mine[0]["size"], 42);

  const auto download = browser.get("/api/backup/10_0_0_1_running_20261214_150405.cfg/download");
  EXPECT_EQ(download.status, 200);
  // The download has its CR LF and final CR turned into LF, and the \xE9 byte is kept.
  EXPECT_EQ(download.body, "hostname sw1\nbanner motd ^C caf\xE9 ^C\nend\n");
  EXPECT_EQ(download.header("Content-Disposition"),
            "attachment; filename=10_0_0_1_running_20261214_150405.cfg");
  // The encoded "../../" is cut off, leaving the bare file name, so the same file inside the
  // folder is served.
  EXPECT_EQ(
      browser.get("/api/backup/..%2F..%2F10_0_0_1_running_20261214_150405.cfg/download").status,
      200)
      << "directory parts are cut";

  // Each of these names is refused with 404 and a JSON error. Delete still answers ok:true for
  // every one of them.
  for (const char* name : {"missing.cfg", "..", ".", "link.cfg", "..%2Foutside.cfg"}) {
    const auto answer = browser.get(std::string("/api/backup/") + name + "/download");
    EXPECT_EQ(answer.status, 404) << name;
    EXPECT_EQ(answer.body, R"({"error":"File not found"})") << name;
    EXPECT_EQ(browser.del(std::string("/api/backup/") + name + "/delete").body, R"({"ok":true})");
  }
  // The target outside the folder and the link inside it both survive the deletes.
  EXPECT_TRUE(fs::exists(home.path() / "outside.cfg"));
  EXPECT_TRUE(fs::is_symlink(folder() / "link.cfg")) << "delete touches only backups";

  // Delete answers ok:true both the first time and when the file is already gone.
  EXPECT_EQ(browser.del("/api/backup/10_0_0_10_running_20261214_150405.cfg/delete").body,
            R"({"ok":true})");
  EXPECT_EQ(browser.del("/api/backup/10_0_0_10_running_20261214_150405.cfg/delete").body,
            R"({"ok":true})");
  EXPECT_EQ(browser.get("/api/backups").json().size(), 1u);

  // The TFTP address, the App's own TFTP port and the backup folder path, for the switch side to
  // use.
  const auto where = browser.get("/api/backup_server").json();
  EXPECT_EQ(where["tftp_server"], "127.0.0.1");
  EXPECT_EQ(where["tftp_port"], server.app().tftp.port());
  EXPECT_EQ(where["backup_dir"], folder().string());
}

}  // namespace
}  // namespace quelmo
