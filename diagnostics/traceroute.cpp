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
namespace {

const std::regex& hop_line() {
  static const std::regex pattern(R"(^\s*(\d+)\s+(.+)$)");
  return pattern;
}

const std::regex& dotted_quad() {
  static const std::regex pattern(R"((\d+\.\d+\.\d+\.\d+))");
  return pattern;
}

// Each hop line as its number and the rest of the line, trimmed.
std::vector<std::pair<int, std::string>> hop_lines(const std::string& output) {
  std::vector<std::pair<int, std::string>> lines;
  std::istringstream stream(output);
  std::string line;
  while (std::getline(stream, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::smatch match;
    if (!std::regex_match(line, match, hop_line())) continue;
    int number = 0;
    try {
      number = std::stoi(match[1].str());
    } catch (const std::exception&) {
      continue;  // a number too long to be a hop
    }
    lines.emplace_back(number, utf8::trim(match[2].str()));
  }
  return lines;
}

std::string first_word(const std::string& text) {
  const auto end = text.find_first_of(" \t");
  return text.substr(0, end);
}

bool is_ipv6(const std::string& text) {
  unsigned char bytes[16];
  return inet_pton(AF_INET6, text.c_str(), bytes) == 1;
}

}  // namespace

std::vector<TraceHop> parse_traceroute_hops(const std::string& output) {
  static const std::regex time_pattern(R"(([\d.]+)\s+ms)");
  std::vector<TraceHop> hops;
  for (const auto& [number, rest] : hop_lines(output)) {
    TraceHop hop{number, "*", {}};
    if (rest.front() == '*') {
      hops.push_back(std::move(hop));
      continue;
    }
    std::smatch match;
    hop.ip = std::regex_search(rest, match, dotted_quad()) ? match[1].str() : first_word(rest);
    for (std::sregex_iterator it(rest.begin(), rest.end(), time_pattern), end; it != end; ++it) {
      try {
        hop.rtt_ms.push_back(std::stod((*it)[1].str()));
      } catch (const std::exception&) {
        // dots without a digit are no time
      }
    }
    hops.push_back(std::move(hop));
  }
  return hops;
}

std::vector<TraceHop> parse_trace_addresses(const std::string& output) {
  std::vector<TraceHop> hops;
  for (const auto& [number, rest] : hop_lines(output)) {
    TraceHop hop{number, "*", {}};
    std::smatch match;
    if (std::regex_search(rest, match, dotted_quad())) {
      hop.ip = match[1].str();
    } else if (is_ipv6(first_word(rest))) {
      hop.ip = first_word(rest);
    }
    auto same =
        std::find_if(hops.begin(), hops.end(), [&](const TraceHop& h) { return h.hop == number; });
    if (same != hops.end()) {
      *same = std::move(hop);
    } else {
      hops.push_back(std::move(hop));
    }
  }
  return hops;
}

std::string seconds_text(double seconds) {
  if (seconds == std::floor(seconds)) return std::to_string(static_cast<long long>(seconds));
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", seconds);
  return text;
}

TraceRun run_trace(const std::string& destination, int probe_wait_seconds, double timeout_seconds) {
  TraceRun run;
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
  if (!result.started) {
    run.error = result.error;
  } else if (!result.timed_out && !result.succeeded()) {
    // traceroute explains a failure (an unknown name, no route) on its error stream.
    run.error = utf8::trim(result.err);
    if (run.error.empty())
      run.error = "traceroute failed with status " + std::to_string(result.exit_status);
  }
  return run;
}

}  // namespace quelmo::diagnostics
