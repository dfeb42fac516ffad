/*
 * Asks on the console, once per installation, whether to register a boot-time scheduled task, and
 * on "Y" runs the schtasks line through the environment's shell runner and reports how it went. A
 * marker file beside the executable is then written whatever the answer, which keeps the question
 * from being asked again. The no-argument overload builds the real environment from the standard
 * streams, the path read from /proc/self/exe and a popen-based runner, then hands it to the same
 * dialogue. Any exception ends the dialogue quietly.
 */
#include "core/windows_autostart.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>

#include "common/utf8_text.h"

namespace quelmo {
namespace {

const std::string RULE(60, '=');

std::string upper_ascii(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

}  // namespace

std::string autostart_command_line(const std::filesystem::path& executable) {
  return "schtasks /create /tn \"Quelmo\" /tr \"" + executable.string() +
         "\" /sc onstart /ru SYSTEM /rl HIGHEST /f";
}

void setup_windows_autostart(AutostartEnvironment& env) {
  std::ostream& out = env.console_out;
  try {
    const auto marker = env.executable.parent_path() / AUTOSTART_MARKER_FILE;
    // An existing marker returns before anything is printed, so later starts stay silent.
    if (std::filesystem::exists(marker)) return;

    out << "\n"
        << RULE << "\n"
        << "  FIRST RUN SETUP\n"
        << RULE << "\n"
        << "  Would you like Quelmo to start automatically\n"
        << "  when Windows boots? (Recommended for server installs)\n"
        << "\n"
        << "  [Y] Yes \u2014 add to Windows startup (recommended)\n"
        << "  [N] No  \u2014 I will start Quelmo manually\n"
        << "\n"
        << "  Your choice (Y/N): " << std::flush;

    std::string answer;
    // A closed or exhausted console counts as "N", so no task is made but the marker is still
    // written.
    if (!std::getline(env.console_in, answer)) answer = "N";
    // Only the exact letter counts after trimming and uppercasing: " y " becomes "Y", while "yes"
    // becomes "YES" and is taken as no.
    answer = upper_ascii(utf8::trim(answer));

    if (answer == "Y") {
      CommandOutcome outcome;
      try {
        outcome = env.run_shell(autostart_command_line(env.executable));
      } catch (const std::exception& e) {
        // A runner that throws is reported like a command that could not be started.
        outcome.ran = false;
        outcome.failure = e.what();
      }
      if (!outcome.ran) {
        out << "  Error setting up auto-start: " << outcome.failure << "\n";
      } else if (outcome.exit_code == 0) {
        out << "\n"
            << "  \u2713 Quelmo will now start automatically on boot.\n"
            << "  To remove: schtasks /delete /tn Quelmo /f\n";
      } else {
        out << "\n"
            << "  \u2717 Could not create startup task automatically.\n"
            << "  Try running Quelmo.exe as Administrator.\n"
            << "  Error: " << utf8::trim(outcome.error_output) << "\n";
      }
    } else {
      out << "\n"
          << "  OK \u2014 you can set this up later by running Quelmo.exe\n"
          << "  as Administrator and choosing Y when prompted.\n";
    }

    {
      // When the marker cannot be opened nothing is reported, and the question returns on the next
      // start.
      std::ofstream file(marker, std::ios::binary);
      if (file) file << "configured";
    }
    out << RULE << "\n\n" << std::flush;
  } catch (const std::exception&) {
    // The question must never keep the server from starting.
  }
}

bool running_on_windows() {
#ifdef _WIN32
  return true;
#else
  return false;
#endif
}

void setup_windows_autostart() {
  std::error_code error;
  // On failure the path stays empty, so the marker resolves relative to the working directory.
  auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  AutostartEnvironment env{
      std::cin, std::cout, executable, [](const std::string& command_line) {
        CommandOutcome outcome;
        // The task scheduler is only reachable through the command shell.
        FILE* pipe = ::popen((command_line + " 2>&1").c_str(), "r");
        if (!pipe) {
          outcome.failure = "cannot run the command shell";
          return outcome;
        }
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, pipe)) outcome.error_output += buffer;
        outcome.ran = true;
        // The value pclose returns is stored as the exit code, so only zero reads as success.
        outcome.exit_code = ::pclose(pipe);
        return outcome;
      }};
  setup_windows_autostart(env);
}

}  // namespace quelmo
