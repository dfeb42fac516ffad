/*
 * Builds the per-switch views of the switch page. The snapshot is text made only from the polled
 * SwitchData. The VLAN and route views read the switch live over the snmpwalk command and the SNMP
 * client. switch_vlans joins VTP names and states with Q-BRIDGE egress bitmaps, vmVlan access
 * ports and trunk bitmaps, all keyed by VLAN number text. switch_routes reads the CIDR route table
 * and falls back to the older table only when the first gives no row. Both views fetch interface
 * names through get_switch_interfaces only when they have something to look up, then map port
 * numbers and ifIndexes to names.
 */
#include "layer2/switch_views.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <map>
#include <set>
#include <unordered_map>

#include "common/ip_network.h"
#include "layer2/row_text.h"
#include "layer2/snmp_walk.h"

namespace quelmo::layer2 {
namespace {

constexpr const char* OID_VTP_VLAN_NAME = "1.3.6.1.4.1.9.9.46.1.3.1.1.4";
constexpr const char* OID_VTP_VLAN_STATE = "1.3.6.1.4.1.9.9.46.1.3.1.1.2";
constexpr const char* OID_DOT1Q_VLAN_STATIC_EGRESS_PORTS = "1.3.6.1.2.1.17.7.1.4.3.1.2";
// CISCO-VLAN-MEMBERSHIP-MIB vmVlan: the VLAN of each access port, by ifIndex.
constexpr const char* OID_VM_VLAN = "1.3.6.1.4.1.9.9.68.1.2.2.1.2";
// CISCO-VTP-MIB vlanTrunkPortDynamicStatus (trunking 1) and the enabled-VLAN
// bitmaps of trunks, 1024 VLANs each.
constexpr const char* OID_VLAN_TRUNK_PORT_DYNAMIC_STATUS = "1.3.6.1.4.1.9.9.46.1.6.1.1.14";
// The vlanTrunkPortDynamicStatus value that marks a trunking port; it is compared after the value
// is trimmed.
constexpr std::string_view TRUNKING = "1";
// One enabled-VLAN bitmap column and its VLAN offset: set bit b (counted from 1 by egress_ports)
// of a row stands for VLAN first_vlan + b - 1, so bit 2 of the 1024 column is VLAN 1025.
struct TrunkBitmap {
  const char* oid;
  int first_vlan;
};
constexpr TrunkBitmap TRUNK_BITMAPS[] = {{"1.3.6.1.4.1.9.9.46.1.6.1.1.4", 0},
                                         {"1.3.6.1.4.1.9.9.46.1.6.1.1.17", 1024},
                                         {"1.3.6.1.4.1.9.9.46.1.6.1.1.18", 2048},
                                         {"1.3.6.1.4.1.9.9.46.1.6.1.1.19", 3072}};
// VLANs numbered above this are left out of switch_vlans' result.
constexpr int HIGHEST_LISTED_VLAN = 1005;
// Sort key for a VLAN whose number text is not a digit string under ten characters. Because it is
// above HIGHEST_LISTED_VLAN, such VLANs are also skipped when the list is built.
constexpr int UNNUMBERED_VLAN_ORDER = 9999;

// The columns of one routing table and the OID parts that make a row key.
struct RouteTable {
  const char* destination;
  const char* mask;
  const char* next_hop;
  const char* if_index;
  const char* protocol;
  const char* age;
  const char* metric;
  const char* type;  // direct or through a next hop
  // How many trailing sub-identifiers of a column OID form the row key shared by every column of
  // the table: 13 for the CIDR table and 4 for the older one.
  std::size_t key_parts;
};
constexpr RouteTable CIDR_ROUTE_TABLE = {.destination = "1.3.6.1.2.1.4.24.4.1.1",
                                         .mask = "1.3.6.1.2.1.4.24.4.1.2",
                                         .next_hop = "1.3.6.1.2.1.4.24.4.1.4",
                                         .if_index = "1.3.6.1.2.1.4.24.4.1.5",
                                         .protocol = "1.3.6.1.2.1.4.24.4.1.7",
                                         .age = "1.3.6.1.2.1.4.24.4.1.8",
                                         .metric = "1.3.6.1.2.1.4.24.4.1.11",
                                         .type = "1.3.6.1.2.1.4.24.4.1.6",
                                         .key_parts = 13};
constexpr RouteTable OLD_ROUTE_TABLE = {.destination = "1.3.6.1.2.1.4.21.1.1",
                                        .mask = "1.3.6.1.2.1.4.21.1.11",
                                        .next_hop = "1.3.6.1.2.1.4.21.1.7",
                                        .if_index = "1.3.6.1.2.1.4.21.1.2",
                                        .protocol = "1.3.6.1.2.1.4.21.1.9",
                                        .age = "1.3.6.1.2.1.4.21.1.10",
                                        .metric = "1.3.6.1.2.1.4.21.1.3",
                                        .type = "1.3.6.1.2.1.4.21.1.8",
                                        .key_parts = 4};
// ipRouteType indirect(4) and ipCidrRouteType remote(4) share the code.
constexpr std::string_view ROUTE_TYPE_THROUGH_NEXT_HOP = "4";

// Parses the whole text as a signed integer. Empty text, trailing characters, leading blanks or a
// value out of long long range give nullopt, so "12 " fails while "-5" parses.
std::optional<long long> whole_number(std::string_view text) {
  long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// True only for a non-empty run of ASCII digits, so "" is false.
bool all_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string description_or_dash(const std::string& text) { return text.empty() ? "—" : text; }

// Replaces every non-overlapping match of `word` scanning left to right, comparing ASCII letters
// without case. "gigabitethernet0/1" with "GigabitEthernet" -> "G" gives "G0/1".
std::string replace_all_ignoring_case(std::string_view text, std::string_view word,
                                      std::string_view replacement) {
  const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
  std::string result;
  for (std::size_t at = 0; at < text.size();) {
    const bool match = text.size() - at >= word.size() &&
                       std::equal(word.begin(), word.end(), text.begin() + at,
                                  [&](char a, char b) { return lower(a) == lower(b); });
    if (match) {
      result += replacement;
      at += word.size();
    } else {
      result += text[at++];
    }
  }
  return result;
}

// The row key of a route column's OID: its last `parts` sub-identifiers.
std::string route_key(std::string_view oid, std::size_t parts) {
  const auto all = oid_parts(oid);
  if (all.size() < parts) return std::string(oid);
  std::string key;
  for (std::size_t i = all.size() - parts; i < all.size(); ++i) {
    if (!key.empty()) key += '.';
    key += all[i];
  }
  return key;
}

// One route as read, before its interface index is named.
struct RouteRow {
  nlohmann::json entry;  // every member but "interface"
  std::string if_index;  // "" when the route names no interface
};

// Reads every column of `table` with the snmpwalk command and joins them to the destination column
// by row key. A row keeps the destination column's order. A column value the table lacks becomes
// "" (metric -1, protocol "other").
std::vector<RouteRow> read_route_table(const std::string& ip, const SnmpCredentials& credentials,
                                       const RouteTable& table, double timeout) {
  // The destination column gives the rows and their order.
  std::vector<std::pair<std::string, std::string>> destinations;
  for (const auto& [row_oid, value] : snmpwalk_cmd(ip, credentials, table.destination, timeout)) {
    destinations.emplace_back(route_key(row_oid, table.key_parts),
                              clean_value(value, "IpAddress:"));
  }
  // No destinations means the table is absent; returning early skips seven useless command runs
  // and lets switch_routes try the other table.
  if (destinations.empty()) return {};
  // Builds a key-to-value map of one column. When a key repeats, its last value wins.
  const auto column = [&](const char* oid, std::string_view prefix) {
    std::unordered_map<std::string, std::string> values;
    for (const auto& [row_oid, value] : snmpwalk_cmd(ip, credentials, oid, timeout)) {
      values[route_key(row_oid, table.key_parts)] = clean_value(value, prefix);
    }
    return values;
  };
  const auto masks = column(table.mask, "IpAddress:");
  const auto next_hops = column(table.next_hop, "IpAddress:");
  const auto if_indexes = column(table.if_index, "INTEGER:");
  const auto protocols = column(table.protocol, "INTEGER:");
  const auto ages = column(table.age, "INTEGER:");
  const auto metrics = column(table.metric, "INTEGER:");
  const auto types = column(table.type, "INTEGER:");
  const auto value_of = [](const auto& values,
                           const std::string& key) -> std::optional<std::string> {
    const auto at = values.find(key);
    if (at == values.end()) return std::nullopt;
    return at->second;
  };

  std::vector<RouteRow> rows;
  for (const auto& [key, destination] : destinations) {
    // Rows whose destination cleans to empty text are dropped.
    if (destination.empty()) continue;
    const std::string next_hop = value_of(next_hops, key).value_or("");
    const auto protocol = value_of(protocols, key);
    const auto age = value_of(ages, key);
    // A missing or non-numeric metric becomes -1 below.
    const auto metric = whole_number(value_of(metrics, key).value_or(""));
    const std::string shown_next_hop = next_hop == "0.0.0.0" ? "" : next_hop;
    // Index 0 is "no particular interface", as on a default route.
    std::string if_index = value_of(if_indexes, key).value_or("");
    if (if_index == "0") if_index.clear();
    rows.push_back(
        {{{"destination", destination},
          {"mask", value_of(masks, key).value_or("")},
          {"next_hop", shown_next_hop},
          {"protocol", route_display_protocol(protocol.value_or("other"),
                                              value_of(types, key).value_or(""), shown_next_hop)},
          {"metric", metric.value_or(-1)},
          {"age", age ? route_age_text(*age) : ""}},
         std::move(if_index)});
  }
  return rows;
}

// A bitmap value as the client renders it ("0x" and hex digits, or the
// bytes themselves when all printable) as plain hex digits.
std::string bitmap_hex(std::string_view value) {
  if (value.starts_with("0x")) return std::string(value.substr(2));
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string hex;
  // Each byte becomes two lowercase hex digits, so the printable text "AB" becomes "4142".
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    hex += DIGITS[byte >> 4];
    hex += DIGITS[byte & 0xF];
  }
  return hex;
}

// Interface indexes by VLAN number text: access ports from vmVlan, and
// trunking ports from their enabled-VLAN bitmaps. A port that is not
// trunking keeps an all-VLANs bitmap that means nothing, so it is skipped.
void add_cisco_members(const std::string& ip, const SnmpCredentials& credentials, double timeout,
                       std::unordered_map<std::string, std::set<int>>& members) {
  // vmVlan rows: the OID's last part is the port's ifIndex and the trimmed value is the VLAN
  // number text used as the members key. Rows whose last part is not a whole number are ignored.
  // These are client walks of up to 4096 rows with no command fallback.
  for (const auto& [oid, value] : snmp_walk_sync(ip, credentials, OID_VM_VLAN, timeout, 4096)) {
    const auto port = whole_number(last_part(oid));
    if (port) members[std::string(trim_blank(value))].insert(static_cast<int>(*port));
  }
  std::set<std::string> trunks;
  for (const auto& [oid, value] :
       snmp_walk_sync(ip, credentials, OID_VLAN_TRUNK_PORT_DYNAMIC_STATUS, timeout, 4096)) {
    // Only ports reporting trunking are kept, by their ifIndex text.
    if (trim_blank(value) == TRUNKING) trunks.insert(last_part(oid));
  }
  // With no trunking port, none of the four bitmap columns is walked.
  if (trunks.empty()) return;
  for (const TrunkBitmap& bitmap : TRUNK_BITMAPS) {
    for (const auto& [oid, value] : snmp_walk_sync(ip, credentials, bitmap.oid, timeout, 4096)) {
      const std::string port = last_part(oid);
      const auto if_index = whole_number(port);
      if (!trunks.contains(port) || !if_index) continue;
      // bitmap_hex turns the value into hex for egress_ports; each set bit position is shifted by
      // the column's first_vlan into a VLAN number.
      for (const int bit : egress_ports(bitmap_hex(value))) {
        members[std::to_string(bitmap.first_vlan + bit - 1)].insert(static_cast<int>(*if_index));
      }
    }
  }
}

}  // namespace

// The snapshot shows the hostname, or the IP when the hostname is empty, then one line per
// interface with its description padded to 30 characters. The lines are joined with '\n' and have
// no trailing newline.
Snapshot switch_snapshot(const SwitchData& sw, TimePoint now) {
  const std::string name = sw.hostname.empty() ? sw.ip : sw.hostname;
  std::vector<std::string> lines = {
      fmt::format("! Quelmo SNMP snapshot — {} ({})", sw.ip, sw.hostname),
      "! Generated : " + local_time_text(now),
      "! Note      : Full running-config requires SSH/SCP (ip scp server enable)",
      "!",
      "hostname " + name,
      "! Location  : " + description_or_dash(sw.location),
      "! Contact   : " + description_or_dash(sw.contact),
      "! Uptime    : " + description_or_dash(sw.uptime_str),
      "! SysDescr  : " + description_or_dash(sw.description),
      "!",
      "! --- Interfaces ---"};
  for (const InterfaceInfo& interface : sw.interfaces) {
    lines.push_back(fmt::format("! {:<30} admin={} oper={}", interface.description,
                                interface.admin_status, interface.oper_status));
  }
  lines.emplace_back("! --- End of SNMP snapshot ---");
  std::string text;
  for (const std::string& line : lines) {
    if (!text.empty()) text += '\n';
    text += line;
  }
  // The file name is the displayed name with a local timestamp, for example
  // "sw1_snapshot_20240101_120000.cfg".
  return {std::move(text), name + "_snapshot_" + local_time_text(now, "%Y%m%d_%H%M%S") + ".cfg"};
}

// Spaces are removed first. Example: "80 01" gives byte 0x80, which is port 1, and byte 0x01, its
// last bit, which is port 1*8+7+1 = 16, so the result is {1, 16}. Empty text gives no ports.
std::vector<int> egress_ports(std::string_view hex_text) {
  std::string hex;
  for (const char c : hex_text) {
    if (c != ' ') hex += c;
  }
  std::vector<int> ports;
  // An odd digit count cannot form whole bytes, so no ports are returned.
  if (hex.size() % 2 != 0) return ports;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    unsigned byte = 0;
    const auto [end, error] = std::from_chars(hex.data() + i, hex.data() + i + 2, byte, 16);
    // One pair that is not hex throws away the ports already found.
    if (error != std::errc() || end != hex.data() + i + 2) return {};
    for (int bit = 0; bit < 8; ++bit) {
      if (byte & (0x80u >> bit)) ports.push_back(static_cast<int>(i / 2) * 8 + bit + 1);
    }
  }
  return ports;
}

