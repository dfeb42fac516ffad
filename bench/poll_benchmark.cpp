// Full poll of the largest captured switch (Catalyst 6509-E, 459 interfaces)
// by SNMPPoller (GETBULK walks), against the same reads made with net-snmp's
// command-line tools (snmpget for the two GETs, snmpwalk's GETNEXT reads for
// the fifteen walks, bounded to the same row counts with -CE), both served by
// one snmpsimd on loopback. Prints the time ratio, the SNMP requests of one
// poll as the agent counted them against the GETNEXT reads of the same rows,
// and the peak memory.
//
// Run: build/bench/poll_benchmark   (as root, or as a user allowed to bind
// UDP port 161 on 127.0.9.1 and 127.0.9.2)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "poller/snmp_poller.h"
#include "support/sim_switch.h"

extern char** environ;

namespace {

using quelmo::SNMPPoller;

constexpr const char* CAPTURE = "tests/sim/catalyst-6509e.snmprec";
constexpr const char* TIMED_ADDRESS = "127.0.9.1";
constexpr const char* COUNTED_ADDRESS = "127.0.9.2";

struct Walk {
  std::string_view oid;
  int max_rows;
};

const std::vector<Walk> WALKS = {
    {quelmo::OID_IF_DESCR, quelmo::INTERFACE_ROWS},
    {quelmo::OID_IF_OPERSTATUS, quelmo::INTERFACE_ROWS},
    {quelmo::OID_IF_ADMINSTATUS, quelmo::INTERFACE_ROWS},
    {quelmo::OID_IF_INERRORS, quelmo::INTERFACE_ROWS},
    {quelmo::OID_IF_OUTERRORS, quelmo::INTERFACE_ROWS},
    {quelmo::OID_IF_INDISCARDS, quelmo::INTERFACE_ROWS},
    {quelmo::OID_IF_SPEED, quelmo::INTERFACE_ROWS},
    {quelmo::OID_IF_HIGHSPEED, quelmo::INTERFACE_ROWS},
    {quelmo::OID_SYSLOG_MSG, quelmo::SYSLOG_WALK_ROWS},
    {quelmo::OID_SYSLOG_SEV, quelmo::SYSLOG_WALK_ROWS},
    {quelmo::OID_SYSLOG_FACILITY, quelmo::SYSLOG_WALK_ROWS},
    {quelmo::OID_SYSLOG_TIMESTAMP, quelmo::SYSLOG_WALK_ROWS},
    {quelmo::OID_CISCO_ENVMON_TEMP_STATE, quelmo::ENVMON_ROWS},
    {quelmo::OID_CISCO_ENVMON_VOLT_STATE, quelmo::ENVMON_ROWS},
    {quelmo::OID_CISCO_ENVMON_SUPP_STATE, quelmo::ENVMON_ROWS},
};

// OIDs of the capture, in file order (the file is sorted by OID).
std::vector<std::string> capture_oids() {
  std::ifstream in(quelmo::test::repo_path(CAPTURE));
  std::vector<std::string> oids;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    oids.push_back(line.substr(0, line.find('|')));
  }
  return oids;
}

struct WalkPlan {
  std::vector<std::string> end_oids;  // -CE bound per walk, empty when none is needed
  int getnext_requests = 2;           // the same reads made with GETNEXT
};

// One GETNEXT per row read, plus the one that finds the end when a column
// has fewer rows than its limit.
WalkPlan plan_walks() {
  const std::vector<std::string> oids = capture_oids();
  WalkPlan plan;
  for (const Walk& walk : WALKS) {
    const std::string prefix = std::string(walk.oid) + ".";
    std::vector<std::string> rows;
    for (const auto& oid : oids) {
      if (oid.rfind(prefix, 0) == 0) rows.push_back(oid);
    }
    const int count = static_cast<int>(rows.size());
    plan.getnext_requests += count >= walk.max_rows ? walk.max_rows : count + 1;
    plan.end_oids.push_back(count > walk.max_rows ? rows[walk.max_rows] : "");
  }
  return plan;
}

void run_tool(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    throw std::runtime_error("cannot run " + args[0]);
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(args[0] + " failed");
}

