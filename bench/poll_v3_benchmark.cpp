// Full poll of the largest captured switch (Catalyst 6509-E) by SNMPPoller
// over v2c and over SNMPv3 authPriv (SHA-256, AES-128), both answered by one
// snmpsimd on loopback in the same run. Polls alternate, so that both meet
// the same agent state; prints the median time of each and their ratio.
//
// Run: build/bench/poll_v3_benchmark [polls of each kind, default 15]
// (as root, or as a user allowed to bind UDP port 161 on 127.0.226.1)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "poller/snmp_credentials.h"
#include "poller/snmp_poller.h"
#include "support/sim_switch.h"

namespace {

using quelmo::SnmpCredentials;
using quelmo::SNMPPoller;

constexpr const char* CAPTURE = "tests/sim/catalyst-6509e.snmprec";
constexpr const char* ADDRESS = "127.0.226.1";

SnmpCredentials v3_credentials() {
  SnmpCredentials credentials;
  credentials.version = quelmo::SnmpVersion::v3;
  credentials.user = "bench";
  credentials.level = quelmo::SnmpSecurityLevel::auth_priv;
  credentials.auth_protocol = quelmo::SnmpAuthProtocol::sha256;
  credentials.auth_pass_phrase = "bench-auth-phrase";
  credentials.priv_protocol = quelmo::SnmpPrivProtocol::aes128;
  credentials.priv_pass_phrase = "bench-priv-phrase";
  credentials.context = "public";  // snmpsimd picks the data by context
  return credentials;
}

// Seconds of one full poll; throws when the poll did not read the capture.
double timed_poll(const SNMPPoller& poller, const SnmpCredentials& credentials) {
  const auto start = std::chrono::steady_clock::now();
  const auto data = poller.poll_switch(ADDRESS, credentials);
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  if (data.poll_status != "ok" || data.interfaces.size() != 459) {
    throw std::runtime_error("poll did not read the capture: " + data.error_message);
  }
  return elapsed.count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

int run(int polls) {
  const SNMPPoller poller;  // the production time-out and retries
  const SnmpCredentials v3 = v3_credentials();
  quelmo::test::SimSwitches sims(
      {{ADDRESS, CAPTURE}},
      {.v3_users = {{v3.user, "SHA256", v3.auth_pass_phrase, "AES128", v3.priv_pass_phrase}}});
  const SnmpCredentials v2c = SnmpCredentials::v2c(sims.v2c_community(0));

  // One poll of each first: snmpsimd indexes the file, net-snmp learns the engine.
  timed_poll(poller, v2c);
  timed_poll(poller, v3);
  std::vector<double> v2c_seconds;
  std::vector<double> v3_seconds;
  for (int i = 0; i < polls; ++i) {
    v2c_seconds.push_back(timed_poll(poller, v2c));
    v3_seconds.push_back(timed_poll(poller, v3));
  }
  const double v2c_median = median(v2c_seconds);
  const double v3_median = median(v3_seconds);
  std::printf("full poll of %s, %d polls of each kind, median\n", CAPTURE, polls);
  std::printf("  v2c                       %8.1f ms\n", v2c_median * 1000);
  std::printf("  v3 authPriv SHA-256/AES   %8.1f ms\n", v3_median * 1000);
  std::printf("  ratio v3 / v2c            %8.2f (goal: at most 1.3)\n", v3_median / v2c_median);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Failures end here, after the simulated agent has been stopped.
  try {
    return run(argc > 1 ? std::max(1, std::atoi(argv[1])) : 15);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "poll_v3_benchmark: %s\n", e.what());
    return 1;
  }
}
