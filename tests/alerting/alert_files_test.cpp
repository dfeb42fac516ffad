// Alert settings, state and log files: defaults and their one-level merge,
// the fall-back on unusable settings, insertion order and escapes of the
// state, and the exact block layout of the alert log.
#include "alerting/alert_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/json_file.h"
#include "support/test_app.h"

namespace quelmo {
namespace {

using nlohmann::ordered_json;
using test::LogCapture;
using test::ManualClock;
using test::TempDir;

// Each test gets its own temporary root, with backups placed in a subfolder of it, so files never
// carry over from one test or case to the next.
DataDir data_dir(const TempDir& temp) { return DataDir{temp.path(), temp.path() / "backups"}; }

// The copies a load set aside for the file `name` of `temp`.
std::vector<std::filesystem::path> corrupt_copies(const TempDir& temp, const std::string& name) {
  // A file matches when its name starts with the given name plus ".corrupt-", tested by rfind at
  // position 0. Only the top level of the folder is searched, not the backups subfolder.
  std::vector<std::filesystem::path> found;
  for (const auto& entry : std::filesystem::directory_iterator(temp.path()))
    if (entry.path().filename().string().rfind(name + ".corrupt-", 0) == 0)
      found.push_back(entry.path());
  return found;
}

// Collects the keys in the order the ordered_json object holds them, so that tests can check
// member order and not only contents.
std::vector<std::string> member_names(const ordered_json& object) {
  std::vector<std::string> names;
  for (const auto& [name, value] : object.items()) names.push_back(name);
  return names;
}

// Member order is checked at every level. The thresholds are compared by their dump, which pins
// both their order and that each is written as a plain integer.
TEST(AlertConfig, DefaultsHaveTheFixedMembersInOrder) {
  const auto defaults = default_alert_config();
  EXPECT_EQ(member_names(defaults),
            (std::vector<std::string>{"enabled", "smtp", "email", "thresholds", "triggers"}));
  EXPECT_EQ(member_names(defaults["smtp"]),
            (std::vector<std::string>{"host", "port", "use_tls", "use_starttls", "username",
                                      "password"}));
  EXPECT_EQ(member_names(defaults["email"]),
            (std::vector<std::string>{"from", "to", "subject_prefix"}));
  EXPECT_EQ(member_names(defaults["triggers"]),
            (std::vector<std::string>{"interface_down", "syslog_error", "high_cpu",
                                      "environmental_alarm", "switch_down", "flapping"}));
  EXPECT_EQ(defaults["smtp"]["host"], PLACEHOLDER_SMTP_HOST);
  EXPECT_EQ(defaults["smtp"]["port"], 25);
  EXPECT_EQ(defaults["email"]["subject_prefix"], "[Quelmo]");
  EXPECT_EQ(defaults["email"]["to"].size(), 1u);
  EXPECT_EQ(defaults["thresholds"].dump(),
            R"({"cpu_pct":80,"mem_pct":90,"syslog_alert_severity":3,"flap_count":5,)"
            R"("flap_window_s":300})");
  EXPECT_EQ(defaults["enabled"], true);
}

// Changing the first result and then loading again shows that each load returns its own value,
// which the caller may edit without affecting later loads.
TEST(AlertConfig, MissingFileGivesIndependentCopiesOfTheDefaults) {
  TempDir temp;
  auto first = load_alert_config(data_dir(temp));
  EXPECT_EQ(first, default_alert_config());
  first["smtp"]["host"] = "changed";
  EXPECT_EQ(load_alert_config(data_dir(temp)), default_alert_config());
}

// The merge goes one level deep. Members found in the file come first, in file order, and missing
// defaults follow. In the second case the file gives smtp with only a host, so smtp leads the top
// level and its port 25, TLS flags and empty credentials are appended after the host.
TEST(AlertConfig, FileMembersAreKeptAndMissingDefaultsAddedOneLevelDeep) {
  struct Case {
    const char* file;
    const char* expect_enabled;    // dump of "enabled"
    const char* expect_smtp;       // dump of "smtp"
    std::vector<std::string> top;  // top-level member order
  };
  // Kept as a std::string so that the c_str pointer stored in the first case stays valid for the
  // whole loop.
  const auto smtp_defaults = default_alert_config()["smtp"].dump();
  const std::vector<std::string> fixed = {"enabled", "smtp", "email", "thresholds", "triggers"};
  const Case cases[] = {
      {R"({"enabled": false})", "false", smtp_defaults.c_str(), fixed},
      {R"({"smtp": {"host": "mail.test"}})",
       "true",
       R"({"host":"mail.test","port":25,"use_tls":false,"use_starttls":false,"username":"","password":""})",
       {"smtp", "enabled", "email", "thresholds", "triggers"}},
      // Values keep whatever type they have; unknown members stay, after the
      // members the file has.
      {R"({"enabled": "yes", "smtp": {"extra": 1, "port": "587"}, "custom": [1]})",
       "\"yes\"",
       R"({"extra":1,"port":"587","host":"smtp.example.com","use_tls":false,"use_starttls":false,"username":"","password":""})",
       {"enabled", "smtp", "custom", "email", "thresholds", "triggers"}},
  };
  // A successful merge must not be reported as a failed load, even when the file's values have
  // unexpected types.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    TempDir temp;
    write_text_file(temp.path() / "alert_config.json", c.file);
    LogCapture logs;
    const auto loaded = load_alert_config(data_dir(temp));
    EXPECT_EQ(loaded["enabled"].dump(), c.expect_enabled);
    EXPECT_EQ(loaded["smtp"].dump(), c.expect_smtp);
    EXPECT_EQ(member_names(loaded), c.top);
    // Members absent from the file are taken whole from the defaults.
    EXPECT_EQ(loaded["triggers"], default_alert_config()["triggers"]);
    EXPECT_FALSE(logs.contains("Failed to load alert config"));
  }
}

TEST(AlertConfig, UnusableFileFallsBackOnTheDefaultsAndIsSetAside) {
  // The cases are a null where an object is expected, a non-object top level, invalid JSON, a
  // member of the wrong type and an empty file. Every one of them falls back to the defaults.
  const char* files[] = {R"({"smtp": null})", "[1, 2]", "{not json", R"({"email": "x"})", ""};
  for (const char* file : files) {
    SCOPED_TRACE(file);
    TempDir temp;
    write_text_file(temp.path() / "alert_config.json", file);
    LogCapture logs;
    EXPECT_EQ(load_alert_config(data_dir(temp)), default_alert_config());
    EXPECT_TRUE(logs.contains("Failed to load alert config: ")) << file;
    // Kept aside, so that the next save cannot replace it.
    EXPECT_FALSE(std::filesystem::exists(temp.path() / "alert_config.json"));
    // Exactly one copy is kept, holding the original bytes unchanged, and the log names its path.
    const auto copies = corrupt_copies(temp, "alert_config.json");
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(read_text_file(copies[0]), file);
    EXPECT_TRUE(logs.contains(copies[0].string()));
  }
}

// A load, an edit and a save keep the unknown members at both levels.
TEST(AlertConfig, SaveWritesOwnerOnlyAndUnknownMembersSurviveARoundTrip) {
  TempDir temp;
  write_text_file(temp.path() / "alert_config.json",
                  R"({"smtp": {"host": "mail.test", "x_note": "kept"}, "x_top": 5})");
  auto settings = load_alert_config(data_dir(temp));
  settings["smtp"]["password"] = "s\u00e9cret";
  save_alert_config(data_dir(temp), settings);

  struct stat info {};
  ASSERT_EQ(stat((temp.path() / "alert_config.json").c_str(), &info), 0);
  // The mask keeps only the permission bits, which must allow the owner alone to read and write.
  EXPECT_EQ(info.st_mode & 0777, 0600);
  const auto text = read_text_file(temp.path() / "alert_config.json");
  EXPECT_NE(text.find("\"x_note\": \"kept\""), std::string::npos);
  // The non-ASCII password character is written as a backslash-u escape.
  EXPECT_NE(text.find("s\\u00e9cret"), std::string::npos);
  // The saved settings file ends without a trailing newline.
  EXPECT_NE(text.back(), '\n');
  const auto again = load_alert_config(data_dir(temp));
  EXPECT_EQ(again, settings);
  EXPECT_EQ(again["x_top"], 5);
}

// An absent state file is normal, so nothing at all is logged.
TEST(AlertState, MissingFileGivesAnEmptyStateSilently) {
  TempDir temp;
  LogCapture logs;
  const auto state = load_state(data_dir(temp));
  EXPECT_TRUE(state.is_object());
  EXPECT_TRUE(state.empty());
  EXPECT_TRUE(logs.lines().empty());
}

TEST(AlertState, UnusableFileGivesAnEmptyStateAndIsSetAside) {
  // An array, broken JSON, a bare string and an empty file: every one of them is unusable as a
  // state object.
  const char* files[] = {"[1]", "{broken", "\"text\"", ""};
  for (const char* file : files) {
    SCOPED_TRACE(file);
    TempDir temp;
    write_text_file(temp.path() / "alert_state.json", file);
    LogCapture logs;
    const auto state = load_state(data_dir(temp));
    EXPECT_TRUE(state.is_object());
    EXPECT_TRUE(state.empty());
    const auto copies = corrupt_copies(temp, "alert_state.json");
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(read_text_file(copies[0]), file);
    EXPECT_TRUE(logs.contains("Failed to load alert state: "));
    EXPECT_TRUE(logs.contains(copies[0].string()));
  }
}

// The keys are kept in insertion order, not sorted: the key inserted first stays first, although a
// sort would place it last.
TEST(AlertState, KeepsInsertionOrderAndEscapesNonAscii) {
  TempDir temp;
  AlertState state = AlertState::object();
  state["127.0.0.9:high_cpu"] = {{"fired_at", "2024-03-01 08:05:09"},
                                 {"subject", "High CPU \u2014 sw9 (95%)"}};
  state["127.0.0.1:interfaces_down"] = {{"interfaces", ordered_json::array()}};
  state["127.0.0.2:if_down:Gi1/0/1"] = {{"fired_at", "2024-03-01 08:05:10"},
                                        {"subject", "Interface Down \u2014 sw2 / Gi1/0/1"}};
  save_state(data_dir(temp), state);
  const auto text = read_text_file(temp.path() / "alert_state.json");
  // Checks the two-space indentation and that the first inserted key opens the file.
  const std::string start = "{\n  \"127.0.0.9:high_cpu\": {\n    \"fired_at\": \"20";
  EXPECT_EQ(text.substr(0, start.size()), start);
  EXPECT_NE(text.find("High CPU \\u2014 sw9 (95%)"), std::string::npos);
  EXPECT_EQ(text.back(), '}');

  auto loaded = load_state(data_dir(temp));
  EXPECT_EQ(loaded, state);
  EXPECT_EQ(member_names(loaded),
            (std::vector<std::string>{"127.0.0.9:high_cpu", "127.0.0.1:interfaces_down",
                                      "127.0.0.2:if_down:Gi1/0/1"}));
  // A removed entry added again goes to the end.
  loaded.erase("127.0.0.9:high_cpu");
  // Re-adding the erased key appends it, so the reloaded order ends with it.
  loaded["127.0.0.9:high_cpu"] = {{"fired_at", "x"}};
  save_state(data_dir(temp), loaded);
  EXPECT_EQ(member_names(load_state(data_dir(temp))).back(), "127.0.0.9:high_cpu");
}

// Each block is a blank line, a divider, "[KIND] time", "Subject : ...", a divider, then the body.
// The body is trimmed of leading and trailing whitespace as a whole and ends with one newline, so
// "  Interface…\nLocation: \n\n" becomes "Interface…\nLocation:\n".
TEST(AlertLog, BlocksHaveTheExactLayout) {
  TempDir temp;
  ManualClock clock;
  const std::string time = local_time_text(clock.now());
  write_alert_log(data_dir(temp), clock, "ALERT", "Interface Down \u2014 sw1 / Gi1/0/1",
                  "  Interface Gi1/0/1 on sw1 (10.0.0.1) is DOWN.\nLocation: \n\n");
  // Advancing the clock gives the second block a header time of its own.
  clock.advance(std::chrono::seconds(61));
  const std::string later = local_time_text(clock.now());
  write_alert_log(data_dir(temp), clock, "RECOVERY", "CPU Normal \u2014 sw1 (80%)",
                  "CPU on sw1 has returned to normal: 80%");

  std::string divider;
  // The divider is 60 box-drawing characters, each of them several bytes in UTF-8.
  for (int i = 0; i < 60; ++i) divider += "\u2500";
  const std::string expected =
      "\n" + divider + "\n[ALERT] " + time + "\nSubject : Interface Down \u2014 sw1 / Gi1/0/1\n" +
      divider + "\nInterface Gi1/0/1 on sw1 (10.0.0.1) is DOWN.\nLocation:\n" + "\n" + divider +
      "\n[RECOVERY] " + later + "\nSubject : CPU Normal \u2014 sw1 (80%)\n" + divider +
      "\nCPU on sw1 has returned to normal: 80%\n";
  EXPECT_EQ(read_text_file(alert_log_path(data_dir(temp))), expected);
}

// A file named like the log folder makes creating the folder fail.
TEST(AlertLog, AFailureIsLoggedAndSwallowed) {
  TempDir temp;
  // "logs" is a file, so the folder cannot be made.
  write_text_file(temp.path() / "logs", "in the way");
  ManualClock clock;
  LogCapture logs;
  // Writing the alert log must never throw into the alerting path. The failure is only logged.
  EXPECT_NO_THROW(write_alert_log(data_dir(temp), clock, "ALERT", "s", "b"));
  EXPECT_TRUE(logs.contains("Failed to write alert log: "));
}

}  // namespace
}  // namespace quelmo
