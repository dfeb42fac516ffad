// The configuration history: versions and noise, the index rebuilt from the
// commits, the one-time import of backup files, packing, and the bundle as
// the real git command reads it.
#include "backup/config_history.h"

#include <gtest/gtest.h>
#include <utime.h>

#include <fstream>

#include "backup/backup_store.h"
#include "backup/config_noise.h"
#include "common/process_runner.h"
#include "test_app.h"

namespace quelmo {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;

// Of its 14 lines, three are noise: the two time stamp lines and "ntp clock-period". The other 11
// count as added in a first version.
const std::string BASE =
    "!\n! Last configuration change at 10:00:01 UTC Mon Dec 14 2026 by admin\n"
    "! NVRAM config last updated at 10:00:05 UTC Mon Dec 14 2026 by admin\n!\n"
    "version 15.2\nhostname sw1\n!\nenable secret 9 $9$abc\n!\n"
    "interface GigabitEthernet1/0/1\n description uplink\n!\nntp clock-period 36028797\nend\n";

// Only the first occurrence is replaced. `from` must occur in the text, or std::string::replace
// throws std::out_of_range on the npos position.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

class ConfigHistoryTest : public ::testing::Test {
 protected:
  // The old object is destroyed before a new one opens the same folder. A backup store, when
  // given, is offered for importing its files.
  void reopen(const BackupStore* backups = nullptr) {
    history.reset();
    history = std::make_unique<ConfigHistory>(home.path(), clock);
    history->open(backups);
  }
  // The clock moves one hour before each record, so every version has its own time. "admin" gets
  // the detail "Backup now by admin"; any other name is used as both author and detail.
  RecordedConfig record(const std::string& ip, const std::string& text,
                        const std::string& who = "admin") {
    clock.advance(hours(1));
    auto recorded = history->record(ip, text, {who, who == "admin" ? "Backup now by admin" : who});
    EXPECT_TRUE(recorded.has_value());
    return recorded.value_or(RecordedConfig{});
  }
  // Runs the real git command with a 60-second limit.
  ProcessResult git(std::vector<std::string> args) {
    args.insert(args.begin(), "git");
    return run_process(args, {.timeout_seconds = 60});
  }

