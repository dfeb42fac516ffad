// The backup method of each switch and the default, kept in a data file.
#include "backup/backup_method_settings.h"

#include <gtest/gtest.h>

#include "common/json_file.h"
#include "test_app.h"

namespace quelmo {
namespace {

namespace fs = std::filesystem;

TEST(BackupMethodSettings, DefaultsUntilSavedThenRoundTrips) {
  test::TempDir home;
  const fs::path file = home.path() / BACKUP_METHODS_FILE;
  {
    // The inner block ends the first object before the second is built on the same path. A file
    // that was never saved reads as tftp for the default. Each switch reads as "default" and so
    // follows it.
    const BackupMethodSettings settings(file);
    EXPECT_EQ(settings.default_method(), BackupMethod::tftp);
    EXPECT_EQ(settings.method_for("10.0.0.1"), BackupMethod::tftp);
    EXPECT_EQ(settings.get("10.0.0.1"), "default");
    EXPECT_FALSE(fs::exists(file)) << "nothing is written before a save";
  }
  BackupMethodSettings settings(file);
  ASSERT_TRUE(settings.set("10.0.0.1", "ssh"));
  ASSERT_TRUE(settings.set("10.0.0.2", "tftp"));
  ASSERT_TRUE(settings.set_default_method("ssh"));
  // No explicit save call is made: each accepted set or set_default_method writes the whole file
  // at once. The expected text has two-space indentation, keys in alphabetical order and no final
  // line feed.
  EXPECT_EQ(read_text_file(file),
            "{\n  \"default_method\": \"ssh\",\n  \"switches\": {\n    \"10.0.0.1\": \"ssh\",\n"
            "    \"10.0.0.2\": \"tftp\"\n  }\n}");

  const BackupMethodSettings reread(file);
  struct Expect {
    const char* ip;
    const char* own;
    BackupMethod effective;
  };
  for (const auto& [ip, own, effective] : std::vector<Expect>{
           {"10.0.0.1", "ssh", BackupMethod::ssh},
           {"10.0.0.2", "tftp", BackupMethod::tftp},
           {"10.0.0.3", "default", BackupMethod::ssh},
       }) {
    EXPECT_EQ(reread.get(ip), own) << ip;
    EXPECT_EQ(reread.method_for(ip), effective) << ip;
  }

  // "default" hands a switch back to the default.
  ASSERT_TRUE(settings.set("10.0.0.1", "default"));
  // The writes go through `settings`, but the checks below read through `reread`. They pass only
  // if each query reads the file as it is then, not as it was when `reread` was built.
  ASSERT_TRUE(settings.set_default_method("tftp"));
  EXPECT_EQ(reread.get("10.0.0.1"), "default");
  EXPECT_EQ(reread.method_for("10.0.0.1"), BackupMethod::tftp);
  EXPECT_EQ(reread.method_for("10.0.0.2"), BackupMethod::tftp);
}

TEST(BackupMethodSettings, UnknownValuesAreRefusedAndIgnored) {
  test::TempDir home;
  const fs::path file = home.path() / BACKUP_METHODS_FILE;
  BackupMethodSettings settings(file);
  // Matching is exact and case-sensitive: "SSH" is refused like "ftp", and so is the empty string.
  for (const char* value : {"ftp", "SSH", "", "scp"}) {
    EXPECT_FALSE(settings.set("10.0.0.1", value)) << value;
    EXPECT_FALSE(settings.set_default_method(value)) << value;
  }
  // For a switch, "default" is accepted, but as the default method itself it is refused.
  EXPECT_FALSE(settings.set_default_method("default")) << "the default cannot follow itself";
  EXPECT_FALSE(fs::exists(file)) << "a refused value writes nothing";

  // A hand-edited file: unknown methods read as absent.
  write_text_file(file, R"({"default_method": "ftp", "switches": {"10.0.0.1": "ssh",)"
                        R"( "10.0.0.2": "telnet", "10.0.0.3": 5}})");
  // The file was written behind the object's back and is still read. The unknown default "ftp"
  // falls back to tftp, and the switch values "telnet" and the number 5 both read as "default".
  EXPECT_EQ(settings.default_method(), BackupMethod::tftp);
  EXPECT_EQ(settings.method_for("10.0.0.1"), BackupMethod::ssh);
  EXPECT_EQ(settings.get("10.0.0.2"), "default");
  EXPECT_EQ(settings.get("10.0.0.3"), "default");
}

}  // namespace
}  // namespace quelmo