// The full words are replaced before the leading-pair check. Running "Gi" first would turn
// "GigabitEthernet0/1" into "GgabitEthernet0/1", which no longer matches the full word.
std::string vlan_port_name(std::string_view name) {
  std::string result = replace_all_ignoring_case(name, "GigabitEthernet", "G");
  result = replace_all_ignoring_case(result, "FastEthernet", "F");
  const auto leading = [&](std::string_view word, std::string_view replacement) {
    // Accepts the first letter in either case and the second letter in either case, so "gI1/0/1"
    // also becomes "G1/0/1".
    if (result.size() >= 2 && (result[0] == word[0] || result[0] == word[0] + 32) &&
        (result[1] == word[1] || result[1] == word[1] - 32)) {
      result.replace(0, 2, replacement);
    }
  };
  leading("Gi", "G");
  leading("Fa", "F");
  return result;
}

std::string route_protocol_name(std::string_view value) {
  static const std::map<std::string, std::string, std::less<>> LABEL_OF_CODE = {
      {"1", "other"},       {"2", "local"},      {"3", "netmgmt"}, {"4", "icmp"},  {"5", "egp"},
      {"6", "ggp"},         {"7", "hello"},      {"8", "rip"},     {"9", "is-is"}, {"10", "es-is"},
      {"11", "ciscoIgrp"},  {"12", "bbnSpfIgp"}, {"13", "ospf"},   {"14", "bgp"},  {"15", "idpr"},
      {"16", "ciscoEigrp"}, {"17", "dvmrp"}};
  static const std::map<std::string, std::string, std::less<>> NAME_OF_LABEL = {
      {"other", "other"}, {"local", "connected"}, {"netmgmt", "static"},
      {"icmp", "icmp"},   {"rip", "rip"},         {"ospf", "ospf"},
      {"bgp", "bgp"},     {"ciscoIgrp", "igrp"},  {"ciscoEigrp", "eigrp"}};
  // A code is turned into its label first, then the label into a display name. Examples: "2" ->
  // "local" -> "connected", "3" -> "netmgmt" -> "static", and a label such as "ospf" passes
  // through both steps. Unknown codes and labels come back unchanged, such as "egp" or "42".
  const auto code = LABEL_OF_CODE.find(value);
  const std::string label = code != LABEL_OF_CODE.end() ? code->second : std::string(value);
  const auto name = NAME_OF_LABEL.find(label);
  return name != NAME_OF_LABEL.end() ? name->second : label;
}

