// The node collector: on its own interval (and on demand) reads every
// switch's MAC table of every VLAN, its ARP table and its neighbour tables,
// marks the uplink ports, and stores what it saw in the node store. A few
// switches are read at once; each within its budget (vlan_cam.h). Old
// sightings are pruned after each run. Safe to call from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/time_text.h"
#include "layer2/layer2_settings.h"
#include "layer2/node_store.h"
#include "layer2/vlan_cam.h"
#include "poller/switch_data.h"

namespace quelmo {
class SwitchMonitor;
}

namespace quelmo::layer2 {

struct NodeCollectorOptions {
  ReaderTimeouts timeouts{};
  std::size_t switches_at_once = 4;
  std::size_t vlans_at_once = 4;
  std::chrono::milliseconds switch_budget{120'000};
  // The first run after start: soon, so that a new installation shows hosts
  // without waiting a whole interval, but after the first polls.
  std::chrono::seconds first_run_delay{90};
};

// What reading one switch gave.
struct SwitchNodeRead {
  SwitchSighting sighting;
  std::vector<SkippedVlan> skipped;
  // Why nothing was read (the switch did not answer its first question);
  // the store then keeps what it had.
  std::optional<std::string> error;
};

// Reads one switch, after one quick question (sysUpTime) so that a switch
// that does not answer costs seconds, not its whole budget. Once `stop`
// holds true, no further table is asked for. Ports with a neighbour that is one of
// `switch_names` (inventory addresses and host names) or with more than `uplink_threshold` MACs are
// uplinks.
SwitchNodeRead read_switch_nodes(const SwitchData& sw, const std::set<std::string>& switch_names,
                                 const Layer2Values& settings, const NodeCollectorOptions& options,
                                 TimePoint now, const std::atomic<bool>* stop = nullptr);

// {"switch", "vlan", "reason"} for each skipped VLAN of a run.
struct RunSkip {
  std::string switch_ip;
  SkippedVlan vlan;
};

class NodeCollector {
 public:
  NodeCollector(NodeStore& store, const SwitchMonitor& monitor, const Layer2Settings& settings,
                const Clock& clock, NodeCollectorOptions options = {});
  ~NodeCollector();
  NodeCollector(const NodeCollector&) = delete;
  NodeCollector& operator=(const NodeCollector&) = delete;

  // Starts the collector's thread; the first run follows first_run_delay.
  void start();
  // Ends the thread; a run under way stops asking for tables, stores
  // nothing more and ends within a few request time-outs.
  void stop();

  // Asks for a run now on the collector's thread; false when one is running
  // or asked for already.
  bool request_collection();
  // One run on the calling thread; its summary (also kept as the last run).
  nlohmann::json collect();

  // {"running", "interval_minutes", "next_run", "sightings", "database_bytes",
  //  "last_run"}.
  nlohmann::json status() const;

 private:
  void run_loop();

  NodeStore& store_;
  const SwitchMonitor& monitor_;
  const Layer2Settings& settings_;
  const Clock& clock_;
  const NodeCollectorOptions options_;

  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable wake_;
  std::atomic<bool> stopping_reads_{false};  // read without the lock by the switch reads
  bool stopping_ = false;
  bool requested_ = false;
  bool running_ = false;
  std::optional<TimePoint> next_run_;
  std::thread thread_;
};

}  // namespace quelmo::layer2
