// The layer-2 path between two hosts: both addresses resolved to MACs, the
// switch set widened with CDP neighbours that answer SNMP (at most three
// passes), the MAC table of every switch read, and every switch that has
// learned the destination MAC (in any VLAN) reported with the ports of both MACs and the
// neighbour behind the destination port. Read live at each call; safe from
// any thread.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "layer2/parallel_read.h"
#include "layer2/table_readers.h"
#include "poller/switch_data.h"

namespace quelmo::layer2 {

struct TraceOptions {
  ReaderTimeouts readers{};    // the table readers
  double sysname_timeout = 2;  // per attempt of a new neighbour's sysName.0 (one retry)
  std::size_t max_parallel = SWITCH_READ_POOL;  // MAC and neighbour tables read at once
};

// The trace result {"src_ip", "dst_ip", "src_mac", "dst_mac", "path",
// "sw_count", "errors"}. `known_switches` are the inventory, in its order
// (`ip`, `hostname`, `snmp.credentials` used). A neighbour that is not in it
// is asked its name with the credentials of the switch that reported it,
// and with no other. MAC tables and neighbour tables
// are read concurrently; the result is that of a one-by-one read.
nlohmann::json l2_trace(const std::string& src_ip, const std::string& dst_ip,
                        const std::vector<SwitchData>& known_switches,
                        const TraceOptions& options = {});

// A MAC-table entry as JSON ({"vlan", "bridge_port", "if_index", "if_descr",
// "if_oper", "if_alias"}).
nlohmann::json cam_entry_json(const CamEntry& entry);

}  // namespace quelmo::layer2