std::string route_display_protocol(std::string_view protocol, std::string_view type,
                                   std::string_view next_hop) {
  std::string name = route_protocol_name(protocol);
  // Switches report static routes and their gateway as "local"; the route
  // type tells them from connected networks. The older table gives a direct
  // route the switch's own address as next hop, so the next hop decides only
  // when the type was not read.
  const bool through_next_hop =
      type.empty() ? !next_hop.empty() : type == ROUTE_TYPE_THROUGH_NEXT_HOP;
  // Only "connected" is changed; every other protocol name is kept whatever the type or next hop.
  if (name == "connected" && through_next_hop) name = "static";
  return name;
}

int route_protocol_rank(std::string_view name) {
  static const std::map<std::string, int, std::less<>> RANK = {
      {"connected", 0}, {"static", 1}, {"ospf", 2}, {"eigrp", 3},
      {"bgp", 4},       {"rip", 5},    {"other", 6}};
  const auto rank = RANK.find(name);
  // Names missing from the table, such as "egp", rank 9 and sort after "other".
  return rank != RANK.end() ? rank->second : 9;
}

// Strips an "INTEGER:" prefix and blanks before parsing. 59 gives "59s", 61 gives "1m 1s", and
// 3661 gives "1h 1m", so from one hour on the seconds are dropped.
std::string route_age_text(std::string_view value) {
  const std::string text(trim_blank(clean_value(value, "INTEGER:")));
  const auto seconds = whole_number(text);
  if (!seconds) return text;
  if (*seconds < 60) return fmt::format("{}s", *seconds);
  if (*seconds < 3600) return fmt::format("{}m {}s", *seconds / 60, *seconds % 60);
  return fmt::format("{}h {}m", *seconds / 3600, *seconds % 3600 / 60);
}

