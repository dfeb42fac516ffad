// The layer-2 views that read many switches at once, against the same read
// of one switch: the topology graph of 50 switches and a MAC lookup over 20.
// The switches are read by a bounded pool, so 50 should take no more than
// about five times one. Also prints a one-by-one read (the pool of one).
//
// Each switch has an agent of its own that takes 10 ms to answer each
// request, as the management CPU of a real switch does: one shared agent
// without delay would measure only how fast snmpsimd serves everyone in
// turn, not how a request over many switches waits on them.
//
// Run: build/bench/layer2_benchmark   (as root, or as a user allowed to
// bind UDP port 161 on 127.0.63.1 to 127.0.63.70)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "layer2/lookups.h"
#include "layer2/sim_network.h"
#include "layer2/topology.h"
#include "support/sim_switch.h"

namespace {

using Inventory = std::vector<std::shared_ptr<const quelmo::SwitchData>>;
constexpr int SWITCHES = 50;
constexpr int RUNS = 3;

const char* const DATA_FILES[] = {"tests/sim/layer2-sw1.snmprec", "tests/sim/layer2-sw2.snmprec",
                                  "tests/sim/layer2-sw3.snmprec"};
const char* const HOSTNAMES[] = {"sw1.lab.example", "sw2.lab.example", "sw3"};

constexpr const char* ANSWER_DELAY_MS = "10";

constexpr int LOOKUP_SWITCHES = 20;

std::string address(int i) { return "127.0.63." + std::to_string(i + 1); }

// The records of `data_file` with every answer delayed (snmpsim's delay
// variation). Values holding a comma (which the variation would split) are
// left out; the topology reads none of them.
std::string delayed(std::istream& in) {
  std::ostringstream out;
  for (std::string line; std::getline(in, line);) {
    const auto first = line.find('|');
    const auto second = line.find('|', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string oid = line.substr(0, first);
    std::string tag = line.substr(first + 1, second - first - 1);
    const std::string value = line.substr(second + 1);
    if (value.find(',') != std::string::npos) continue;
    std::string setting = "value=" + value;
    if (tag.ends_with('x')) {
      tag.pop_back();
      setting = "hexvalue=" + value;
    }
    out << oid << '|' << tag << ":delay|" << setting << ",wait=" << ANSWER_DELAY_MS << '\n';
  }
  return out.str();
}

std::string delayed_records(const char* data_file) {
  std::ifstream in(quelmo::test::repo_path(data_file));
  return delayed(in);
}

// An access switch of 8 ports with 24 MACs learned, three per port.
std::string access_switch_records(int n) {
  quelmo::layer2::test::SwitchRecords records{"access-" + std::to_string(n)};
  for (int port = 1; port <= 8; ++port) {
    records.ports.push_back({port, "GigabitEthernet1/0/" + std::to_string(port)});
    for (int k = 0; k < 3; ++k) {
      records.learned.push_back({fmt::format("00:00:5E:{:02X}:{:02X}:{:02X}", n, port, k), port});
    }
  }
  std::istringstream text(records.text());
  return delayed(text);
}

// Median seconds of RUNS MAC lookups over `switches`.
double lookup_seconds(const std::vector<quelmo::SwitchData>& switches, std::size_t max_parallel,
                      int& matches) {
  std::vector<double> times;
  for (int run = 0; run < RUNS; ++run) {
    const auto start = std::chrono::steady_clock::now();
    const auto answer = quelmo::layer2::mac_lookup("00:5E", "005E", switches, max_parallel);
    times.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    matches = answer.value("count", -1);
  }
  std::sort(times.begin(), times.end());
  return times[RUNS / 2];
}

// Median seconds of RUNS graphs of `inventory`; `links` gets the link count.
double median_seconds(const Inventory& inventory, std::size_t max_parallel, int& links) {
  std::vector<double> times;
  for (int run = 0; run < RUNS; ++run) {
    const auto start = std::chrono::steady_clock::now();
    const auto answer = quelmo::layer2::network_topology(inventory, {.max_parallel = max_parallel});
    times.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    links = answer.body.value("link_count", -1);
  }
  std::sort(times.begin(), times.end());
  return times[RUNS / 2];
}

}  // namespace

int main() {
  std::vector<std::unique_ptr<quelmo::test::SimSwitches>> agents;
  Inventory inventory;
  for (int i = 0; i < SWITCHES; ++i) {
    agents.push_back(
        std::make_unique<quelmo::test::SimSwitches>(std::vector<quelmo::test::SimSwitch>{
            {.address = address(i), .records = delayed_records(DATA_FILES[i % 3])}}));
    auto sw = std::make_shared<quelmo::SwitchData>();
    sw->ip = address(i);
    sw->hostname = HOSTNAMES[i % 3];
    sw->poll_status = "ok";
    inventory.push_back(sw);
  }

  int links = 0;
  const double one = median_seconds({inventory[1]}, 16, links);
  const double pooled = median_seconds(inventory, 16, links);
  const int pooled_links = links;
  const double serial = median_seconds(inventory, 1, links);
  std::printf("topology of 1 switch:                    %.3f s\n", one);
  std::printf("topology of %d switches, pool of 16:     %.3f s (%d links), %.1f x one switch\n",
              SWITCHES, pooled, pooled_links, pooled / one);
  std::printf("topology of %d switches, one by one:     %.3f s (%d links), %.1f x one switch\n",
              SWITCHES, serial, links, serial / one);

  std::vector<quelmo::SwitchData> lookup_switches;
  for (int i = 0; i < LOOKUP_SWITCHES; ++i) {
    const std::string ip = address(SWITCHES + i);
    agents.push_back(
        std::make_unique<quelmo::test::SimSwitches>(std::vector<quelmo::test::SimSwitch>{
            {.address = ip, .records = access_switch_records(i)}}));
    lookup_switches.push_back({});
    lookup_switches.back().ip = ip;
  }
  int matches = 0;
  const double one_lookup = lookup_seconds({lookup_switches.front()}, 16, matches);
  const double pooled_lookup = lookup_seconds(lookup_switches, 16, matches);
  const int pooled_matches = matches;
  const double serial_lookup = lookup_seconds(lookup_switches, 1, matches);
  std::printf("MAC lookup over 1 switch:                %.3f s\n", one_lookup);
  std::printf("MAC lookup over %d switches, pool of 16: %.3f s (%d matches), %.1f x one switch\n",
              LOOKUP_SWITCHES, pooled_lookup, pooled_matches, pooled_lookup / one_lookup);
  std::printf("MAC lookup over %d switches, one by one: %.3f s (%d matches), %.1f x one switch\n",
              LOOKUP_SWITCHES, serial_lookup, matches, serial_lookup / one_lookup);
  return pooled_links == links && pooled_matches == matches ? 0 : 1;
}