// The reads of one poll, each with its own process as a script would make them.
void tools_poll(const std::string& ip, const WalkPlan& plan) {
  const std::vector<std::string> common = {"-v2c", "-c", "public", "-On", "-t", "5", "-r", "1"};
  auto command = [&](const char* tool) {
    std::vector<std::string> args = {tool};
    args.insert(args.end(), common.begin(), common.end());
    return args;
  };
  auto get = command("snmpget");
  get.push_back(ip);
  for (auto oid : {quelmo::OID_SYSNAME, quelmo::OID_SYSDESCR, quelmo::OID_SYSUPTIME,
                   quelmo::OID_SYSLOCATION, quelmo::OID_SYSCONTACT, quelmo::OID_CPU_1MIN,
                   quelmo::OID_CPU_5MIN, quelmo::OID_IF_NUMBER}) {
    get.emplace_back(oid);
  }
  run_tool(get);
  auto memory = command("snmpget");
  memory.push_back(ip);
  memory.emplace_back(quelmo::OID_MEM_USED);
  memory.emplace_back(quelmo::OID_MEM_FREE);
  run_tool(memory);
  for (std::size_t i = 0; i < WALKS.size(); ++i) {
    auto walk = command("snmpwalk");
    walk.push_back("-CI");  // no GET of the root when the subtree is empty
    if (!plan.end_oids[i].empty()) {
      walk.push_back("-CE");
      walk.push_back(plan.end_oids[i]);
    }
    walk.push_back(ip);
    walk.emplace_back(WALKS[i].oid);
    run_tool(walk);
  }
}

// A "VmRSS:"-style field of /proc/self/status in KiB, -1 when unknown.
long status_kib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
  }
  return -1;
}

// Keeps the mean wall time per iteration of each benchmark.
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
        seconds[run.run_name.function_name] = run.real_accumulated_time / run.iterations;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> seconds;
};

}  // namespace

int run(int argc, char** argv) {
  const SNMPPoller poller;  // the production time-out and retries
  quelmo::test::SimSwitches timed({{TIMED_ADDRESS, CAPTURE}});
  const WalkPlan plan = plan_walks();

  // Requests of one poll, as the agent logs them.
  int requests = 0;
  {
    quelmo::test::SimSwitches counted({{COUNTED_ADDRESS, CAPTURE}}, {.log_requests = true});
    const auto data = poller.poll_switch(COUNTED_ADDRESS);
    if (data.poll_status != "ok") throw std::runtime_error("poll failed: " + data.error_message);
    requests = counted.request_count();
  }

  benchmark::RegisterBenchmark("quelmo_poll",
                               [&](benchmark::State& state) {
                                 for (auto _ : state) {
                                   const auto data = poller.poll_switch(TIMED_ADDRESS);
                                   if (data.poll_status != "ok" || data.interfaces.size() != 459) {
                                     state.SkipWithError("poll did not read the capture");
                                   }
                                 }
                               })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->MinTime(3);
  benchmark::RegisterBenchmark("netsnmp_tools",
                               [&](benchmark::State& state) {
                                 for (auto _ : state) tools_poll(TIMED_ADDRESS, plan);
                               })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->MinTime(3);

  const long resident_before = status_kib("VmRSS:");
  benchmark::Initialize(&argc, argv);
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();

  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("\nfull poll of %s\n", CAPTURE);
  if (collector.seconds.count("quelmo_poll") && collector.seconds.count("netsnmp_tools")) {
    const double ours = collector.seconds["quelmo_poll"];
    const double tools = collector.seconds["netsnmp_tools"];
    std::printf("  quelmo poll      %8.1f ms\n", ours * 1000);
    std::printf("  net-snmp tools   %8.1f ms\n", tools * 1000);
    std::printf("  ratio            %8.2f (goal: at most 0.15)\n", ours / tools);
  }
  std::printf("  requests/poll    %8d (GETNEXT reads of the same rows: %d)\n", requests,
              plan.getnext_requests);
  std::printf("  peak memory      %8ld KiB (whole process, with the agent set-up)\n",
              usage.ru_maxrss);
  std::printf("  resident         %8ld KiB before the polls, %ld KiB after\n", resident_before,
              status_kib("VmRSS:"));
  return requests < plan.getnext_requests ? 0 : 1;
}

int main(int argc, char** argv) {
  // Failures end here, after the simulated agents have been stopped.
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "poll_benchmark: %s\n", e.what());
    return 1;
  }
}
