/*
 * Reads layer-2 tables of one switch: interfaces, the bridge forwarding table, CDP and LLDP
 * neighbours, and ARP lookups of one address across several switches. Each table is walked column
 * by column, and KeyedColumn joins the columns on a shared index part while keeping the order of
 * the column that decides the rows. Forwarding rows are resolved in two hops: from MAC to bridge
 * port, then from bridge port to ifIndex, then to the interface map built by
 * get_switch_interfaces. Unreadable columns only leave fields empty, because the walks report
 * failure as no rows.
 */
#include "layer2/table_readers.h"

#include <unordered_map>
#include <unordered_set>

#include "layer2/mac_address.h"
#include "layer2/row_text.h"
#include "layer2/snmp_walk.h"

namespace quelmo::layer2 {
namespace {

// Rows of one column keyed by an index part, keeping the order in which the
// keys were first met and the last value seen for each.
class KeyedColumn {
 public:
  // A new key is appended to the order. A repeated key keeps its first position but takes the new
  // value.
  void put(const std::string& key, std::string value) {
    const auto [at, inserted] = values_.try_emplace(key, std::move(value));
    if (inserted) {
      order_.push_back(key);
    } else {
      at->second = std::move(value);
    }
  }
  const std::vector<std::string>& keys() const { return order_; }
  std::string value_or_empty(const std::string& key) const {
    const auto at = values_.find(key);
    return at == values_.end() ? "" : at->second;
  }

 private:
  std::unordered_map<std::string, std::string> values_;
  std::vector<std::string> order_;
};

// Accepts one to three ASCII digits only, so the result is at most 999; callers check the octet
// range themselves.
std::optional<unsigned> small_number(std::string_view text) {
  if (text.empty() || text.size() > 3) return std::nullopt;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value;
}

// The MAC of a dot1dTpFdbTable row: its OID's last six parts, each a decimal
// octet. None when there are fewer than six or one is not a number.
std::optional<std::string> mac_of_fdb_oid(std::string_view oid) {
  // Example: an OID ending "0.26.43.60.77.94" gives "00:1A:2B:3C:4D:5E", using uppercase digits
  // and colons.
  const auto parts = oid_parts(oid);
  if (parts.size() < 6) return std::nullopt;
  static constexpr char DIGITS[] = "0123456789ABCDEF";
  std::string mac;
  for (std::size_t i = parts.size() - 6; i < parts.size(); ++i) {
    const auto octet = small_number(parts[i]);
    if (!octet || *octet > 255) return std::nullopt;
    if (!mac.empty()) mac += ':';
    mac += DIGITS[*octet >> 4];
    mac += DIGITS[*octet & 0xF];
  }
  return mac;
}

// The CDP cache address as the client renders it: "0x" and eight hex digits.
std::optional<std::string> cdp_address(std::string_view value) {
  // Every "0x" or "0X" pair anywhere in the value is removed before the remaining text is handed
  // to dotted_from_hex.
  std::string hex;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '0' && i + 1 < value.size() && (value[i + 1] == 'x' || value[i + 1] == 'X')) {
      ++i;
      continue;
    }
    hex += value[i];
  }
  return dotted_from_hex(hex);
}

}  // namespace

// The value is cleaned and trimmed, then lowercased. It is "1" when it is exactly "1" or contains
// "up", as in "up(1)"; anything else, including "2" or "down(2)", gives "0".
std::string interface_oper(std::string_view value) {
  std::string text(trim_blank(clean_value(value, "INTEGER:")));
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text == "1" || text.find("up") != std::string::npos ? "1" : "0";
}

InterfaceMap get_switch_interfaces(const std::string& sw_ip, const SnmpCredentials& credentials,
                                   const ReaderTimeouts& timeouts) {
  const ColumnTimeouts column{timeouts.client, timeouts.command};
  InterfaceMap interfaces;
  // Each column fills only its own field of the entry keyed by the OID's last part. An index seen
  // in only one column leaves the other fields unset.
  for (const auto& [oid, value] : walk_column(sw_ip, credentials, OID_IF_DESCR, column)) {
    interfaces[last_part(oid)].descr = clean_value(value);
  }
  for (const auto& [oid, value] : walk_column(sw_ip, credentials, OID_IF_OPER_STATUS, column)) {
    interfaces[last_part(oid)].oper = interface_oper(value);
  }
  for (const auto& [oid, value] : walk_column(sw_ip, credentials, OID_IF_ALIAS, column)) {
    interfaces[last_part(oid)].alias = clean_value(value);
  }
  return interfaces;
}

std::optional<std::string> mac_of_fdb_row(std::string_view oid) { return mac_of_fdb_oid(oid); }

CamEntry make_cam_entry(int vlan, std::string bridge_port, std::string if_index,
                        const InterfaceMap& interfaces) {
  CamEntry entry;
  entry.vlan = vlan;
  entry.bridge_port = std::move(bridge_port);
  entry.if_index = std::move(if_index);
  const auto interface = interfaces.find(entry.if_index);
  // Each field falls back on its own: the description becomes "Port <bridge port>", the oper state
  // "0" and the alias "".
  const IfaceEntry* known = interface == interfaces.end() ? nullptr : &interface->second;
  entry.if_descr = known && known->descr ? *known->descr : "Port " + entry.bridge_port;
  entry.if_oper = known && known->oper ? *known->oper : "0";
  entry.if_alias = known && known->alias ? *known->alias : "";
  return entry;
}

bool is_own_address(std::string_view status) {
  return trim_blank(clean_value(status, "INTEGER:")) == FDB_STATUS_SELF;
}