nlohmann::json switch_vlans(const std::string& ip, const SnmpCredentials& credentials,
                            const SwitchViewTimeouts& timeouts) {
  const double timeout = timeouts.vlan_walk;
  struct Vlan {
    std::string number;
    std::string name;
  };
  std::vector<Vlan> named;
  // VLAN numbers are the last OID part of each VTP name row; these rows decide which VLANs can
  // appear at all.
  for (const auto& [oid, value] : snmpwalk_cmd(ip, credentials, OID_VTP_VLAN_NAME, timeout)) {
    named.push_back({last_part(oid), clean_value(value)});
  }
  std::unordered_map<std::string, bool> active;
  for (const auto& [oid, value] : snmpwalk_cmd(ip, credentials, OID_VTP_VLAN_STATE, timeout)) {
    // A VLAN is active when its state value is 1. A VLAN with no state row is treated as active
    // further down.
    active[last_part(oid)] = clean_value(value, "INTEGER:") == "1";
  }
  std::unordered_map<std::string, std::set<int>> members;
  for (const auto& [oid, value] :
       snmpwalk_cmd(ip, credentials, OID_DOT1Q_VLAN_STATIC_EGRESS_PORTS, timeout)) {
    std::string hex = value;
    // Type prefixes are removed wherever they occur before the value is cleaned and trimmed, so
    // only hex digits and spaces reach egress_ports.
    for (const char* prefix : {"Hex-STRING:", "STRING:"}) {
      for (auto at = hex.find(prefix); at != std::string::npos; at = hex.find(prefix)) {
        hex.erase(at, std::string_view(prefix).size());
      }
    }
    for (const int port : egress_ports(trim_blank(clean_value(hex, "")))) {
      members[last_part(oid)].insert(port);
    }
  }
  // Without VTP names nothing would be listed, so the Cisco member walks and the interface reads
  // are skipped.
  if (!named.empty()) add_cisco_members(ip, credentials, timeouts.interfaces.client, members);
  const InterfaceMap interfaces =
      named.empty() ? InterfaceMap{} : get_switch_interfaces(ip, credentials, timeouts.interfaces);

  // Digit strings under ten characters sort by their value, so stoi cannot overflow. Anything else
  // gets UNNUMBERED_VLAN_ORDER. The stable sort keeps equal keys in walk order.
  const auto order = [](const Vlan& vlan) {
    return all_digits(vlan.number) && vlan.number.size() < 10 ? std::stoi(vlan.number)
                                                              : UNNUMBERED_VLAN_ORDER;
  };
  std::stable_sort(named.begin(), named.end(),
                   [&](const Vlan& a, const Vlan& b) { return order(a) < order(b); });
  nlohmann::json vlans = nlohmann::json::array();
  for (const Vlan& vlan : named) {
    const int number = order(vlan);
    if (number > HIGHEST_LISTED_VLAN) continue;
    nlohmann::json ports = nlohmann::json::array();
    // Members come from a std::set, so ports are listed in ascending number order. A VLAN with no
    // members gets an empty list and a port count of 0.
    for (const int port : members[vlan.number]) {
      // The port number is looked up as ifIndex text. A port without a description shows as "Port
      // N" before being shortened.
      const auto entry = interfaces.find(std::to_string(port));
      const std::string name = entry != interfaces.end() && entry->second.descr
                                   ? *entry->second.descr
                                   : "Port " + std::to_string(port);
      ports.push_back(vlan_port_name(name));
    }
    const auto state = active.find(vlan.number);
    // The count is taken before `ports` is moved into the entry.
    const std::size_t port_count = ports.size();
    vlans.push_back({{"id", number == UNNUMBERED_VLAN_ORDER ? 0 : number},
                     {"name", vlan.name},
                     {"active", state == active.end() || state->second},
                     {"ports", std::move(ports)},
                     {"port_count", port_count}});
  }
  return vlans;
}