  test::TempDir home;
  test::ManualClock clock{std::chrono::system_clock::from_time_t(1'765'000'000)};
  std::unique_ptr<ConfigHistory> history;
};

TEST_F(ConfigHistoryTest, NoiseLinesAreNoChange) {
  // A noise line is recognised by how it begins. So the same words after "description", or a
  // different "! Last …" comment, are real configuration.
  const struct {
    const char* line;
    bool noise;
  } cases[] = {
      {"! Last configuration change at 10:00:01 UTC Mon Dec 14 2026 by admin\n", true},
      {"! NVRAM config last updated at 10:00:05 UTC Mon Dec 14 2026\n", true},
      {"! No configuration change since last restart\n", true},
      {"Current configuration : 4211 bytes\n", true},
      {"ntp clock-period 36028797\n", true},
      {"Building configuration...\n", true},
      {"ntp server 127.0.0.1\n", false},
      {"! Last login at 10:00\n", false},
      {"description Current configuration : x\n", false},
  };
  // Each line is checked on its own, with its line feed.
  for (const auto& c : cases) EXPECT_EQ(is_config_noise(c.line), c.noise) << c.line;
}

TEST_F(ConfigHistoryTest, AVersionIsMadeOnlyWhenTheConfigurationChanges) {
  reopen();
  const auto first = record("127.0.0.1", BASE);
  ASSERT_TRUE(first.changed);
  EXPECT_EQ(first.version->previous, "");
  // 14 lines less the three noise lines.
  EXPECT_EQ(first.version->added, 11);  // every line but the three noise lines

  // Noise and line ends alone: no version, only "last checked" moves.
  std::string noisy = replaced(BASE, "10:00:01", "11:42:17");
  // The clock-period value is noise too, and the CR LF on the host name line counts as no change.
  noisy = replaced(noisy, "36028797", "36028801");
  noisy = replaced(noisy, "hostname sw1\n", "hostname sw1\r\n");
  const auto same = record("127.0.0.1", noisy, "Daily backup run");
  EXPECT_FALSE(same.changed);
  EXPECT_EQ(same.version->id, first.version->id);
  EXPECT_EQ(history->last_checked("127.0.0.1"), clock.now());

  // One line is replaced and one added: 2 added and 1 removed.
  const std::string changed =
      replaced(BASE, " description uplink\n", " description core\n shutdown\n");
  const auto second = record("127.0.0.1", changed, "Configuration change");
  ASSERT_TRUE(second.changed);
  EXPECT_EQ(second.version->previous, first.version->id);
  EXPECT_EQ(second.version->added, 2);
  EXPECT_EQ(second.version->removed, 1);
  EXPECT_EQ(second.version->trigger, "Configuration change");

  record("127.0.0.2", BASE);  // another switch has a history of its own
  const auto versions = history->versions("127.0.0.1");
  ASSERT_EQ(versions.size(), 2u);
  EXPECT_EQ(versions[0].id, second.version->id);
  EXPECT_EQ(versions[1].id, first.version->id);
  EXPECT_EQ(history->text("127.0.0.1", first.version->id), BASE);
  EXPECT_EQ(history->text("127.0.0.1", second.version->id), changed);
  EXPECT_FALSE(history->text("127.0.0.2", first.version->id)) << "a version of another switch";
  EXPECT_FALSE(history->text("127.0.0.1", "not-a-commit"));
}

TEST_F(ConfigHistoryTest, TheIndexIsRebuiltFromTheCommits) {
  reopen();
  record("127.0.0.1", BASE);
  record("127.0.0.1", replaced(BASE, "hostname sw1", "hostname sw1-new"), "Daily backup run");
  record("127.0.0.3", BASE, "Configuration change");
  const auto before = history->versions("127.0.0.1");
  history.reset();
  // With the index file gone, reopening must rebuild every field from the commits alone, times
  // included.
  fs::remove(home.path() / CONFIG_HISTORY_INDEX);
  reopen();
  const auto after = history->versions("127.0.0.1");
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].id, before[i].id);
    EXPECT_EQ(after[i].trigger, before[i].trigger);
    EXPECT_EQ(after[i].added, before[i].added);
    EXPECT_EQ(after[i].removed, before[i].removed);
    EXPECT_EQ(after[i].previous, before[i].previous);
    EXPECT_EQ(after[i].time_ms, before[i].time_ms);
  }
  EXPECT_EQ(history->versions("127.0.0.3").size(), 1u);
}

