// One full poll cycle of a large inventory: 1,000 switches (980 simulated
// by snmpsimd on loopback, each its own address serving the parts of the
// 48-port stack capture that a poll reads, 59 interfaces; 20 addresses where
// nothing answers) polled by the monitor with
// the production time-out and retries. Prints the cycle's wall time, the
// CPU time of this process and of the simulated agents, and the peak
// resident memory of this process.
//
// Run: build/bench/cycle_benchmark [switches] [silent] [agents]
//      (as root: the agents bind UDP port 161 on 127.40.x.y)
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/process_cpu.h"
#include "poller/switch_monitor.h"
#include "support/sim_switch.h"

namespace {

using quelmo::bench::process_cpu_seconds;

constexpr const char* CAPTURE = "tests/sim/catalyst-3750-stack.snmprec";

// The subtrees a poll reads. Serving only these (about 3,300 of the
// capture's 51,000 records) answers the same poll and lets each agent index
// its 490 copies in minutes rather than an hour.
const char* const POLLED_SUBTREES[] = {"1.3.6.1.2.1.1.",
                                       "1.3.6.1.2.1.2.1.0",
                                       "1.3.6.1.2.1.2.2.1.",
                                       "1.3.6.1.2.1.31.1.1.1.15.",
                                       "1.3.6.1.4.1.9.2.1.5",
                                       "1.3.6.1.4.1.9.9.48.1.1.1.",
                                       "1.3.6.1.4.1.9.9.109.1.1.1.1.",
                                       "1.3.6.1.4.1.9.9.41.1.2.3.1.",
                                       "1.3.6.1.4.1.9.9.13.1."};

std::string polled_records() {
  std::ifstream in(quelmo::test::repo_path(CAPTURE));
  std::string line, records;
  while (std::getline(in, line)) {
    for (const char* subtree : POLLED_SUBTREES) {
      if (line.rfind(subtree, 0) == 0) {
        records += line + "\n";
        break;
      }
    }
  }
  return records;
}

std::string address(int first_octet_part, int n) {
  return "127." + std::to_string(first_octet_part) + "." + std::to_string(n / 250) + "." +
         std::to_string(n % 250 + 1);
}

long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

double own_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
         usage.ru_stime.tv_usec / 1e6;
}

int run(int switches, int silent, int agents) {
  const int answering = switches - silent;
  std::printf("starting %d simulated switches on %d agents...\n", answering, agents);
  const std::string records = polled_records();
  std::vector<std::unique_ptr<quelmo::test::SimSwitches>> daemons;
  for (int agent = 0; agent < agents; ++agent) {
    std::vector<quelmo::test::SimSwitch> share;
    for (int n = agent; n < answering; n += agents)
      share.push_back({.address = address(40, n), .records = records});
    daemons.push_back(std::make_unique<quelmo::test::SimSwitches>(share));
  }

  quelmo::SwitchMonitor monitor;  // production time-out (5 s) and retries (1)
  for (int n = 0; n < answering; ++n) monitor.add_switch(address(40, n));
  for (int n = 0; n < silent; ++n) monitor.add_switch(address(41, n));

  std::vector<double> agents_before;
  for (const auto& daemon : daemons) agents_before.push_back(process_cpu_seconds(daemon->pid()));
  const double own_before = own_cpu_seconds();
  const auto started = std::chrono::steady_clock::now();
  const long resident_before = resident_kib();
  monitor.poll_now();  // one cycle, POLL_CONCURRENCY switches at once
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const double own = own_cpu_seconds() - own_before;
  double agents_cpu = 0;
  for (std::size_t i = 0; i < daemons.size(); ++i) {
    agents_cpu += process_cpu_seconds(daemons[i]->pid()) - agents_before[i];
  }

  int ok = 0, timeout = 0, other = 0;
  std::size_t interfaces = 0;
  for (const auto& sw : monitor.get_all()) {
    ok += sw->poll_status == "ok";
    timeout += sw->poll_status == "timeout";
    other += sw->poll_status != "ok" && sw->poll_status != "timeout";
    interfaces += sw->interfaces.size();
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("\none poll cycle of %d switches (%d silent), %zu switches at once\n", switches,
              silent, quelmo::POLL_CONCURRENCY);
  std::printf("  wall time          %8.1f s (goal: under 60 s)\n", wall);
  std::printf("  quelmo CPU         %8.1f s\n", own);
  std::printf("  agents' CPU        %8.1f s (%d snmpsimd processes)\n", agents_cpu, agents);
  std::printf("  results            %d ok, %d timeout, %d other; %zu interfaces read\n", ok,
              timeout, other, interfaces);
  std::printf("  resident memory    %8ld KiB before the cycle, %ld KiB after (the records kept)\n",
              resident_before, resident_kib());
  std::printf("  peak memory        %8ld KiB (this process, with the agents' data it wrote)\n",
              usage.ru_maxrss);
  return ok == answering && timeout == silent ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const int switches = argc > 1 ? std::stoi(argv[1]) : 1000;
    const int silent = argc > 2 ? std::stoi(argv[2]) : 20;
    const int agents = argc > 3 ? std::stoi(argv[3]) : 2;
    return run(switches, silent, agents);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cycle_benchmark: %s\n", e.what());
    return 1;
  }
}
