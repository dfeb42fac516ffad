/*
 * Runs the platform traceroute with numeric output and a limit of 20 hops, and fills a TraceRun
 * with the raw output and an error text. seconds_text formats a number of seconds as text.
 */
#include "diagnostics/traceroute.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <regex>
#include <sstream>

#include "common/process_runner.h"
#include "common/utf8_text.h"
#include "core/windows_autostart.h"

namespace quelmo::diagnostics {
std::string seconds_text(double seconds) {
  // Whole values print without a decimal point, others with one digit: 3.0 gives "3" and 2.5 gives
  // "2.5".
  if (seconds == std::floor(seconds)) return std::to_string(static_cast<long long>(seconds));
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", seconds);
  return text;
}

TraceRun run_trace(const std::string& destination, int probe_wait_seconds, double timeout_seconds) {
  TraceRun run;
  // Refused before anything runs, since traceroute would read a leading '-' as an option.
  if (destination.empty() || destination.front() == '-') {
    run.error = "Invalid destination";
    return run;
  }
  const std::vector<std::string> command =
      running_on_windows()
          ? std::vector<std::string>{"tracert", "-d", "-h", "20", destination}
          : std::vector<std::string>{"traceroute", "-n", "-q",
                                     "1",          "-w", std::to_string(probe_wait_seconds),
                                     "-m",         "20", destination};
  const ProcessResult result =
      run_process(command, {.timeout_seconds = timeout_seconds, .max_output_bytes = 1024 * 1024});
  run.started = result.started;
  run.timed_out = result.timed_out;
  run.output = result.out;
  // A run that did not start takes the runner's error; a timed-out run sets no error and is told
  // apart by timed_out.
  if (!result.started) {
    run.error = result.error;
  } else if (!result.timed_out && !result.succeeded()) {
    // traceroute explains a failure (an unknown name, no route) on its error stream.
    run.error = utf8::trim(result.err);
    // When the error stream is empty, the exit status is reported instead.
    if (run.error.empty())
      run.error = "traceroute failed with status " + std::to_string(result.exit_status);
  }
  return run;
}

}  // namespace quelmo::diagnostics