TEST_F(ConfigHistoryTest, BackupFilesAreImportedOnceOldestFirst) {
  BackupStore store(home.path() / "backups", clock);
  fs::create_directories(store.folder());
  // Writes a backup file and sets both its times to `when`, the time the import uses for the
  // version.
  const auto put = [&](const std::string& name, const std::string& text, time_t when) {
    std::ofstream(store.folder() / name, std::ios::binary) << text;
    const utimbuf times{when, when};
    ::utime((store.folder() / name).c_str(), &times);
  };
  const std::string newer = replaced(BASE, "hostname sw1", "hostname sw1b");
  // Three files in time order, the third with the same text as the second, and one file without a
  // switch part. Import yields two versions, oldest first. The first version's time is the file
  // time in milliseconds, 1,764,000,000 × 1000.
  put("127_0_0_9_running_20261201_100000.cfg", BASE, 1'764'000'000);
  put("127_0_0_9_scheduled_20261202_190000.cfg", newer, 1'764'100'000);
  put("127_0_0_9_scheduled_20261203_190000.cfg", newer, 1'764'200'000);  // no change
  put("uploaded-by-hand.cfg", BASE, 1'764'300'000);
  reopen(&store);
  auto versions = history->versions("127.0.0.9");
  ASSERT_EQ(versions.size(), 2u);
  EXPECT_EQ(history->text("127.0.0.9", versions[0].id), newer);
  EXPECT_EQ(versions[1].time_ms, 1'764'000'000'000);
  EXPECT_EQ(versions[0].trigger, "Imported backup");

  // A file added after the first import is not read on a later open.
  put("127_0_0_9_running_20261204_100000.cfg", BASE, 1'764'400'000);
  reopen(&store);
  EXPECT_EQ(history->versions("127.0.0.9").size(), 2u) << "imported once only";
}

TEST_F(ConfigHistoryTest, ChangesOfAPeriodOneRowPerSwitch) {
  reopen();
  const auto old = record("127.0.0.1", BASE);
  clock.advance(hours(48));
  const auto since = clock.now();
  record("127.0.0.1", replaced(BASE, "hostname sw1", "hostname a"));
  const auto last = record("127.0.0.1", replaced(BASE, "hostname sw1", "hostname b"));
  record("127.0.0.2", BASE);
  const auto changes = history->changes_since(since);
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].switch_ip, "127.0.0.2");
  EXPECT_EQ(changes[0].from, "");
  EXPECT_EQ(changes[1].switch_ip, "127.0.0.1");
  EXPECT_EQ(changes[1].from, old.version->id);
  EXPECT_EQ(changes[1].latest.id, last.version->id);
  EXPECT_EQ(changes[1].added, 2);
  // A start an hour ahead of the clock leaves no rows.
  EXPECT_TRUE(history->changes_since(clock.now() + hours(1)).empty());
}

TEST_F(ConfigHistoryTest, PackingKeepsEveryVersionReadable) {
  reopen();
  std::vector<std::string> ids;
  // Thirty versions spread over three switches.
  for (int i = 0; i < 30; ++i) {
    ids.push_back(
        record("127.0.0." + std::to_string(i % 3 + 1), BASE + "! step " + std::to_string(i) + "\n")
            .version->id);
  }
  history->pack();
  std::size_t loose = 0;
  // Loose objects live in two-character directories under objects. After packing there are none,
  // and every version still reads back.
  for (const auto& entry : fs::directory_iterator(history->repository_path() / "objects")) {
    if (entry.path().filename().string().size() == 2) ++loose;
  }
  EXPECT_EQ(loose, 0u);
  for (int i = 0; i < 30; ++i) {
    EXPECT_EQ(history->text("127.0.0." + std::to_string(i % 3 + 1), ids[i]),
              BASE + "! step " + std::to_string(i) + "\n");
  }
  // A version recorded after packing is written loose. The next pack takes it in, and git fsck
  // --strict checks the whole repository.
  record("127.0.0.1", BASE);  // written loose after the pack, packed with the next
  history->pack();
  const auto fsck = git({"--git-dir", history->repository_path().string(), "fsck", "--strict"});
  EXPECT_TRUE(fsck.succeeded()) << fsck.out << fsck.err;
}

TEST_F(ConfigHistoryTest, TheBundleIsClonedByGitWithEveryVersion) {
  reopen();
  // Before the first version there is no bundle.
  EXPECT_FALSE(history->bundle()) << "no history yet";
  record("127.0.0.1", BASE);
  record("127.0.0.2", BASE, "Daily backup run");
  const std::string last = replaced(BASE, "hostname sw1", "hostname sw1-2");
  record("127.0.0.1", last, "Configuration change");
  const auto bundle = history->bundle();
  ASSERT_TRUE(bundle);
  const fs::path file = home.path() / "quelmo.bundle";
  std::ofstream(file, std::ios::binary) << *bundle;
  const fs::path clone = home.path() / "clone";
  const auto cloned = git({"clone", "-q", file.string(), clone.string()});
  ASSERT_TRUE(cloned.succeeded()) << cloned.err;
  // Each commit's author is the trigger, and its subject is "address: detail"; the log lists them
  // newest first.
  const auto log = git({"-C", clone.string(), "log", "--format=%an|%s"});
  EXPECT_EQ(log.out,
            "Configuration change|127.0.0.1: Configuration change\n"
            "Daily backup run|127.0.0.2: Daily backup run\n"
            "admin|127.0.0.1: Backup now by admin\n");
  // The clone holds one file per switch, named by its address plus ".cfg", with its latest text.
  std::ifstream checked_out(clone / "127.0.0.1.cfg", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(checked_out), {}), last);
}

}  // namespace
}  // namespace quelmo
