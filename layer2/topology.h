// The topology graph: one node per inventory switch and one link for each
// cable that a CDP or LLDP neighbour relation shows between two inventory
// switches (reported from both ends, it is still one link),
// read live from every switch on each call (nothing is kept between calls).
//
// The switches are read concurrently by a bounded pool; the graph is then
// built in inventory order, so it is the same as a one-by-one read would
// give. Safe from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "layer2/table_readers.h"
#include "poller/snmp_client.h"
#include "poller/switch_data.h"

namespace quelmo::layer2 {

struct TopologyOptions {
  // Each neighbour column is walked in-process, waiting this long per
  // request with one retry: a silent switch costs 2 s per column, as a
  // 2-second run of the snmpwalk command would.
  double walk_timeout = 1;
  int max_rows = 10'000;          // per column; far beyond any neighbour table
  ReaderTimeouts interfaces{};    // the interface map of a switch with neighbours
  std::size_t max_parallel = 16;  // switches read at the same time (SWITCH_READ_POOL)
};

struct TopologyAnswer {
  int status = 200;
  // {"nodes", "links", "switch_count", "link_count"}, or {"error"} with 404
  // when the inventory is empty.
  nlohmann::json body;
};

// The graph of `inventory` (in its order).
TopologyAnswer network_topology(const std::vector<std::shared_ptr<const SwitchData>>& inventory,
                                const TopologyOptions& options = {});

// What one switch reports about its neighbours, as read from it.
struct NeighbourReport {
  SnmpRows cdp_device_ids;  // cdpCacheDeviceId rows, in walk order
  SnmpRows cdp_ports;       // cdpCacheDevicePort
  SnmpRows cdp_addresses;   // cdpCacheAddress
  SnmpRows lldp_names;      // lldpRemSysName
  SnmpRows lldp_ports;      // lldpRemPortId, read only when there are names
  InterfaceMap interfaces;  // read only when there are neighbour rows
};

// Reads the neighbour tables of one switch. The columns are walked through
// the SNMP client rather than the snmpwalk command: the rows are the same,
// the parsing below accepts both renderings, and a request over many
// switches is not held up by starting hundreds of processes.
NeighbourReport read_neighbour_report(const SwitchData& sw, const TopologyOptions& options);

// The graph from reports already read (reports[i] belongs to inventory[i]).
nlohmann::json build_topology(const std::vector<std::shared_ptr<const SwitchData>>& inventory,
                              const std::vector<NeighbourReport>& reports);

// The address of a CDP cache address value, as the SNMP client renders it
// ("0x0a000001") or as the snmpwalk command prints it ("0A 00 00 01",
// "10.0.0.1", with or without a type word and quotes): eight hex digits as
// dotted decimal, or dotted decimal as it is; none otherwise.
std::optional<std::string> cdp_neighbour_address(std::string_view value);

}  // namespace quelmo::layer2
