// The node collection at the size of a large campus: 200 switches, each
// with 20 VLANs of 500 learnt MACs (2,000,000 sightings), against one
// collection interval (15 minutes) on this machine.
//
// 1. The store alone: 200 switches' collections recorded into an empty
//    nodes.db, then the same collections again (the steady state, every row
//    an update), then 1,000 random lookups of each kind: /api/nodes by full
//    MAC, by IP and by six hex digits, and one switch's current hosts.
// 2. The SNMP reads: `--switches N` simulated switches (snmpsimd on
//    127.0.238.x, each serving its VTP list, its interfaces, one CDP
//    neighbour, its ARP table and every VLAN's bridge tables under
//    "public@<vlan>") read by read_switch_nodes four switches at once, as
//    the collector does, then recorded. The agents run on the same two
//    cores as the reader, so their CPU time is measured and reported apart.
//
// Run: build/bench/nodes_benchmark [--switches N] [--agents N] [--queries N]
//                                  [--store-only | --snmp-only]
//      (as root, or as a user allowed to bind UDP port 161 on 127.0.238.x)
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/process_cpu.h"
#include "layer2/node_collector.h"
#include "layer2/node_lookups.h"
#include "layer2/node_store.h"
#include "layer2/parallel_read.h"
#include "support/sim_switch.h"

