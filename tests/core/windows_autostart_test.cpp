/*
 * Tests the first-run prompt that offers to register a task that starts the program at boot. The
 * run helper feeds a typed answer through an input stream and captures what is printed. It records
 * each command passed to the environment's runner, which returns a scripted outcome or throws with
 * the outcome's failure text. A marker file in the folder records that the question was handled;
 * once it exists the prompt prints nothing. The tests compare the whole printed dialogue, so any
 * change to its wording must change them too.
 */
#include "core/windows_autostart.h"

#include <gtest/gtest.h>

#include <sstream>

#include "common/json_file.h"
#include "test_app.h"

namespace quelmo {
namespace {

struct Dialogue {
  std::string output;
  std::vector<std::string> commands;
  bool marker_written = false;
};

Dialogue run(const std::filesystem::path& folder, const std::string& typed,
             CommandOutcome outcome = {true, 0, "", ""}, bool close_input = false) {
  std::istringstream in(typed);
  // Setting eofbit makes the first read fail, as when the console input is closed.
  if (close_input) in.setstate(std::ios::eofbit);
  std::ostringstream out;
  Dialogue dialogue;
  AutostartEnvironment env{in, out, folder / "Quelmo.exe", [&](const std::string& command) {
                             dialogue.commands.push_back(command);
                             if (!outcome.failure.empty() && !outcome.ran)
                               throw std::runtime_error(outcome.failure);
                             return outcome;
                           }};
  setup_windows_autostart(env);
  dialogue.output = out.str();
  dialogue.marker_written = std::filesystem::exists(folder / AUTOSTART_MARKER_FILE);
  return dialogue;
}

const std::string RULE(60, '=');
const std::string QUESTION =
    "\n" + RULE + "\n  FIRST RUN SETUP\n" + RULE +
    "\n  Would you like Quelmo to start automatically\n"
    "  when Windows boots? (Recommended for server installs)\n\n"
    "  [Y] Yes \u2014 add to Windows startup (recommended)\n"
    "  [N] No  \u2014 I will start Quelmo manually\n\n"
    "  Your choice (Y/N): ";
const std::string DECLINED =
    "\n  OK \u2014 you can set this up later by running Quelmo.exe\n"
    "  as Administrator and choosing Y when prompted.\n";

TEST(WindowsAutostart, YesRegistersTheTask) {
  // Surrounding spaces are trimmed and case is ignored, so " Y " counts as yes.
  for (const std::string answer : {"y\n", " Y \n"}) {
    test::TempDir folder;
    auto d = run(folder.path(), answer);
    ASSERT_EQ(d.commands.size(), 1u);
    // The executable path is quoted. The task runs at start as SYSTEM with the highest rights, and
    // /f replaces any task of the same name.
    EXPECT_EQ(d.commands[0], "schtasks /create /tn \"Quelmo\" /tr \"" +
                                 (folder.path() / "Quelmo.exe").string() +
                                 "\" /sc onstart /ru SYSTEM /rl HIGHEST /f");
    EXPECT_EQ(d.output, QUESTION +
                            "\n  \u2713 Quelmo will now start automatically on boot.\n"
                            "  To remove: schtasks /delete /tn Quelmo /f\n" +
                            RULE + "\n\n");
    EXPECT_TRUE(d.marker_written);
    EXPECT_EQ(read_text_file(folder.path() / AUTOSTART_MARKER_FILE), "configured");
  }
}

TEST(WindowsAutostart, AnythingElseDeclines) {
  // Only a lone y counts as yes: "yes", an empty line and "n" all decline with the same text.
  for (const std::string answer : {"yes\n", "\n", "n\n"}) {
    test::TempDir folder;
    auto d = run(folder.path(), answer);
    EXPECT_TRUE(d.commands.empty()) << answer;
    EXPECT_EQ(d.output, QUESTION + DECLINED + RULE + "\n\n");
    EXPECT_TRUE(d.marker_written);
  }
  test::TempDir folder;
  auto closed = run(folder.path(), "", {}, /*close_input=*/true);
  EXPECT_TRUE(closed.commands.empty());
  EXPECT_EQ(closed.output, QUESTION + DECLINED + RULE + "\n\n");
}

TEST(WindowsAutostart, FailuresAreReportedAndStillMarked) {
  test::TempDir failed_folder;
  // A nonzero exit code prints the failure lines, with the command's output trimmed of its spaces
  // and trailing CR LF. The marker is written anyway, so the question is not asked again.
  auto failed = run(failed_folder.path(), "Y\n", {true, 1, "  ERROR: Access is denied.\r\n", ""});
  EXPECT_EQ(failed.output, QUESTION +
                               "\n  \u2717 Could not create startup task automatically.\n"
                               "  Try running Quelmo.exe as Administrator.\n"
                               "  Error: ERROR: Access is denied.\n" +
                               RULE + "\n\n");
  EXPECT_TRUE(failed.marker_written);

  test::TempDir broken_folder;
  // When the runner throws, its message is printed on one line with no leading blank line, and the
  // marker is still written.
  auto broken = run(broken_folder.path(), "Y\n", {false, -1, "", "cmd.exe not found"});
  EXPECT_EQ(broken.output,
            QUESTION + "  Error setting up auto-start: cmd.exe not found\n" + RULE + "\n\n");
  EXPECT_TRUE(broken.marker_written);
}

TEST(WindowsAutostart, MarkerMeansSilence) {
  test::TempDir folder;
  write_text_file(folder.path() / AUTOSTART_MARKER_FILE, "configured");
  auto d = run(folder.path(), "Y\n");
  EXPECT_EQ(d.output, "");
  EXPECT_TRUE(d.commands.empty());
}

TEST(WindowsAutostart, UnwritableFolderAsksAgainNextTime) {
  // The folder does not exist, so the marker cannot be written. No exception escapes, and the next
  // run asks the same question again.
  const auto missing = std::filesystem::path("/nonexistent-quelmo-folder");
  auto first = run(missing, "n\n");
  auto second = run(missing, "n\n");
  EXPECT_EQ(first.output, QUESTION + DECLINED + RULE + "\n\n");
  EXPECT_EQ(second.output, first.output);
  EXPECT_FALSE(second.marker_written);
}

}  // namespace
}  // namespace quelmo
