// The layer-2 path between two hosts: both addresses resolved to MACs, the
// switch set widened with CDP neighbours that answer SNMP (at most three
// passes), the MAC table of every switch read, and every switch that has
// learned the destination MAC (in any VLAN) reported with the ports of both MACs and the
// neighbour behind the destination port. Read live at each call; safe from
// any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "layer2/parallel_read.h"
#include "layer2/table_readers.h"
#include "layer2/vlan_cam.h"
#include "poller/switch_data.h"

namespace quelmo::layer2 {

// How far a trace has come, for another thread to show, and the request to
// stop it. The trace reports its phase and, from the neighbour search on,
// how many switches of those it knows so far it has read in that phase. A
// cancelled trace starts no further read (a read under way ends at its own
// time-out) and returns early with whatever it has. Safe from any thread.
class TraceProgress {
 public:
  struct Snapshot {
    std::string phase;
    std::size_t switches_read = 0;
    std::size_t switches_known = 0;
  };

  void cancel() { cancelled_ = true; }
  bool cancelled() const { return cancelled_; }
  // The flag itself, for readers that take one.
  const std::atomic<bool>& cancel_flag() const { return cancelled_; }
  Snapshot snapshot() const;

  // For the trace: a phase that goes on counting, one that counts afresh
  // (none read of `switches_known`), more switches known, one more read.
  void start_phase(std::string phase);
  void start_phase(std::string phase, std::size_t switches_known);
  void set_known(std::size_t switches_known);
  void switch_read();

 private:
  std::atomic<bool> cancelled_{false};
  mutable std::mutex mutex_;  // guards the snapshot
  Snapshot snapshot_;
};

// The phases a trace reports, in order.
inline constexpr const char* PHASE_RESOLVING = "Resolving addresses";
inline constexpr const char* PHASE_NEIGHBOURS = "Finding neighbours";
inline constexpr const char* PHASE_MAC_TABLES = "Reading switches";
inline constexpr const char* PHASE_PATH = "Naming the path's neighbours";

struct TraceOptions {
  ReaderTimeouts readers{};    // the table readers
  double sysname_timeout = 2;  // per attempt of a new neighbour's sysName.0 (one retry)
  std::size_t max_parallel = SWITCH_READ_POOL;  // MAC and neighbour tables read at once
  // Told of the trace's progress, and asked between reads whether to stop;
  // none: the trace runs to its end unobserved.
  TraceProgress* progress = nullptr;
  LeftOutVlans left_out{};  // VLANs whose tables are not read
};

// The trace result {"src_ip", "dst_ip", "src_mac", "dst_mac", "path",
// "sw_count", "errors"}. `known_switches` are the inventory, in its order
// (`ip`, `hostname`, `snmp.credentials` used). A neighbour that is not in it
// is asked its name with the credentials of the switch that reported it,
// and with no other. MAC tables and neighbour tables
// are read concurrently; the result is that of a one-by-one read. A trace
// cancelled through `options.progress` returns soon after, its path empty.
nlohmann::json l2_trace(const std::string& src_ip, const std::string& dst_ip,
                        const std::vector<SwitchData>& known_switches,
                        const TraceOptions& options = {});

// A MAC-table entry as JSON ({"vlan", "bridge_port", "if_index", "if_descr",
// "if_oper", "if_alias"}).
nlohmann::json cam_entry_json(const CamEntry& entry);

}  // namespace quelmo::layer2
