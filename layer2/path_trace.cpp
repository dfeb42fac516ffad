/*
 * Traces the layer-2 path between two hosts across SNMP switches. l2_trace runs four phases in
 * order, each reported to the optional TraceProgress: it resolves both IPs to MACs (local ARP
 * first, then each switch's ARP table), widens the inventory with CDP and LLDP neighbours that
 * answer a sysName query, reads every switch's MAC table through read_all, and lists the switches
 * that have learned the destination MAC. The helpers check the cancel flag before each read, so a
 * cancel ends the trace early with its addresses and errors. Switches that also hold the source
 * MAC come first in the path.
 */
#include "layer2/path_trace.h"

#include <algorithm>
#include <set>

#include "layer2/arp_cache.h"
#include "layer2/vlan_cam.h"
#include "poller/snmp_client.h"

namespace quelmo::layer2 {
namespace {

// Caps the rounds of neighbour discovery, each of which reads the tables of the switches the
// previous round added.
constexpr int MAX_DISCOVERY_PASSES = 3;
constexpr std::string_view OID_SYS_NAME = "1.3.6.1.2.1.1.5.0";

struct TraceSwitch {
  std::string ip;
  std::string hostname;
  SnmpCredentials credentials;
};

struct Neighbours {
  std::vector<CdpNeighbour> cdp;
  std::vector<LldpNeighbour> lldp;
};

bool stopped(const TraceOptions& options) {
  return options.progress != nullptr && options.progress->cancelled();
}

void start_phase(const TraceOptions& options, const char* phase) {
  if (options.progress != nullptr) options.progress->start_phase(phase);
}

void start_phase(const TraceOptions& options, const char* phase, std::size_t known) {
  if (options.progress != nullptr) options.progress->start_phase(phase, known);
}

// A switch whose read a cancel cut short is not counted as read.
void count_read(const TraceOptions& options) {
  if (options.progress != nullptr && !stopped(options)) options.progress->switch_read();
}

void count_known(const TraceOptions& options, std::size_t known) {
  if (options.progress != nullptr) options.progress->set_known(known);
}

// The local ARP cache is asked first; the switches are then asked in inventory order and the first
// MAC found wins.
std::optional<std::string> resolve_mac(const std::string& ip,
                                       const std::vector<SwitchData>& switches,
                                       const TraceOptions& options) {
  if (auto mac = get_mac_from_arp_local(ip)) return mac;
  // One switch at a time, so that a cancelled trace asks no further switch.
  for (const SwitchData& sw : switches) {
    if (stopped(options)) return std::nullopt;
    // Each call gets a one-switch list, so the cancel check runs between switches.
    if (auto mac = get_mac_from_snmp_arp({sw}, ip, options.readers)) return mac;
  }
  return std::nullopt;
}

Neighbours read_neighbours(const TraceSwitch& sw, const TraceOptions& options) {
  // CDP is always read; LLDP is skipped when a cancel came during the CDP read, and an empty LLDP
  // list is returned.
  Neighbours neighbours{get_cdp_neighbours(sw.ip, sw.credentials, options.readers), {}};
  if (!stopped(options)) {
    neighbours.lldp = get_lldp_neighbours(sw.ip, sw.credentials, options.readers);
  }
  return neighbours;
}

// The sysName of a new neighbour, asked with the credentials of the switch
// that reported it. A neighbour table is outside input: any device on a
// switch port can claim an address by CDP or LLDP, so no other switch's
// credentials are ever sent there, and the answer serves only to name it.
std::optional<TraceSwitch> identify(const std::string& ip, const TraceSwitch& reporter,
                                    const TraceOptions& options) {
  // Port 161 with one retry; only the reporter's credentials are sent.
  const auto answer =
      async_get(ip, reporter.credentials, {OID_SYS_NAME}, 161, options.sysname_timeout, 1);
  if (!answer.ok() || answer.values.empty()) return std::nullopt;
  const std::string& value = answer.values.front().second;
  // A device that answers with an exception text instead of a name is not taken as a switch.
  if (value == NO_SUCH_OBJECT_TEXT || value == NO_SUCH_INSTANCE_TEXT) return std::nullopt;
  return TraceSwitch{ip, value, reporter.credentials};
}

// Widens `inventory` with the CDP neighbours that answer SNMP, in at most
// three passes; each switch is probed once.
void discover_neighbours(std::vector<TraceSwitch>& inventory, const TraceOptions& options) {
  // An address enters `known` only once identified, so one that did not answer may be asked again
  // when another switch reports it.
  std::set<std::string> known;
  for (const auto& sw : inventory) known.insert(sw.ip);
  std::size_t pass_begin = 0;
  for (int pass = 0; pass < MAX_DISCOVERY_PASSES && pass_begin < inventory.size(); ++pass) {
    // A copy, because `inventory` grows below. Example: two switches; pass 0 reads both and finds
    // three new, so pass_begin becomes 2 and pass 1 reads just those three; a pass that adds none
    // ends the loop.
    const std::vector<TraceSwitch> probed(inventory.begin() + pass_begin, inventory.end());
    pass_begin = inventory.size();
    const auto tables = read_all(probed, options.max_parallel, [&](const TraceSwitch& sw) {
      if (stopped(options)) return Neighbours{};
      Neighbours neighbours = read_neighbours(sw, options);
      count_read(options);
      return neighbours;
    });
    // Tables are handled in input order on this thread, so the order in which new switches join
    // the inventory does not depend on thread timing.
    for (std::size_t i = 0; i < tables.size(); ++i) {
      const Neighbours& neighbours = tables[i];
      std::vector<std::string> addresses;
      for (const auto& n : neighbours.cdp) addresses.push_back(n.neighbour_ip);
      for (const auto& n : neighbours.lldp) addresses.push_back(n.neighbour_ip);
      for (const std::string& address : addresses) {
        if (address.empty() || known.contains(address) || stopped(options)) continue;
        if (auto found = identify(address, probed[i], options)) {
          known.insert(address);
          inventory.push_back(std::move(*found));
          count_known(options, inventory.size());
        }
      }
    }
  }
}

// Reads both neighbour tables afresh; a CDP match on the port wins over LLDP, and no match gives
// JSON null.
nlohmann::json neighbour_on_port(const TraceSwitch& sw, const std::string& if_index,
                                 const TraceOptions& options) {
  const Neighbours neighbours = read_neighbours(sw, options);
  for (const auto& n : neighbours.cdp) {
    if (n.local_ifindex == if_index) {
      return {{"id", n.neighbour_id}, {"ip", n.neighbour_ip}, {"port", n.neighbour_port}};
    }
  }
  for (const auto& n : neighbours.lldp) {
    if (n.local_ifindex == if_index) {
      return {{"id", n.neighbour_name}, {"ip", n.neighbour_ip}, {"port", n.neighbour_port}};
    }
  }
  return nullptr;
}

// Linear scan with exact text comparison; no MAC or no entry gives null.
const CamEntry* find_in(const CamTable& table, const std::optional<std::string>& mac) {
  if (!mac) return nullptr;
  for (const auto& [entry_mac, entry] : table) {
    if (entry_mac == *mac) return &entry;
  }
  return nullptr;
}

// Only ASCII letters change; every other byte stays as it is.
std::string upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

}  // namespace

TraceProgress::Snapshot TraceProgress::snapshot() const {
  std::lock_guard lock(mutex_);
  return snapshot_;
}

void TraceProgress::start_phase(std::string phase) {
  std::lock_guard lock(mutex_);
  snapshot_.phase = std::move(phase);
}

void TraceProgress::start_phase(std::string phase, std::size_t switches_known) {
  std::lock_guard lock(mutex_);
  // Unlike the one-argument form, this resets switches_read to 0 for the new phase.
  snapshot_ = {std::move(phase), 0, switches_known};
}

void TraceProgress::set_known(std::size_t switches_known) {
  std::lock_guard lock(mutex_);
  snapshot_.switches_known = switches_known;
}

void TraceProgress::switch_read() {
  std::lock_guard lock(mutex_);
  ++snapshot_.switches_read;
}

nlohmann::json cam_entry_json(const CamEntry& entry) {
  return {{"vlan", entry.vlan},         {"bridge_port", entry.bridge_port},
          {"if_index", entry.if_index}, {"if_descr", entry.if_descr},
          {"if_oper", entry.if_oper},   {"if_alias", entry.if_alias}};
}

nlohmann::json l2_trace(const std::string& src_ip, const std::string& dst_ip,
                        const std::vector<SwitchData>& known_switches,
                        const TraceOptions& options) {
  start_phase(options, PHASE_RESOLVING);
  auto src_mac = resolve_mac(src_ip, known_switches, options);
  auto dst_mac = resolve_mac(dst_ip, known_switches, options);
  if (src_mac) src_mac = upper(*src_mac);
  if (dst_mac) dst_mac = upper(*dst_mac);
  nlohmann::json errors = nlohmann::json::array();
  // Only an unresolved destination is an error; without the source MAC the trace goes on with
  // in_port null.
  if (!dst_mac) {
    errors.push_back("Could not resolve MAC for " + dst_ip +
                     ". Ensure device is reachable and ARP is populated.");
  }

  // Duplicate IPs are dropped and the first occurrence keeps its hostname and credentials.
  std::vector<TraceSwitch> inventory;
  for (const SwitchData& sw : known_switches) {
    const bool listed = std::any_of(inventory.begin(), inventory.end(),
                                    [&](const TraceSwitch& t) { return t.ip == sw.ip; });
    if (!listed) inventory.push_back({sw.ip, sw.hostname, sw.snmp.credentials});
  }
  // Captures by reference, so sw_count counts the inventory as it is when the answer is built,
  // after discovery.
  const auto answer = [&](nlohmann::json path) -> nlohmann::json {
    return {{"src_ip", src_ip},
            {"dst_ip", dst_ip},
            {"src_mac", src_mac.value_or("Unknown")},
            {"dst_mac", dst_mac.value_or("Unknown")},
            {"path", std::move(path)},
            {"sw_count", inventory.size()},
            {"errors", errors}};
  };
  // A cancelled trace ends in the phase it was in, with an empty path.
  if (stopped(options)) return answer(nlohmann::json::array());

  start_phase(options, PHASE_NEIGHBOURS, inventory.size());
  discover_neighbours(inventory, options);
  if (stopped(options)) return answer(nlohmann::json::array());

  start_phase(options, PHASE_MAC_TABLES, inventory.size());
  // tables[i] belongs to inventory[i]; a cancelled read gives an empty table, which matches no
  // MAC.
  const auto tables = read_all(inventory, options.max_parallel, [&](const TraceSwitch& sw) {
    if (stopped(options)) return CamTable{};
    const VlanCamOptions cam_options{
        .timeouts = options.readers,
        .left_out = options.left_out ? options.left_out(sw.ip) : std::set<int>{},
        .cancelled = options.progress ? &options.progress->cancel_flag() : nullptr};
    CamTable table = get_vlan_cam_table(sw.ip, sw.credentials, cam_options).entries;
    count_read(options);
    return table;
  });
  if (stopped(options)) return answer(nlohmann::json::array());

  start_phase(options, PHASE_PATH);

  nlohmann::json with_source = nlohmann::json::array();
  nlohmann::json without_source = nlohmann::json::array();
  // A cancel during this loop stops it, and the switches gathered so far are still returned.
  for (std::size_t i = 0; i < inventory.size() && !stopped(options); ++i) {
    const CamEntry* out = find_in(tables[i], dst_mac);
    if (out == nullptr) continue;
    const CamEntry* in = find_in(tables[i], src_mac);
    nlohmann::json entry = {{"sw_ip", inventory[i].ip},
                            {"sw_hostname", inventory[i].hostname},
                            {"in_port", in ? cam_entry_json(*in) : nlohmann::json(nullptr)},
                            {"out_port", cam_entry_json(*out)},
                            {"neighbour", neighbour_on_port(inventory[i], out->if_index, options)}};
    (in ? with_source : without_source).push_back(std::move(entry));
  }
  // Switches with both MACs first, then those with only the destination, each group in inventory
  // order.
  nlohmann::json path = std::move(with_source);
  for (auto& entry : without_source) path.push_back(std::move(entry));
  return answer(std::move(path));
}

}  // namespace quelmo::layer2
