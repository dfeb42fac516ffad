/*
 * Runs the system ping once for one address and turns the outcome into a ProbeResult and then a
 * JSON object.
 */
#include "diagnostics/ping_probe.h"

#include <nlohmann/json.hpp>
#include <regex>

#include "common/process_runner.h"
#include "core/windows_autostart.h"
#include "diagnostics/command_output.h"

namespace quelmo::diagnostics {

ProbeResult ping_host(const std::string& ip) {
  ProbeResult result;
  result.ip = ip;
  // An empty address, or one that ping would read as an option, gives a not-alive result without
  // running anything.
  if (ip.empty() || ip.front() == '-') return result;
  // Windows ping waits in milliseconds (-w 1000); elsewhere -W takes seconds and -n keeps the
  // output numeric.
  const std::vector<std::string> command =
      running_on_windows() ? std::vector<std::string>{"ping", "-n", "1", "-w", "1000", ip}
                           : std::vector<std::string>{"ping", "-c", "1", "-W", "1", "-n", ip};
  const ProcessResult run =
      run_process(command, {.timeout_seconds = 3, .max_output_bytes = 64 * 1024});
  if (!run.succeeded()) return result;
  result.alive = true;
  // The host counts as alive even when no time can be read, so rtt_ms may stay empty.
  result.rtt_ms = parse_ping_rtt(run.out);
  return result;
}

nlohmann::json probe_to_json(const ProbeResult& result) {
  return {{"ip", result.ip},
          {"alive", result.alive},
          {"rtt_ms", result.rtt_ms ? nlohmann::json(*result.rtt_ms) : nlohmann::json(nullptr)}};
}

}  // namespace quelmo::diagnostics
