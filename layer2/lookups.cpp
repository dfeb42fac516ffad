/*
 * Builds JSON answers for address lookups and switch diagnostics from live reads, keeping no state
 * between calls. arp_lookup tries the host's ARP cache before the switches' ARP tables. mac_lookup
 * reads every switch's per-VLAN MAC tables through read_all, counts the MACs on each port, keeps
 * entries whose normalised digits contain the search, and orders them by that count. debug_cam and
 * debug_cdp each read one switch and set samples of raw walks beside the parsed tables.
 */
#include "layer2/lookups.h"

#include <algorithm>
#include <map>

#include "layer2/arp_cache.h"
#include "layer2/path_trace.h"
#include "layer2/snmp_walk.h"
#include "layer2/vlan_cam.h"

namespace quelmo::layer2 {
namespace {

// Caps the raw walk sample, the CAM sample and the interface sample at five rows each.
constexpr std::size_t RAW_SAMPLE_ROWS = 5;
// Each of the three CDP walks is cut to ten rows.
constexpr std::size_t CDP_SAMPLE_ROWS = 10;
// Fixed limit for the CDP command walks; these ignore the caller's timeouts.
constexpr double CDP_COMMAND_TIMEOUT = 5;

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// The first `count` rows, each as a two-element array of its two fields; fewer when `rows` is
// shorter, an empty array when it is empty.
nlohmann::json rows_sample(const SnmpRows& rows, std::size_t count) {
  nlohmann::json sample = nlohmann::json::array();
  for (std::size_t i = 0; i < rows.size() && i < count; ++i) {
    sample.push_back({rows[i].first, rows[i].second});
  }
  return sample;
}

// Only the fields the entry holds; an entry with none gives {}.
nlohmann::json iface_json(const IfaceEntry& entry) {
  nlohmann::json json = nlohmann::json::object();
  if (entry.descr) json["descr"] = *entry.descr;
  if (entry.oper) json["oper"] = *entry.oper;
  if (entry.alias) json["alias"] = *entry.alias;
  return json;
}

}  // namespace

nlohmann::json arp_lookup(const std::string& ip, const std::vector<SwitchData>& switches,
                          const ReaderTimeouts& timeouts) {
  // The label is set before each attempt, so it names whichever source actually produced the MAC.
  std::string source = "local ARP cache";
  auto mac = get_mac_from_arp_local(ip);
  if (!mac) {
    source = "SNMP ARP table";
    mac = get_mac_from_snmp_arp(switches, ip, timeouts);
  }
  // Both sources came back empty, so the answer carries the fixed texts instead of a MAC.
  if (!mac) return {{"ip", ip}, {"mac", "Not found"}, {"source", "none"}};
  return {{"ip", ip}, {"mac", *mac}, {"source", source}};
}

// Keeps only hex characters and upper-cases the letters, so "00:1a-2B" gives "001A2B" and a search
// with no hex digits gives "".
std::string mac_search_digits(const std::string& search) {
  std::string digits;
  for (char c : search) {
    if (!is_hex(c)) continue;
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    digits += c;
  }
  return digits;
}

nlohmann::json mac_lookup(const std::string& searched, const std::string& digits,
                          const std::vector<SwitchData>& switches, std::size_t max_parallel,
                          const ReaderTimeouts& timeouts, const LeftOutVlans& left_out) {
  // tables[i] belongs to switches[i]; both loops below rely on that alignment. With no left_out
  // function, no VLAN is left out.
  const auto tables = read_all(switches, max_parallel, [&](const SwitchData& sw) {
    const VlanCamOptions options{.timeouts = timeouts,
                                 .left_out = left_out ? left_out(sw.ip) : std::set<int>{}};
    return get_vlan_cam_table(sw.ip, sw.snmp.credentials, options).entries;
  });
  // MACs learned per port (switch address and port name), over all tables.
  std::map<std::pair<std::string, std::string>, int> macs_on_port;
  // Counts every entry, matching or not, so a port's count reflects all it learned across VLANs.
  for (std::size_t i = 0; i < switches.size(); ++i) {
    for (const auto& [mac, entry] : tables[i]) ++macs_on_port[{switches[i].ip, entry.if_descr}];
  }
  struct Match {
    int port_count;
    nlohmann::json result;
  };
  std::vector<Match> matches;
  for (std::size_t i = 0; i < switches.size(); ++i) {
    const SwitchData& sw = switches[i];
    for (const auto& [mac, entry] : tables[i]) {
      // Both sides are normalised, so separators in the table do not matter: digits "4D5E" match
      // "00:1A:2B:3C:4D:5E". Empty digits match every entry.
      if (mac_search_digits(mac).find(digits) == std::string::npos) continue;
      // The port key was inserted by the counting loop, so this reads the finished count.
      matches.push_back({macs_on_port[{sw.ip, entry.if_descr}],
                         {{"mac", mac},
                          {"vlan", entry.vlan},
                          {"switch_ip", sw.ip},
                          {"switch_hostname", sw.hostname.empty() ? sw.ip : sw.hostname},
                          {"port", entry.if_descr},
                          {"port_alias", entry.if_alias},
                          {"oper", entry.if_oper}}});
    }
  }
  // Stable, so equal counts keep switch order, then table order; a port with 1 MAC comes before
  // one with 40.
  std::stable_sort(matches.begin(), matches.end(),
                   [](const Match& a, const Match& b) { return a.port_count < b.port_count; });
  nlohmann::json results = nlohmann::json::array();
  for (auto& match : matches) results.push_back(std::move(match.result));
  // Taken before results is moved into the answer.
  const std::size_t count = results.size();
  return {{"results", std::move(results)}, {"searched", searched}, {"count", count}};
}

nlohmann::json debug_cam(const SwitchData& sw, const ReaderTimeouts& timeouts,
                         const LeftOutVlans& left_out) {
  // A walk of the default context only, independent of the per-VLAN read below, so raw_walk_count
  // and cam_entries can differ.
  const SnmpRows raw =
      snmp_walk_sync(sw.ip, sw.snmp.credentials, OID_DOT1D_TP_FDB_PORT, timeouts.client_fdb);
  const VlanCamOptions options{.timeouts = timeouts,
                               .left_out = left_out ? left_out(sw.ip) : std::set<int>{}};
  const VlanCamTable read = get_vlan_cam_table(sw.ip, sw.snmp.credentials, options);
  const CamTable& table = read.entries;
  nlohmann::json sample = nlohmann::json::object();
  // Keyed by MAC, so a MAC repeated within the first five keeps its later entry.
  for (std::size_t i = 0; i < table.size() && i < RAW_SAMPLE_ROWS; ++i) {
    sample[table[i].first] = cam_entry_json(table[i].second);
  }
  nlohmann::json entries = nlohmann::json::array();
  for (const auto& [mac, entry] : table) {
    nlohmann::json row = cam_entry_json(entry);
    row["mac"] = mac;
    entries.push_back(std::move(row));
  }
  return {{"switch", sw.ip},
          {"cam_entries", table.size()},
          {"raw_walk_count", raw.size()},
          {"raw_sample", rows_sample(raw, RAW_SAMPLE_ROWS)},
          {"cam_sample", std::move(sample)},
          {"entries", std::move(entries)},
          {"skipped_vlans", skipped_vlans_json(read.skipped)}};
}

nlohmann::json debug_cdp(const SwitchData& sw, const ReaderTimeouts& timeouts) {
  const auto walk = [&](const char* oid) {
    return rows_sample(snmpwalk_cmd(sw.ip, sw.snmp.credentials, oid, CDP_COMMAND_TIMEOUT),
                       CDP_SAMPLE_ROWS);
  };
  nlohmann::json ids = walk(OID_CDP_CACHE_DEVICE_ID);
  nlohmann::json ports = walk(OID_CDP_CACHE_DEVICE_PORT);
  nlohmann::json addresses = walk(OID_CDP_CACHE_ADDRESS);
  const InterfaceMap interfaces = get_switch_interfaces(sw.ip, sw.snmp.credentials, timeouts);
  nlohmann::json sample = nlohmann::json::object();
  std::size_t taken = 0;
  for (const auto& [index, entry] : interfaces) {
    // The post-increment breaks on the sixth pass, so at most five interfaces are sampled.
    if (taken++ == RAW_SAMPLE_ROWS) break;
    sample[index] = iface_json(entry);
  }
  return {{"switch", sw.ip},
          {"cdp_device_ids", std::move(ids)},
          {"cdp_device_ports", std::move(ports)},
          {"cdp_device_ips", std::move(addresses)},
          {"iface_sample", std::move(sample)}};
}

}  // namespace quelmo::layer2
