/*
 * Turns an iperf3 request body into an IperfTest and the test into the client's argument list. The
 * run has a time-out of the test duration plus a grace, and its process result and JSON report are
 * mapped to an HTTP status and body. read_iperf_request must come first: its range and form checks
 * keep every argument that iperf_arguments passes well formed. iperf_info asks the program for its
 * version separately. On Windows the program is a fixed path; elsewhere it is iperf3 from the
 * search path.
 */
#include "diagnostics/iperf.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <regex>

#include "common/host_address.h"
#include "common/process_runner.h"
#include "common/utf8_text.h"
#include "core/web_server.h"
#include "core/windows_autostart.h"
#include "diagnostics/request_values.h"

namespace quelmo::diagnostics {
namespace {

std::string iperf_program() {
  return running_on_windows() ? "C:\\Quelmo\\iperf3.1.1_32\\iperf3.exe" : "iperf3";
}

constexpr const char* NOT_INSTALLED =
    "iperf3 not installed. Install with: brew install iperf3 (mac) or choco install iperf3 "
    "(Windows)";

// A missing or null flag is false; a boolean counts as it is; a number counts when nonzero; a
// string counts when not empty; a list or object counts when it has elements. So the string
// "false" counts as true.
bool boolean_member(const nlohmann::json& body, const char* name) {
  const auto it = body.find(name);
  if (it == body.end() || it->is_null()) return false;
  if (it->is_boolean()) return it->get<bool>();
  // Anything else counts by its truth, as a form would send it.
  if (it->is_number()) return it->get<double>() != 0;
  if (it->is_string()) return !it->get<std::string>().empty();
  return !it->empty();
}

}  // namespace

std::variant<IperfTest, std::string> read_iperf_request(const nlohmann::json& body) {
  IperfTest test;
  test.server = utf8::trim(text_member(body, "server", ""));
  // The checks run in order, and the first failure's text is returned.
  if (test.server.empty()) return std::string("No server IP specified");
  // The server reaches iperf3 as an argument: an address or a host name only.
  if (!is_host_address(test.server)) return std::string("Invalid server address");

  // Out-of-range whole numbers are clamped, not refused: 0 becomes 1 and 90 becomes 60. Only
  // non-whole input is refused.
  const auto duration = whole_member(body, "duration", 10);
  if (!duration) return std::string("Duration must be a whole number of seconds");
  // 0 would make iperf3 run until it is killed.
  test.duration = static_cast<int>(std::clamp<long long>(*duration, 1, 60));

  const auto parallel = whole_member(body, "parallel", 1);
  if (!parallel) return std::string("Parallel streams must be a whole number");
  // The same clamp applies to streams: 0 becomes 1 and 100 becomes 32.
  test.parallel = static_cast<int>(std::clamp<long long>(*parallel, 1, 32));

  // A port outside 1 to 65535 is refused rather than clamped.
  const auto port = whole_member(body, "port", 5201);
  if (!port || *port < 1 || *port > 65535)
    return std::string("Port must be a whole number from 1 to 65535");
  test.port = static_cast<int>(*port);

  // Any protocol other than exactly "udp" means TCP, and the bandwidth is checked and passed only
  // for UDP.
  test.udp = text_member(body, "protocol", "tcp") == "udp";
  test.bandwidth = text_member(body, "bandwidth", "0");
  if (test.udp) {
    if (test.bandwidth.empty()) test.bandwidth = "100M";
    // iperf3's own form: a rate with an optional K/M/G/T unit and burst.
    static const std::regex rate(R"([0-9]+(\.[0-9]+)?[KMGTkmgt]?(/[0-9]+)?)");
    // An empty UDP bandwidth becomes 100M first. "10M" and "1.5G/100" match, while "-1M" and "10
    // M" do not, because regex_match must cover the whole text.
    if (!std::regex_match(test.bandwidth, rate)) {
      return std::string("Bandwidth must be a rate such as 10M or 1G");
    }
  }
  test.reverse = boolean_member(body, "reverse");
  test.bidir = boolean_member(body, "bidir");
  if (test.reverse && test.bidir) return std::string("reverse and bidir cannot be combined");
  return test;
}

std::vector<std::string> iperf_arguments(const IperfTest& test) {
  // -J asks iperf3 for the JSON report that run_iperf parses. The server, the numbers and the
  // bandwidth each stay a separate argument.
  std::vector<std::string> args{iperf_program(),
                                "-c",
                                test.server,
                                "-t",
                                std::to_string(test.duration),
                                "-P",
                                std::to_string(test.parallel),
                                "-p",
                                std::to_string(test.port),
                                "-J"};
  if (test.udp) {
    args.insert(args.end(), {"-u", "-b", test.bandwidth});
  }
  if (test.reverse) args.push_back("-R");
  if (test.bidir) args.push_back("--bidir");
  return args;
}

nlohmann::json iperf_info() {
  // The three-second limit keeps a hung program from holding the request. Only the first line of
  // output is kept, with a trailing carriage return cut off.
  const ProcessResult version = run_process({iperf_program(), "--version"}, {.timeout_seconds = 3});
  std::string first_line = version.out.substr(0, version.out.find('\n'));
  if (!first_line.empty() && first_line.back() == '\r') first_line.pop_back();
  // A program that is missing, fails or prints nothing is reported as unavailable with an empty
  // version.
  const bool available = version.succeeded() && !utf8::trim(first_line).empty();
  return {
      {"iperf3_available", available},
      {"version", available ? first_line : ""},
      {"note", "iPerf3 requires iperf3 server running on target host: iperf3 -s"},
      {"modes", {"TCP bandwidth", "UDP bandwidth/jitter/loss", "Bidirectional", "Reverse mode"}},
      {"options",
       {{"duration", "Seconds to run test (default 10)"},
        {"parallel", "Parallel streams (default 1, max 128)"},
        {"protocol", "TCP or UDP"},
        {"bandwidth", "Target bandwidth for UDP (e.g. 10M, 100M)"},
        {"reverse", "Server sends, client receives"},
        {"bidir", "Bidirectional simultaneous"},
        {"port", "Server port (default 5201)"}}},
      {"limits",
       "iPerf3 tests raw IP/TCP/UDP throughput only. It does not test application protocols like "
       "DNP3 directly. For DNP3/industrial protocol testing, use dedicated tools (e.g. OpenDNP3, "
       "Aegis). iPerf3 can however test the underlying transport layer that DNP3 rides on."},
      {"command_example", "iperf3 -c SERVER_IP -t 10 -P 1 -u -b 100M"}};
}

IperfOutcome run_iperf(const IperfTest& test, double grace_seconds) {
  // The time-out grows with the test: 10 seconds with the default grace of 15 allows 25 seconds.
  const ProcessResult run =
      run_process(iperf_arguments(test), {.timeout_seconds = test.duration + grace_seconds});
  // The outcomes are checked in order: not started is 500, timed out is 504, and the report
  // decides the rest.
  if (!run.started) return {500, {{"error", NOT_INSTALLED}}};
  if (run.timed_out) return {504, {{"error", "Test timed out"}}};
  // Parsed without exceptions: output that is not JSON becomes a discarded value and is answered
  // as a failed test, with standard output and error joined in "raw".
  const nlohmann::json report = nlohmann::json::parse(run.out, nullptr, false);
  if (report.is_discarded() || !report.is_object()) {
    return {200,
            {{"success", false},
             {"error", "iperf3 not installed or server not reachable"},
             {"raw", run.out + run.err}}};
  }
  // iperf3 writes its own failures (a refused connection, a busy server)
  // into the report and may still exit with status 0.
  if (const auto error = report.find("error"); error != report.end()) {
    // An error that is not a string is sent as its JSON text.
    return {200,
            {{"success", false},
             {"error", error->is_string() ? error->get<std::string>() : error->dump()},
             {"raw", run.out}}};
  }
  return {200, {{"success", true}, {"data", report}, {"raw", run.out}}};
}

}  // namespace quelmo::diagnostics
