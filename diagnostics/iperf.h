// Throughput tests with iperf3 as a client against a server the user runs
// on the other host: the availability check, the argument rules and the
// run with iperf3's JSON report. Safe to call from any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <variant>
#include <vector>

namespace quelmo::diagnostics {

struct IperfTest {
  std::string server;
  int duration = 10;  // seconds, 1 to 60
  bool udp = false;
  int parallel = 1;  // streams, 1 to 32
  std::string bandwidth = "0";
  bool reverse = false;
  bool bidir = false;
  int port = 5201;
};

// Reads a run request: the test, or the text of a 400 answer.
std::variant<IperfTest, std::string> read_iperf_request(const nlohmann::json& body);

// The iperf3 argument list of `test`, program first.
std::vector<std::string> iperf_arguments(const IperfTest& test);

// The availability answer (GET /api/iperf_info).
nlohmann::json iperf_info();

struct IperfOutcome {
  int status = 200;
  nlohmann::json body;
};

// Runs `test` (time-out: its duration plus `grace_seconds`) and builds the
// answer: a report with "error" or no JSON report at all is a failure.
IperfOutcome run_iperf(const IperfTest& test, double grace_seconds = 15);

}  // namespace quelmo::diagnostics
