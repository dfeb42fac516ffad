// The data files that hold what an operator typed in (switches and their
// communities, alert settings with the SMTP password, alert state) are never
// lost: a damaged file is set aside before anything writes its name again,
// and concurrent saves of one file end with the latest content.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <thread>

#include "alerting/alert_files.h"
#include "common/json_file.h"
#include "poller/inventory.h"
#include "test_app.h"

namespace quelmo {
namespace {

namespace fs = std::filesystem;

// What a log line or a parse error could leak.
const std::string SECRET = "Zq7-SECRET-community-Zq7";

std::vector<fs::path> corrupt_copies(const fs::path& folder, const std::string& name) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().filename().string().rfind(name + ".corrupt-", 0) == 0)
      found.push_back(entry.path());
  std::sort(found.begin(), found.end());
  return found;
}

TEST(DamagedDataFiles, AreSetAsideBeforeTheFirstWriteAndNeverLogged) {
  struct Case {
    std::string file;
    std::string damaged;  // the bytes left on disk
    std::string log_start;
    // One write through the API that saves the file again.
    std::function<test::Answer(test::Browser&)> write;
  };
  auto add_switch = [](test::Browser& browser) {
    return browser.post_json("/api/switches", {{"ip", "127.0.12.9"}});
  };
  auto save_settings = [](test::Browser& browser) {
    return browser.post_json("/api/alert_config", {{"enabled", false}});
  };
  auto acknowledge_all = [](test::Browser& browser) {
    return browser.post_json("/api/alerts/acknowledge_all", nlohmann::json::object());
  };
  const Case cases[] = {
      // Cut short in the middle of a write (a full disk, a power cut).
      {SWITCHES_FILE, R"({"switches": [{"ip": "127.0.12.1", "community": ")" + SECRET,
       "Could not load config: ", add_switch},
      {ALERT_CONFIG_FILE,
       R"({"smtp": {"host": "127.0.0.1", "username": "ops", "password": ")" + SECRET,
       "Failed to load alert config: ", save_settings},
      {ALERT_STATE_FILE,
       R"({"127.0.12.1:high_cpu": {"fired_at": "2024-03-01 08:05:09", "subject": ")" + SECRET,
       "Failed to load alert state: ", acknowledge_all},
      // Whole JSON, but not what the file must hold.
      {SWITCHES_FILE, R"({"switches": [{"community": ")" + SECRET + R"("}]})",
       "Could not load config: ", add_switch},
      {ALERT_CONFIG_FILE, R"({"smtp": [")" + SECRET + R"("]})",
       "Failed to load alert config: ", save_settings},
      {ALERT_STATE_FILE, R"([")" + SECRET + R"("])",
       "Failed to load alert state: ", acknowledge_all},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.damaged);
    test::TempDir home;
    const fs::path data = home.path() / "Quelmo";
    fs::create_directories(data);
    write_text_file(data / c.file, c.damaged, FileMode::owner_only);

    test::LogCapture log;
    test::TestApp server(home.path());
    test::Browser browser(server.port());
    ASSERT_TRUE(browser.login("admin", server.admin_password()));
    EXPECT_EQ(c.write(browser).status, 200);

    // The original bytes are in the one copy set aside; the file itself
    // was written afresh.
    const auto copies = corrupt_copies(data, c.file);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(read_text_file(copies[0]), c.damaged);
    EXPECT_NO_THROW(read_json_file(data / c.file));

    bool named_both = false;
    for (const auto& line : log.lines()) {
      EXPECT_EQ(line.find(SECRET), std::string::npos) << line;
      named_both |= line.rfind(c.log_start, 0) == 0 &&
                    line.find((data / c.file).string() + " ") != std::string::npos &&
                    line.find(copies[0].string()) != std::string::npos;
    }
    EXPECT_TRUE(named_both);
  }
}

TEST(DamagedDataFiles, EachDamageGetsACopyOfItsOwn) {
  test::TempDir home;
  const fs::path file = home.path() / "alert_state.json";
  const std::vector<std::string> damages = {"{first", "{second", "[\"third\"]"};
  for (const auto& damage : damages) {
    write_text_file(file, damage);
    const auto load = load_json_data_file(file, [](const nlohmann::ordered_json& value) {
      if (!value.is_object()) throw std::runtime_error("not an object");
    });
    EXPECT_EQ(load.status, DataFileLoad::damaged);
  }
  // Within one second the names differ by a suffix; none is overwritten.
  std::vector<std::string> kept;
  for (const auto& copy : corrupt_copies(home.path(), "alert_state.json"))
    kept.push_back(read_text_file(copy));
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{"[\"third\"]", "{first", "{second"}));
  EXPECT_FALSE(fs::exists(file));
}

TEST(InventorySaves, ConcurrentAddsAllReachTheFile) {
  test::TempDir home;
  test::TestApp server(home.path());
  test::Browser login(server.port());
  ASSERT_TRUE(login.login("admin", server.admin_password()));
  constexpr int ROUNDS = 10;
  constexpr int AT_ONCE = 8;
  std::vector<std::string> added;
  for (int round = 0; round < ROUNDS; ++round) {
    std::vector<std::thread> threads;
    std::vector<int> statuses(AT_ONCE);
    for (int i = 0; i < AT_ONCE; ++i) {
      const std::string ip = "127.0.13." + std::to_string(round * AT_ONCE + i + 1);
      added.push_back(ip);
      threads.emplace_back([&, ip, i] {
        test::Browser browser(server.port());
        browser.cookie = login.cookie;
        statuses[i] = browser.post_json("/api/switches", {{"ip", ip}}).status;
      });
    }
    for (auto& thread : threads) thread.join();
    for (int status : statuses) ASSERT_EQ(status, 200);

    // Every address added so far is in the file, not only in memory.
    const auto file = read_json_file(home.path() / "Quelmo" / SWITCHES_FILE);
    std::set<std::string> saved;
    for (const auto& entry : file["switches"]) saved.insert(entry["ip"].get<std::string>());
    for (const auto& ip : added)
      ASSERT_TRUE(saved.contains(ip)) << ip << " lost in round " << round;
  }
}

}  // namespace
}  // namespace quelmo