CamTable get_cam_table(const std::string& sw_ip, const SnmpCredentials& credentials,
                       const ReaderTimeouts& timeouts) {
  KeyedColumn bridge_port_of_mac;
  for (const auto& [oid, value] : walk_column(sw_ip, credentials, OID_DOT1D_TP_FDB_PORT,
                                              {timeouts.client_fdb, timeouts.command})) {
    if (const auto mac = mac_of_fdb_oid(oid)) {
      bridge_port_of_mac.put(*mac, std::string(trim_blank(clean_value(value, "INTEGER:"))));
    }
  }
  std::unordered_set<std::string> own_macs;
  if (!bridge_port_of_mac.keys().empty()) {
    // The status column is read only when there are MACs to filter, and only through the client,
    // with no command fallback. If it gives nothing, no MAC is dropped.
    for (const auto& [oid, value] :
         snmp_walk_sync(sw_ip, credentials, OID_DOT1D_TP_FDB_STATUS, timeouts.client_fdb)) {
      const auto mac = mac_of_fdb_oid(oid);
      if (mac && is_own_address(value)) own_macs.insert(*mac);
    }
  }
  KeyedColumn if_index_of_port;
  for (const auto& [oid, value] : walk_column(sw_ip, credentials, OID_DOT1D_BASE_PORT_IF_INDEX,
                                              {timeouts.client, timeouts.command})) {
    if_index_of_port.put(last_part(oid), std::string(trim_blank(clean_value(value, "INTEGER:"))));
  }
  const InterfaceMap interfaces = get_switch_interfaces(sw_ip, credentials, timeouts);

  CamTable table;
  table.reserve(bridge_port_of_mac.keys().size());
  for (const std::string& mac : bridge_port_of_mac.keys()) {
    // Entries whose status marks the switch's own address are left out.
    if (own_macs.contains(mac)) continue;
    std::string bridge_port = bridge_port_of_mac.value_or_empty(mac);
    // A bridge port missing from the base-port table gives an empty ifIndex, so make_cam_entry
    // falls back to "Port <bridge port>".
    std::string if_index = if_index_of_port.value_or_empty(bridge_port);
    table.emplace_back(mac,
                       make_cam_entry(0, std::move(bridge_port), std::move(if_index), interfaces));
  }
  return table;
}

std::vector<CdpNeighbour> get_cdp_neighbours(const std::string& sw_ip,
                                             const SnmpCredentials& credentials,
                                             const ReaderTimeouts& timeouts) {
  KeyedColumn device_ids, ports, addresses;
  for (auto& [oid, value] :
       snmp_walk_sync(sw_ip, credentials, OID_CDP_CACHE_DEVICE_ID, timeouts.client)) {
    // Neighbours are keyed by the second-to-last OID part. Each column is read by the client only.
    device_ids.put(second_to_last_part(oid), std::move(value));
  }
  for (auto& [oid, value] :
       snmp_walk_sync(sw_ip, credentials, OID_CDP_CACHE_DEVICE_PORT, timeouts.client)) {
    ports.put(second_to_last_part(oid), std::move(value));
  }
  for (auto& [oid, value] :
       snmp_walk_sync(sw_ip, credentials, OID_CDP_CACHE_ADDRESS, timeouts.client)) {
    addresses.put(second_to_last_part(oid), cdp_address(value).value_or(""));
  }
  std::vector<CdpNeighbour> neighbours;
  // Only neighbours with a device-ID row are listed, in device-ID walk order. Their missing
  // address or port reads as "".
  for (const std::string& key : device_ids.keys()) {
    neighbours.push_back({key, device_ids.value_or_empty(key), addresses.value_or_empty(key),
                          ports.value_or_empty(key)});
  }
  return neighbours;
}

std::vector<LldpNeighbour> get_lldp_neighbours(const std::string& sw_ip,
                                               const SnmpCredentials& credentials,
                                               const ReaderTimeouts& timeouts) {
  KeyedColumn names, ports;
  for (auto& [oid, value] :
       snmp_walk_sync(sw_ip, credentials, OID_LLDP_REM_SYS_NAME, timeouts.client)) {
    names.put(second_to_last_part(oid), std::move(value));
  }
  for (auto& [oid, value] :
       snmp_walk_sync(sw_ip, credentials, OID_LLDP_REM_PORT_ID, timeouts.client)) {
    ports.put(second_to_last_part(oid), std::move(value));
  }
  std::vector<LldpNeighbour> neighbours;
  for (const std::string& key : names.keys()) {
    // Only neighbours with a system-name row are listed, and the address field is always empty.
    neighbours.push_back({key, names.value_or_empty(key), "", ports.value_or_empty(key)});
  }
  return neighbours;
}

std::optional<std::string> get_mac_from_snmp_arp(const std::vector<SwitchData>& switches,
                                                 const std::string& target_ip,
                                                 const ReaderTimeouts& timeouts) {
  const auto target = oid_parts(target_ip);
  // The target must split into exactly four parts, or no switch is queried.
  if (target.size() != 4) return std::nullopt;
  for (const SwitchData& sw : switches) {
    for (const auto& [oid, value] : snmp_walk_sync(
             sw.ip, sw.snmp.credentials, OID_IP_NET_TO_MEDIA_PHYS_ADDRESS, timeouts.client)) {
      const auto parts = oid_parts(oid);
      // A row matches when the last four parts of its OID equal the target's parts.
      if (parts.size() < 4 || !std::equal(target.begin(), target.end(), parts.end() - 4)) continue;
      std::string mac = mac_from_octets(value);
      // Switches and rows are tried in order, and the first value that converts to a MAC of full
      // text length is returned.
      if (mac.size() == MAC_TEXT_LENGTH) return mac;
    }
  }
  return std::nullopt;
}

}  // namespace quelmo::layer2
