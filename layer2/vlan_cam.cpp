/*
 * Reads a switch's MAC forwarding table VLAN by VLAN over SNMP. get_vlan_cam_table first fetches
 * the interface map, then tries the Q-BRIDGE table, which covers every VLAN in one walk. Failing
 * that, it lists the VTP VLANs with ethernet_vlans and reads each one's BRIDGE-MIB tables through
 * read_one_vlan, using per-VLAN credentials from vlan_credentials and running vlans_at_once reads
 * at a time through read_all; with no VLANs listed it falls back to get_cam_table. Both table
 * readers drop the switch's own addresses, found from the status column, and turn bridge ports
 * into interface indices. Cancellation is polled between stages and before each VLAN, the time
 * budget only before each VLAN.
 */
#include "layer2/vlan_cam.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "layer2/parallel_read.h"
#include "layer2/row_text.h"
#include "layer2/snmp_walk.h"

namespace quelmo::layer2 {
namespace {

using Clock = std::chrono::steady_clock;

// Enough rows for the largest access-layer tables; a walk stops there.
constexpr int FDB_MAX_ROWS = 8192;
constexpr int VLAN_LIST_MAX_ROWS = 4096;
constexpr std::string_view VTP_OPERATIONAL = "1";
constexpr std::string_view VTP_ETHERNET = "1";
constexpr int FIRST_RESERVED_VLAN = 1002;
constexpr int LAST_RESERVED_VLAN = 1005;

// Parses a whole VLAN number in 1..4095: "20" gives 20, while "0", "4096", "20 " or "" give
// nothing, because from_chars must consume the whole text.
std::optional<int> vlan_number(std::string_view text) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 1 || value > 4095) {
    return std::nullopt;
  }
  return value;
}

// The value passed through clean_value with the "INTEGER:" tag and then trim_blank, so it can be
// compared with the VTP constants and used as a bridge port key.
std::string number_text(std::string_view value) {
  return std::string(trim_blank(clean_value(value, "INTEGER:")));
}

// A walk's rows, or none when the agent did not answer it to the end.
std::optional<SnmpRows> answered_walk(const std::string& ip, const SnmpCredentials& credentials,
                                      std::string_view oid, double timeout) {
  // A setup error or a time-out yields nothing, but a finished walk with no rows yields an empty
  // list, so callers can tell "no answer" from "empty table". The row cap is FDB_MAX_ROWS for
  // every walk made through here.
  SnmpWalkResult walk = async_bulk_walk(ip, credentials, oid, 161, timeout, 1, FDB_MAX_ROWS);
  if (!walk.setup_error.empty() || walk.timed_out) return std::nullopt;
  return std::move(walk.rows);
}

// Bridge port text to interface index text.
std::unordered_map<std::string, std::string> bridge_port_map(const SnmpRows& rows) {
  std::unordered_map<std::string, std::string> map;
  // Keyed by the last arc of each row's OID, which is the bridge port; when a port repeats, the
  // last row's interface index wins.
  for (const auto& [oid, value] : rows) map[last_part(oid)] = number_text(value);
  return map;
}

std::string mapped(const std::unordered_map<std::string, std::string>& map,
                   const std::string& key) {
  const auto at = map.find(key);
  // Gives an empty string when the port has no mapping, so the entry is still kept, with an empty
  // interface index.
  return at == map.end() ? "" : at->second;
}

bool cancelled(const VlanCamOptions& options) {
  return options.cancelled != nullptr && options.cancelled->load();
}

// One VLAN's outcome: when skipped is set, the VLAN is listed in VlanCamTable::skipped and its
// entries are not used.
struct VlanRead {
  CamTable entries;
  std::optional<std::string> skipped;  // the reason, when not read
};