namespace {

using namespace std::chrono_literals;
using quelmo::bench::process_cpu_seconds;
using quelmo::layer2::NodeStore;
using quelmo::layer2::SwitchSighting;
using SteadyClock = std::chrono::steady_clock;

constexpr int STORE_SWITCHES = 200;
constexpr int VLANS = 20;
constexpr int FIRST_VLAN = 100;
constexpr int MACS_PER_VLAN = 500;
constexpr int MACS_PER_SWITCH = VLANS * MACS_PER_VLAN;
constexpr int PORTS = 48;
constexpr int UPLINK_PORT = PORTS;  // the CDP neighbour's port
constexpr int ARP_EVERY = 4;        // one MAC in four has an address
constexpr int MAX_SIM_SWITCHES = 200;
constexpr double INTERVAL_SECONDS = 15 * 60;

// A few real vendor prefixes, so that the vendor names are looked up as in use.
const char* const OUI_PREFIXES[] = {"00:1B:54", "3C:08:F6", "F4:CE:46", "00:50:56"};

double seconds_since(SteadyClock::time_point start) {
  return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

std::string switch_address(int sw) { return "127.0.238." + std::to_string(sw + 1); }
std::string switch_name(int sw) { return "access-" + std::to_string(sw); }

// MAC n of VLAN index v of switch sw: the sighting's number spread over the
// low 24 bits by an odd multiplier (a bijection), so the last six digits of
// every MAC differ and look random, as a partial search sees them.
std::string mac_of(int sw, int v, int n) {
  const auto index = static_cast<std::uint32_t>((sw * VLANS + v) * MACS_PER_VLAN + n);
  const std::uint32_t low = (index * 2654435761u) & 0xFFFFFF;
  return fmt::format("{}:{:02X}:{:02X}:{:02X}", OUI_PREFIXES[index % 4], low >> 16,
                     (low >> 8) & 0xFF, low & 0xFF);
}

bool has_address(int n) { return n % ARP_EVERY == 0; }

// The address paired with MAC n (when it has one): unique, on 127.1-8.x.x,
// never contacted.
std::string address_of(int sw, int v, int n) {
  const int index = ((sw * VLANS + v) * MACS_PER_VLAN + n) / ARP_EVERY;
  return fmt::format("127.{}.{}.{}", 1 + index / 65536, (index / 256) % 256, index % 256);
}

int port_of(int n) { return n % PORTS + 1; }
std::string port_name(int port) { return "GigabitEthernet1/0/" + std::to_string(port); }

// What one collection of switch sw reads: 10,000 sightings, 2,500 pairs.
SwitchSighting collection_of(int sw, quelmo::TimePoint time) {
  SwitchSighting collection{switch_address(sw), time, {}, {}};
  collection.sightings.reserve(MACS_PER_SWITCH);
  for (int v = 0; v < VLANS; ++v) {
    for (int n = 0; n < MACS_PER_VLAN; ++n) {
      const int port = port_of(n);
      collection.sightings.push_back({mac_of(sw, v, n), FIRST_VLAN + v, port_name(port),
                                      "desk " + std::to_string(port), port == UPLINK_PORT});
      if (has_address(n)) collection.addresses.push_back({mac_of(sw, v, n), address_of(sw, v, n)});
    }
  }
  return collection;
}

struct Percentiles {
  double p50 = 0, p99 = 0, max = 0;
};

Percentiles percentiles(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[ms.size() * 99 / 100], ms.back()};
}

// A fresh folder under /tmp, removed with its files.
class ScratchFolder {
 public:
  ScratchFolder() {
    char name[] = "/tmp/quelmo-nodes-bench-XXXXXX";
    if (mkdtemp(name) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = name;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::uintmax_t size_on_disk(const std::filesystem::path& file) {
  std::error_code error;
  const auto size = std::filesystem::file_size(file, error);
  return error ? 0 : size;
}

// Records every switch's collection at `time`; the per-switch times in ms.
std::vector<double> record_all(NodeStore& store, quelmo::TimePoint time) {
  std::vector<double> ms;
  for (int sw = 0; sw < STORE_SWITCHES; ++sw) {
    const SwitchSighting collection = collection_of(sw, time);
    const auto start = SteadyClock::now();
    store.record(collection);
    ms.push_back(seconds_since(start) * 1000);
  }
  return ms;
}

// Bytes this process has had written to storage, from /proc (0 when unknown).
double written_megabytes() {
  std::ifstream io("/proc/self/io");
  std::string line;
  while (std::getline(io, line)) {
    if (line.rfind("write_bytes:", 0) == 0) return std::stod(line.substr(12)) / 1e6;
  }
  return 0;
}

void print_recording(const char* what, const std::vector<double>& ms, double written_mb) {
  double total = 0;
  for (const double m : ms) total += m;
  const Percentiles p = percentiles(ms);
  std::printf(
      "  %-34s %7.1f s total, per switch %.0f ms mean, %.0f ms p50, %.0f ms max; "
      "%.0f MB written\n",
      what, total / 1000, total / static_cast<double>(ms.size()), p.p50, p.max, written_mb);
}

// Times `queries` calls of `ask` (given a random number), in ms; `ask`
// returns false when the answer is wrong, which counts as a failure.
template <typename Ask>
void time_queries(const char* what, int queries, std::mt19937& random, Ask ask, int& failures) {
  std::vector<double> ms;
  for (int q = 0; q < queries; ++q) {
    const std::uint32_t pick = random();
    const auto start = SteadyClock::now();
    const bool right = ask(pick);
    ms.push_back(seconds_since(start) * 1000);
    if (!right) ++failures;
  }
  const Percentiles p = percentiles(ms);
  std::printf("  %-34s p50 %7.2f ms  p99 %7.2f ms  max %7.2f ms\n", what, p.p50, p.p99, p.max);
}

bool store_part(int queries) {
  std::printf("node store: %d switches x %d VLANs x %d MACs = %d sightings, %d address pairs\n",
              STORE_SWITCHES, VLANS, MACS_PER_VLAN, STORE_SWITCHES * MACS_PER_SWITCH,
              STORE_SWITCHES * MACS_PER_SWITCH / ARP_EVERY);
  ScratchFolder folder;
  const auto file = folder.path() / quelmo::layer2::NODES_DATABASE_FILE;
  NodeStore store(file);
  store.open();
  const quelmo::TimePoint first = std::chrono::system_clock::from_time_t(1'800'000'000);

  double written = written_megabytes();
  const auto first_times = record_all(store, first);
  print_recording("first collection (all new):", first_times, written_megabytes() - written);
  written = written_megabytes();
  const auto next_times = record_all(store, first + 15min);
  print_recording("next collection (all updates):", next_times, written_megabytes() - written);
  const std::int64_t count = store.sighting_count();
  std::printf("  sightings stored                   %lld (expected %d)\n",
              static_cast<long long>(count), STORE_SWITCHES * MACS_PER_SWITCH);
  std::printf("  database                           %.1f MB (file %.1f MB, WAL %.1f MB)\n",
              static_cast<double>(store.database_bytes()) / 1e6,
              static_cast<double>(size_on_disk(file)) / 1e6,
              static_cast<double>(size_on_disk(file.string() + "-wal")) / 1e6);

  const quelmo::layer2::OuiVendors vendors;
  quelmo::layer2::SwitchNames names;
  for (int sw = 0; sw < STORE_SWITCHES; ++sw) names[switch_address(sw)] = {switch_name(sw), {}};
  std::mt19937 random(26);
  struct Host {
    int sw, v, n;
  };
  const auto host = [](std::uint32_t pick, bool with_address) {
    Host h{static_cast<int>(pick % STORE_SWITCHES), static_cast<int>(pick / 200 % VLANS),
           static_cast<int>(pick / 4000 % MACS_PER_VLAN)};
    if (with_address) h.n -= h.n % ARP_EVERY;
    return h;
  };
  // The answer names the host, on its port, with its address when it has one.
  const auto finds = [](const nlohmann::json& answer, const Host& h) {
    const std::string mac = mac_of(h.sw, h.v, h.n);
    for (const auto& node : answer["nodes"]) {
      if (node["mac"] == mac) {
        return node["port"] == port_name(port_of(h.n)) && node["current"] == true &&
               (!has_address(h.n) || node["ip"] == address_of(h.sw, h.v, h.n));
      }
    }
    return false;
  };
  int failures = 0;
  std::printf("lookups over %lld sightings, %d random queries each:\n",
              static_cast<long long>(count), queries);
  const auto ask = [&](const std::string& query) {
    return quelmo::layer2::find_nodes(store, vendors, names, query);
  };
  time_queries(
      "/api/nodes by full MAC:", queries, random,
      [&](std::uint32_t pick) {
        const Host h = host(pick, false);
        return finds(ask(mac_of(h.sw, h.v, h.n)), h);
      },
      failures);
  time_queries(
      "/api/nodes by IP:", queries, random,
      [&](std::uint32_t pick) {
        const Host h = host(pick, true);
        return finds(ask(address_of(h.sw, h.v, h.n)), h);
      },
      failures);
  time_queries(
      "one switch's current hosts:", queries, random,
      [&](std::uint32_t pick) {
        const auto rows = store.current_of_switch(switch_address(static_cast<int>(pick % 200)));
        return rows.size() == MACS_PER_SWITCH;
      },
      failures);
  time_queries(
      "/api/nodes by last 6 hex digits:", queries, random,
      [&](std::uint32_t pick) {
        const Host h = host(pick, false);
        const std::string mac = mac_of(h.sw, h.v, h.n);
        return finds(ask(mac.substr(9)), h);  // "DD:EE:FF"
      },
      failures);
  std::printf("  wrong answers                      %d\n", failures);
  return count == STORE_SWITCHES * MACS_PER_SWITCH && failures == 0;
}

double own_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::string hex_octets(const std::string& mac) {
  std::string hex;
  for (const char c : mac) {
    if (c != ':') hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return hex;
}

std::string decimal_octets(const std::string& mac) {
  std::string out;
  for (std::size_t i = 0; i < mac.size(); i += 3) {
    if (!out.empty()) out += '.';
    out += std::to_string(std::stoi(mac.substr(i, 2), nullptr, 16));
  }
  return out;
}

// The default community's records: uptime, name, 48 interfaces, VTP, one
// CDP neighbour (the next switch, on the uplink port), the ARP table.
std::string switch_records(int sw, int switches) {
  std::string r =
      fmt::format("1.3.6.1.2.1.1.3.0|67|12345\n1.3.6.1.2.1.1.5.0|4|{}\n", switch_name(sw));
  for (int p = 1; p <= PORTS; ++p) {
    r += fmt::format("1.3.6.1.2.1.2.2.1.2.{}|4|{}\n", p, port_name(p));
    r += fmt::format("1.3.6.1.2.1.2.2.1.8.{}|2|1\n", p);
    r += fmt::format("1.3.6.1.2.1.31.1.1.1.18.{}|4|desk {}\n", p, p);
  }
  for (int v = 0; v < VLANS; ++v) {
    for (int n = 0; n < MACS_PER_VLAN; n += ARP_EVERY) {
      r += fmt::format("1.3.6.1.2.1.4.22.1.2.1.{}|4x|{}\n", address_of(sw, v, n),
                       hex_octets(mac_of(sw, v, n)));
    }
  }
  const int next = (sw + 1) % switches;
  r += fmt::format("1.3.6.1.4.1.9.9.23.1.2.1.1.4.{}.1|4x|7f00ee{:02x}\n", UPLINK_PORT, next + 1);
  r += fmt::format("1.3.6.1.4.1.9.9.23.1.2.1.1.6.{}.1|4|{}\n", UPLINK_PORT, switch_name(next));
  r += fmt::format("1.3.6.1.4.1.9.9.23.1.2.1.1.7.{}.1|4|{}\n", UPLINK_PORT, port_name(PORTS));
  // Each VLAN operational (state 1) and ethernet (type 1), and the four
  // defaults every Catalyst lists, which are never read.
  std::vector<int> listed;
  for (int v = 0; v < VLANS; ++v) listed.push_back(FIRST_VLAN + v);
  for (int vlan = 1002; vlan <= 1005; ++vlan) listed.push_back(vlan);
  for (const int column : {2, 3}) {
    for (const int vlan : listed)
      r += fmt::format("1.3.6.1.4.1.9.9.46.1.3.1.1.{}.1.{}|2|1\n", column, vlan);
  }
  return r;
}

// One VLAN's bridge tables under "public@<vlan>": bridge port p is
// interface p; every MAC learnt (status 3).
std::string vlan_records(int sw, int v) {
  std::string r = fmt::format("1.3.6.1.2.1.1.5.0|4|{}\n", switch_name(sw));
  for (int p = 1; p <= PORTS; ++p) r += fmt::format("1.3.6.1.2.1.17.1.4.1.2.{}|2|{}\n", p, p);
  for (int n = 0; n < MACS_PER_VLAN; ++n) {
    r += fmt::format("1.3.6.1.2.1.17.4.3.1.2.{}|2|{}\n", decimal_octets(mac_of(sw, v, n)),
                     port_of(n));
  }
  for (int n = 0; n < MACS_PER_VLAN; ++n)
    r += fmt::format("1.3.6.1.2.1.17.4.3.1.3.{}|2|3\n", decimal_octets(mac_of(sw, v, n)));
  return r;
}

// What one collection of the simulated switches took and gave.
struct Round {
  double read_wall = 0;   // every switch read, four at once
  double own_cpu = 0;     // this process during the read
  double agents_cpu = 0;  // the snmpsimd processes during the read
  double store_wall = 0;  // recording every read
  std::size_t sightings = 0, pairs = 0, uplinks = 0, skipped = 0, errors = 0;
};

Round collect_round(const std::vector<quelmo::SwitchData>& inventory,
                    const std::set<std::string>& switch_names,
                    const std::vector<std::unique_ptr<quelmo::test::SimSwitches>>& agents,
                    NodeStore& store, quelmo::TimePoint now) {
  const quelmo::Layer2Values settings;
  const quelmo::layer2::NodeCollectorOptions options;  // the collector's defaults
  Round round;
  std::vector<double> agents_before;
  for (const auto& agent : agents) agents_before.push_back(process_cpu_seconds(agent->pid()));
  const double own_before = own_cpu_seconds();
  const auto started = SteadyClock::now();
  const auto reads = quelmo::layer2::read_all(
      inventory, options.switches_at_once, [&](const quelmo::SwitchData& sw) {
        return quelmo::layer2::read_switch_nodes(sw, switch_names, settings, options, now);
      });
  round.read_wall = seconds_since(started);
  round.own_cpu = own_cpu_seconds() - own_before;
  for (std::size_t i = 0; i < agents.size(); ++i)
    round.agents_cpu += process_cpu_seconds(agents[i]->pid()) - agents_before[i];

  const auto store_started = SteadyClock::now();
  for (const auto& read : reads) {
    if (read.error) {
      ++round.errors;
      std::printf("  error: %s %s\n", read.sighting.switch_ip.c_str(), read.error->c_str());
      continue;
    }
    round.skipped += read.skipped.size();
    store.record(read.sighting);
    round.sightings += read.sighting.sightings.size();
    round.pairs += read.sighting.addresses.size();
    for (const auto& seen : read.sighting.sightings) round.uplinks += seen.uplink;
  }
  round.store_wall = seconds_since(store_started);
  return round;
}

void print_round(const char* what, const Round& round, int switches) {
  std::printf("  %s\n", what);
  std::printf("    read, 4 switches at once         %7.1f s wall, %.2f s per switch\n",
              round.read_wall, round.read_wall / switches);
  std::printf(
      "    CPU during the read              %7.1f s quelmo, %.1f s snmpsimd (%.0f%% of "
      "the CPU used; 2 cores give %.1f CPU s)\n",
      round.own_cpu, round.agents_cpu,
      100 * round.agents_cpu / std::max(round.own_cpu + round.agents_cpu, 1e-9),
      2 * round.read_wall);
  std::printf("    recorded                         %7.1f s, %.3f s per switch\n", round.store_wall,
              round.store_wall / switches);
  // Every port holds about 200 MACs over its 20 VLANs, past the uplink
  // threshold, so every sighting is marked uplink.
  std::printf(
      "    sightings %zu, address pairs %zu, marked uplink %zu, VLANs skipped %zu, "
      "switches failed %zu\n",
      round.sightings, round.pairs, round.uplinks, round.skipped, round.errors);
}

bool snmp_part(int switches, int agent_count) {
  std::printf(
      "\nSNMP collection: %d simulated switches x %d VLANs x %d MACs on %d snmpsimd "
      "processes; starting them...\n",
      switches, VLANS, MACS_PER_VLAN, agent_count);
  const auto start_agents = SteadyClock::now();
  std::vector<std::unique_ptr<quelmo::test::SimSwitches>> agents;
  for (int agent = 0; agent < agent_count; ++agent) {
    std::vector<quelmo::test::SimSwitch> share;
    for (int sw = agent; sw < switches; sw += agent_count) {
      quelmo::test::SimSwitch sim{.address = switch_address(sw),
                                  .records = switch_records(sw, switches)};
      for (int v = 0; v < VLANS; ++v)
        sim.community_records.emplace_back(fmt::format("public@{}", FIRST_VLAN + v),
                                           vlan_records(sw, v));
      share.push_back(std::move(sim));
    }
    if (!share.empty())
      agents.push_back(std::make_unique<quelmo::test::SimSwitches>(std::move(share)));
  }
  std::printf("  agents ready                       %.1f s\n", seconds_since(start_agents));

  std::vector<quelmo::SwitchData> inventory;
  std::set<std::string> switch_names;
  for (int sw = 0; sw < switches; ++sw) {
    quelmo::SwitchData data;
    data.ip = switch_address(sw);
    data.hostname = switch_name(sw);
    data.snmp.credentials = quelmo::SnmpCredentials::v2c("public");
    switch_names.insert(data.ip);
    switch_names.insert(data.hostname);
    inventory.push_back(std::move(data));
  }
  ScratchFolder folder;
  NodeStore store(folder.path() / quelmo::layer2::NODES_DATABASE_FILE);
  store.open();
  const quelmo::TimePoint now = std::chrono::system_clock::now();
  // snmpsimd indexes each data file when it is first asked, so the first
  // round carries that cost on the agents' side; the second is the steady
  // state, and its records are updates.
  const Round first = collect_round(inventory, switch_names, agents, store, now);
  print_round("first collection (agents index their data on first use; store empty):", first,
              switches);
  const Round next = collect_round(inventory, switch_names, agents, store, now + 15min);
  print_round("next collection (steady state; every record an update):", next, switches);
  const std::int64_t stored = store.sighting_count();
  const std::size_t expected = static_cast<std::size_t>(switches) * MACS_PER_SWITCH;
  std::printf("  stored %lld sightings (expected %zu)\n", static_cast<long long>(stored), expected);

  // Four switches at once keep both cores busy here, so the time grows with
  // the number of switches: scale the steady round.
  const double per_switch = next.read_wall / switches;
  const double store_per_switch = next.store_wall / switches;
  const double scaled = (per_switch + store_per_switch) * STORE_SWITCHES;
  const double own_per_switch = next.own_cpu / switches;
  // The reads spread over both cores; the records are made one after another.
  const double quelmo_only = (own_per_switch / 2 + store_per_switch) * STORE_SWITCHES;
  std::printf(
      "\n  200 switches, scaled from the steady round: (%.2f s read + %.3f s store) x "
      "200 = %.0f s, %s the %.0f s interval\n",
      per_switch, store_per_switch, scaled, scaled <= INTERVAL_SECONDS ? "within" : "beyond",
      INTERVAL_SECONDS);
  std::printf(
      "  The agents' %.2f CPU s per switch share the two cores here; real switches answer "
      "on their own CPUs.\n  quelmo's own share: (%.3f CPU s read / 2 cores + %.3f s "
      "store) x 200 = %.0f s at the least.\n",
      next.agents_cpu / switches, own_per_switch, store_per_switch, quelmo_only);
  const auto right = [&](const Round& round) {
    return round.errors == 0 && round.skipped == 0 && round.sightings == expected &&
           round.pairs == expected / ARP_EVERY;
  };
  return right(first) && right(next) && stored == static_cast<std::int64_t>(expected);
}

struct Options {
  int switches = 20;
  int agents = 2;
  int queries = 1000;
  bool store = true;
  bool snmp = true;
};

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto number = [&] {
      if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a number");
      return std::stoi(argv[++i]);
    };
    if (arg == "--switches") {
      options.switches = number();
    } else if (arg == "--agents") {
      options.agents = number();
    } else if (arg == "--queries") {
      options.queries = number();
    } else if (arg == "--store-only") {
      options.snmp = false;
    } else if (arg == "--snmp-only") {
      options.store = false;
    } else {
      throw std::invalid_argument("unknown argument " + arg);
    }
  }
  if (options.switches < 1 || options.switches > MAX_SIM_SWITCHES || options.agents < 1 ||
      options.queries < 1) {
    throw std::invalid_argument(
        fmt::format("--switches 1-{}, --agents and --queries at least 1", MAX_SIM_SWITCHES));
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as it comes, also into a file
    const Options options = parse(argc, argv);
    bool right = true;
    if (options.store) right = store_part(options.queries) && right;
    if (options.snmp) right = snmp_part(options.switches, options.agents) && right;
    return right ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "nodes_benchmark: %s\n", e.what());
    return 2;
  }
}