nlohmann::json switch_routes(const std::string& ip, const SnmpCredentials& credentials,
                             const SwitchViewTimeouts& timeouts) {
  std::vector<RouteRow> rows =
      read_route_table(ip, credentials, CIDR_ROUTE_TABLE, timeouts.route_walk);
  // The older table is read only when the CIDR table gives no row, so the two tables are never
  // mixed.
  if (rows.empty()) rows = read_route_table(ip, credentials, OLD_ROUTE_TABLE, timeouts.route_walk);
  // Interface names only for a table that names interfaces.
  const bool names_interfaces = std::any_of(
      rows.begin(), rows.end(), [](const RouteRow& row) { return !row.if_index.empty(); });
  const InterfaceMap interfaces = names_interfaces
                                      ? get_switch_interfaces(ip, credentials, timeouts.interfaces)
                                      : InterfaceMap{};
  for (RouteRow& row : rows) {
    std::string name;
    if (!row.if_index.empty()) {
      const auto entry = interfaces.find(row.if_index);
      // A route without an ifIndex gets an empty interface name. An ifIndex with no known
      // description shows as "ifIndex N".
      name = entry != interfaces.end() && entry->second.descr ? *entry->second.descr
                                                              : "ifIndex " + row.if_index;
    }
    row.entry["interface"] = std::move(name);
  }
  // Sorts by protocol rank (connected first), then by destination address. The stable sort keeps
  // table order among equal keys.
  std::stable_sort(rows.begin(), rows.end(), [](const RouteRow& a, const RouteRow& b) {
    const int rank_a = route_protocol_rank(a.entry["protocol"].get<std::string>());
    const int rank_b = route_protocol_rank(b.entry["protocol"].get<std::string>());
    if (rank_a != rank_b) return rank_a < rank_b;
    return address_less(a.entry["destination"].get<std::string>(),
                        b.entry["destination"].get<std::string>());
  });
  nlohmann::json routes = nlohmann::json::array();
  for (RouteRow& row : rows) routes.push_back(std::move(row.entry));
  return routes;
}

}  // namespace quelmo::layer2