VlanRead read_one_vlan(const std::string& ip, const SnmpCredentials& credentials, int vlan,
                       const InterfaceMap& interfaces, const VlanCamOptions& options) {
  const SnmpCredentials in_vlan = vlan_credentials(credentials, vlan);
  const double timeout = options.timeouts.client_fdb;
  const auto ports = answered_walk(ip, in_vlan, OID_DOT1D_TP_FDB_PORT, timeout);
  // The port walk comes first, so a VLAN that fails it is skipped before the other two walks are
  // sent.
  if (!ports) return {{}, "no answer"};
  VlanRead read;
  // A VLAN that answers with no learnt addresses gives no entries and no skip reason, and its
  // status and port-map walks are never made.
  if (ports->empty()) return read;
  const auto statuses = answered_walk(ip, in_vlan, OID_DOT1D_TP_FDB_STATUS, timeout);
  const auto port_map = answered_walk(ip, in_vlan, OID_DOT1D_BASE_PORT_IF_INDEX, timeout);
  // Unlike the Q-BRIDGE read, both side tables must answer here, or the whole VLAN is reported as
  // "no answer".
  if (!statuses || !port_map) return {{}, "no answer"};
  std::unordered_set<std::string> own;
  for (const auto& [oid, value] : *statuses) {
    const auto mac = mac_of_fdb_row(oid);
    if (mac && is_own_address(value)) own.insert(*mac);
  }
  const auto if_index_of = bridge_port_map(*port_map);
  for (const auto& [oid, value] : *ports) {
    const auto mac = mac_of_fdb_row(oid);
    if (!mac || own.contains(*mac)) continue;
    std::string port = number_text(value);
    std::string if_index = mapped(if_index_of, port);
    read.entries.emplace_back(
        *mac, make_cam_entry(vlan, std::move(port), std::move(if_index), interfaces));
  }
  return read;
}

// The Q-BRIDGE table (every VLAN at once), or none when the switch lacks it.
std::optional<CamTable> read_q_bridge(const std::string& ip, const SnmpCredentials& credentials,
                                      const InterfaceMap& interfaces,
                                      const VlanCamOptions& options) {
  const double timeout = options.timeouts.client_fdb;
  // A failed walk and an empty table both return nothing, so in either case the caller falls back
  // to the per-VLAN reads.
  const auto ports = answered_walk(ip, credentials, OID_DOT1Q_TP_FDB_PORT, timeout);
  if (!ports || ports->empty()) return std::nullopt;
  const auto statuses = answered_walk(ip, credentials, OID_DOT1Q_TP_FDB_STATUS, timeout);
  // These two walks may fail here: an unanswered status walk only means no own address is dropped,
  // and an unanswered port map leaves every interface index empty.
  const auto port_map = answered_walk(ip, credentials, OID_DOT1D_BASE_PORT_IF_INDEX, timeout);
  // The row key past the column: FDB id and MAC.
  const auto row_key = [](std::string_view oid) {
    // Also used on status-column OIDs, which works because the status and port column OIDs have
    // the same length; the same MAC can appear under several FDB ids, hence the combined key.
    return std::string(oid.substr(std::string_view(OID_DOT1Q_TP_FDB_PORT).size()));
  };
  std::unordered_set<std::string> own;
  for (const auto& [oid, value] : statuses.value_or(SnmpRows{})) {
    if (is_own_address(value)) own.insert(row_key(oid));
  }
  const auto if_index_of = bridge_port_map(port_map.value_or(SnmpRows{}));
  CamTable table;
  for (const auto& [oid, value] : *ports) {
    const auto parts = oid_parts(oid);
    const auto mac = mac_of_fdb_row(oid);
    // The Q-BRIDGE-MIB row index is the FDB id followed by the six MAC octets, so a row needs at
    // least seven arcs: a port row ending in .10.0.27.33.1.2.3 has FDB id 10.
    if (parts.size() < 7 || !mac || own.contains(row_key(oid))) continue;
    // The FDB id serves as the VLAN number; an id outside 1..4095 becomes VLAN 0, which is then
    // checked against left_out like any other number.
    const int vlan = vlan_number(parts[parts.size() - 7]).value_or(0);
    if (options.left_out.contains(vlan)) continue;
    std::string port = number_text(value);
    std::string if_index = mapped(if_index_of, port);
    table.emplace_back(*mac,
                       make_cam_entry(vlan, std::move(port), std::move(if_index), interfaces));
  }
  return table;
}

}  // namespace

SnmpCredentials vlan_credentials(const SnmpCredentials& credentials, int vlan) {
  SnmpCredentials in_vlan = credentials;
  // Every version other than v2c gets a context and keeps its community unchanged: for VLAN 20,
  // v2c "public" becomes "public@20", while v3 gets context "vlan-20".
  if (credentials.version == SnmpVersion::v2c) {
    in_vlan.community += "@" + std::to_string(vlan);
  } else {
    in_vlan.context = "vlan-" + std::to_string(vlan);
  }
  return in_vlan;
}

