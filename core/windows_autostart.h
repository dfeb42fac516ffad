// The first-run question on Windows: whether the program should start by
// itself at boot, registering a scheduled task when the answer is yes.
// Everything it touches goes through `AutostartEnvironment`, so that the
// whole dialogue runs the same on every platform in tests.
#pragma once

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <string>

namespace quelmo {

struct CommandOutcome {
  bool ran = false;         // false when the command could not be started
  int exit_code = -1;
  std::string error_output;  // the command's standard error
  std::string failure;       // why it could not be started
};

struct AutostartEnvironment {
  std::istream& console_in;
  std::ostream& console_out;
  std::filesystem::path executable;  // full path of the running program
  // Runs a command line through the system's command shell and waits.
  std::function<CommandOutcome(const std::string& command_line)> run_shell;
};

inline constexpr const char* AUTOSTART_MARKER_FILE = ".autostart_configured";

// The schtasks command line that registers `executable` to run at boot.
std::string autostart_command_line(const std::filesystem::path& executable);

// Asks once per installation (the marker file beside the executable records
// it) and registers the task on "Y". Never throws; never stops start-up.
void setup_windows_autostart(AutostartEnvironment& env);

// The real environment: the console, this executable, the system shell.
bool running_on_windows();
void setup_windows_autostart();

}  // namespace quelmo
