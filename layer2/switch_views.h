// Per-switch views of the switch page: the SNMP snapshot (made from the
// polled record alone), and the VLANs and routes read live over SNMP.
// Safe from any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/time_text.h"
#include "layer2/table_readers.h"
#include "poller/switch_data.h"

namespace quelmo::layer2 {

// The snapshot file's text and its file name, at `now` (local time).
struct Snapshot {
  std::string text;
  std::string file_name;
};
Snapshot switch_snapshot(const SwitchData& sw, TimePoint now);

// Time-outs of the live views' snmpwalk command runs; tests shorten them.
struct SwitchViewTimeouts {
  double vlan_walk = 6;
  double route_walk = 8;
  ReaderTimeouts interfaces{};
};

// The VLANs named by the Cisco VTP MIB, up to 1005, in number order, each
// {"id", "name", "active", "ports", "port_count"}. Members are the ports of
// the Q-BRIDGE egress bitmaps, the access ports of vmVlan and the trunking
// ports whose enabled-VLAN bitmaps hold the VLAN, in port number order.
nlohmann::json switch_vlans(const std::string& ip, const SnmpCredentials& credentials,
                            const SwitchViewTimeouts& timeouts = {});

// The routes of ipCidrRouteTable, or of ipRouteTable when that gives none,
// each {"destination", "mask", "next_hop", "protocol", "interface",
// "metric", "age"}, sorted by protocol rank and then destination address
// (10.0.0.0 after 9.0.0.0). An indirect route is never "connected".
nlohmann::json switch_routes(const std::string& ip, const SnmpCredentials& credentials,
                             const SwitchViewTimeouts& timeouts = {});

// The port numbers set in a Q-BRIDGE egress bitmap given as hex text
// (spaces allowed): bit b of byte i, counted from the most significant bit,
// is port i*8+b+1. Empty when the text is not pure hex.
std::vector<int> egress_ports(std::string_view hex_text);

// A VLAN member's short name: GigabitEthernet -> G, FastEthernet -> F,
// leading Gi -> G, leading Fa -> F (letter case ignored).
std::string vlan_port_name(std::string_view name);

// The display name of a route protocol value (a code or a label).
std::string route_protocol_name(std::string_view value);

// The display name of a route given its protocol value, its route type
// (ipRouteType/ipCidrRouteType code, "" when not read) and its next hop ("" for
// none): "connected" becomes "static" for a route of the indirect type, or,
// when the type was not read, for a route with a next hop.
std::string route_display_protocol(std::string_view protocol, std::string_view type,
                                   std::string_view next_hop);

// The sort rank of a display name: connected 0, static 1, ospf 2, eigrp 3,
// bgp 4, rip 5, other 6, anything else 9.
int route_protocol_rank(std::string_view name);

// A route age in seconds as "59s", "1m 1s" or "1h 1m"; a value that is not a
// whole number comes back trimmed.
std::string route_age_text(std::string_view value);

}  // namespace quelmo::layer2