std::vector<int> ethernet_vlans(const std::string& ip, const SnmpCredentials& credentials,
                                const VlanCamOptions& options) {
  const double timeout = options.timeouts.client;
  std::map<int, bool> wanted;  // by number: operational and ethernet so far
  for (const auto& [oid, value] :
       snmp_walk_sync(ip, credentials, OID_VTP_VLAN_STATE, timeout, VLAN_LIST_MAX_ROWS)) {
    // Only the state walk adds VLANs, and rows whose last arc is not a valid VLAN number are
    // skipped.
    if (const auto vlan = vlan_number(last_part(oid))) {
      wanted[*vlan] = number_text(value) == VTP_OPERATIONAL;
    }
  }
  // No state rows means the switch has no VTP table, so the type walk is not made.
  if (wanted.empty()) return {};
  for (const auto& [oid, value] :
       snmp_walk_sync(ip, credentials, OID_VTP_VLAN_TYPE, timeout, VLAN_LIST_MAX_ROWS)) {
    const auto vlan = vlan_number(last_part(oid));
    // The type walk can only clear a flag; a VLAN with a type row but no state row is inserted
    // here as false and is never wanted.
    if (vlan && number_text(value) != VTP_ETHERNET) wanted[*vlan] = false;
  }
  std::vector<int> vlans;
  // The std::map gives number order: if states 1, 20 and 1003 are operational and all are
  // ethernet, the result is [1, 20], because 1003 is reserved.
  for (const auto& [vlan, ok] : wanted) {
    const bool reserved = vlan >= FIRST_RESERVED_VLAN && vlan <= LAST_RESERVED_VLAN;
    if (ok && !reserved && !options.left_out.contains(vlan)) vlans.push_back(vlan);
  }
  return vlans;
}

VlanCamTable get_vlan_cam_table(const std::string& ip, const SnmpCredentials& credentials,
                                const VlanCamOptions& options) {
  // The deadline starts before the interface and VLAN-list reads, so their time counts against the
  // budget too.
  const auto deadline = Clock::now() + options.budget;
  const InterfaceMap interfaces = get_switch_interfaces(ip, credentials, options.timeouts);
  // At each of these checkpoints a cancelled read returns empty entries and an empty skipped list.
  if (cancelled(options)) return {};
  if (auto table = read_q_bridge(ip, credentials, interfaces, options)) {
    return {std::move(*table), {}};
  }
  if (cancelled(options)) return {};
  const std::vector<int> vlans = ethernet_vlans(ip, credentials, options);
  if (cancelled(options)) return {};
  // Without VTP VLANs, the plain table is read with the caller's own credentials and no VLAN is
  // reported as skipped.
  if (vlans.empty()) return {get_cam_table(ip, credentials, options.timeouts), {}};

  const auto reads = read_all(vlans, options.vlans_at_once, [&](int vlan) {
    // Both checks run only as each VLAN starts; a VLAN already under way is read to its end, even
    // past the deadline or after cancellation.
    if (cancelled(options)) return VlanRead{{}, "cancelled"};
    if (Clock::now() >= deadline) return VlanRead{{}, "budget spent"};
    return read_one_vlan(ip, credentials, vlan, interfaces, options);
  });
  VlanCamTable result;
  // reads[i] is taken as the result for vlans[i], so entries follow the order of vlans and skipped
  // VLANs stay in number order.
  for (std::size_t i = 0; i < vlans.size(); ++i) {
    if (reads[i].skipped) {
      result.skipped.push_back({vlans[i], *reads[i].skipped});
      continue;
    }
    result.entries.insert(result.entries.end(), reads[i].entries.begin(), reads[i].entries.end());
  }
  return result;
}

nlohmann::json skipped_vlans_json(const std::vector<SkippedVlan>& skipped) {
  // An empty list gives an empty array; each entry becomes an object such as {"vlan": 20,
  // "reason": "no answer"}.
  nlohmann::json list = nlohmann::json::array();
  for (const SkippedVlan& vlan : skipped)
    list.push_back({{"vlan", vlan.vlan}, {"reason", vlan.reason}});
  return list;
}

}  // namespace quelmo::layer2
