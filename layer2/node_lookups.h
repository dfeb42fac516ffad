// Answers built from the node store: the host search, a switch's hosts, and
// the stored forms of the MAC and ARP lookups. Pure functions over the
// store; safe from any thread.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

#include "layer2/node_store.h"
#include "layer2/oui_vendors.h"

namespace quelmo::layer2 {

// What the answers tell of a switch from its last poll: its host name, and
// each port's state ("1" up, "0" otherwise) by interface name.
struct KnownSwitch {
  std::string hostname;
  std::map<std::string, std::string> oper_by_port;
};
// Switch address → what is known of it.
using SwitchNames = std::map<std::string, KnownSwitch>;

// A search text that is no MAC, address or host name.
class NodeQueryError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// {"mac", "vlan", "switch", "switch_hostname", "port", "port_alias", "ip",
//  "vendor", "first_seen", "last_seen", "current", "uplink"}.
nlohmann::json node_json(const NodeRow& row, const OuiVendors& vendors, const SwitchNames& names);

// GET /api/nodes: `query` is a MAC in any form (or at least four of its hex
// digits), an IP address, or a host name (resolved to its addresses).
// {"query", "kind", "addresses", "nodes", "ips"}. Throws NodeQueryError.
nlohmann::json find_nodes(const NodeStore& store, const OuiVendors& vendors,
                          const SwitchNames& names, const std::string& query);

// The MAC lookup's answer from the store: the current sightings of every
// MAC holding `digits`, access ports first, each with "uplink", "ip",
// "vendor" and "last_seen" besides the live answer's members ("oper" from
// the switch's last poll).
nlohmann::json stored_mac_lookup(const NodeStore& store, const OuiVendors& vendors,
                                 const SwitchNames& names, const std::string& searched,
                                 const std::string& digits);

// The ARP lookup's answer from the store, when it has paired `ip`:
// {"ip", "mac", "source", "last_seen", "vendor"}.
std::optional<nlohmann::json> stored_arp_lookup(const NodeStore& store, const OuiVendors& vendors,
                                                const std::string& ip);

// "YYYY-MM-DD HH:MM:SS" local time of a store time.
std::string store_time_text(std::int64_t seconds);

}  // namespace quelmo::layer2
