#include "layer2/topology.h"

#include <algorithm>
#include <regex>
#include <set>
#include <unordered_map>

#include "layer2/parallel_read.h"
#include "layer2/row_text.h"
#include "layer2/snmp_walk.h"
#include "poller/inventory.h"

namespace quelmo::layer2 {
namespace {

std::string lower(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return result;
}

std::string erase_all(std::string text, std::string_view word) {
  for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at)) {
    text.erase(at, word.size());
  }
  return text;
}

std::string node_hostname(const SwitchData& sw) {
  return sw.hostname.empty() ? sw.ip : sw.hostname;
}

nlohmann::json node_of(const SwitchData& sw) {
  const bool answering = sw.poll_status == "ok" || sw.poll_status == "warning";
  return {{"ip", sw.ip},
          {"hostname", node_hostname(sw)},
          {"location", sw.location},
          {"model", sw.hardware.model.empty() ? sw.description : sw.hardware.model},
          {"status", answering ? std::string("ok") : sw.poll_status},
          {"cpu", sw.cpu_5min},
          {"mem_pct", sw.mem_pct},
          // null when no MIB gave the figure above (it is then no reading)
          {"cpu_source", source_json(sw.cpu_source)},
          {"mem_source", source_json(sw.mem_source)}};
}

// The local port name of a neighbour row's key.
std::string local_port_name(const InterfaceMap& interfaces, const std::string& key) {
  const auto interface = interfaces.find(key);
  if (interface != interfaces.end() && interface->second.descr) return *interface->second.descr;
  return "Port " + key;
}

// Values of one column by the row key (second-to-last OID part); the last
// row of a key wins, as a lookup by key would see it.
std::unordered_map<std::string, std::string> by_key(const SnmpRows& rows) {
  std::unordered_map<std::string, std::string> values;
  for (const auto& [oid, value] : rows) values[second_to_last_part(oid)] = value;
  return values;
}

// Links of one request, each added once by its key.
// Whether two names of a port can name the same port: equal ignoring case,
// or the same numbers after a type of which one is the other's abbreviation
// ("Gi1/0/1" and "GigabitEthernet1/0/1"). An unknown port ("") matches any.
bool same_port(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return true;
  const auto split = [](const std::string& name) {
    const std::string text = lower(name);
    const auto digit = text.find_first_of("0123456789");
    return std::pair{text.substr(0, digit), digit == std::string::npos ? "" : text.substr(digit)};
  };
  const auto [type_a, number_a] = split(a);
  const auto [type_b, number_b] = split(b);
  if (number_a != number_b) return false;
  if (type_a.empty() || type_b.empty()) return type_a == type_b;
  return type_a.starts_with(type_b) || type_b.starts_with(type_a);
}

class LinkList {
 public:
  void add(const SwitchData& from, const std::string& from_port, const SwitchData& to,
           const std::string& to_port, const char* protocol) {
    const auto [low, high] = std::minmax(from.ip, to.ip);
    if (!keys_.insert(low + "\n" + high + "\n" + from_port).second) return;
    // One cable seen from its other end (CDP or LLDP on both switches) is
    // the link already listed.
    const bool seen_from_other_end =
        std::any_of(links_.begin(), links_.end(), [&](const nlohmann::json& link) {
          return link["from_ip"] == to.ip && link["to_ip"] == from.ip &&
                 same_port(link["from_port"].get<std::string>(), to_port) &&
                 same_port(link["to_port"].get<std::string>(), from_port);
        });
    if (seen_from_other_end) return;
    links_.push_back({{"from_ip", from.ip},
                      {"from_host", node_hostname(from)},
                      {"from_port", from_port},
                      {"to_ip", to.ip},
                      {"to_host", node_hostname(to)},
                      {"to_port", to_port},
                      {"protocol", protocol}});
  }
  nlohmann::json take() { return std::move(links_); }

 private:
  std::set<std::string> keys_;
  nlohmann::json links_ = nlohmann::json::array();
};

// The inventory switch a CDP row names: by its address first, then by the
// short name of its device id.
const SwitchData* cdp_match(const std::vector<std::shared_ptr<const SwitchData>>& inventory,
                            const SwitchData& reporter, const std::optional<std::string>& address,
                            const std::string& device_id) {
  if (address) {
    for (const auto& sw : inventory) {
      if (sw->ip == *address) return sw.get();
    }
  }
  const std::string short_name = lower(device_id.substr(0, device_id.find('.')));
  if (short_name.empty()) return nullptr;
  for (const auto& sw : inventory) {
    if (sw->ip == reporter.ip) continue;
    const std::string host = lower(node_hostname(*sw));
    if (host.substr(0, host.find('.')) == short_name ||
        host.find(short_name) != std::string::npos || short_name.find(host) != std::string::npos) {
      return sw.get();
    }
  }
  return nullptr;
}

void add_cdp_links(const std::vector<std::shared_ptr<const SwitchData>>& inventory,
                   const SwitchData& reporter, const NeighbourReport& report, LinkList& links) {
  const auto ports = by_key(report.cdp_ports);
  const auto addresses = by_key(report.cdp_addresses);
  for (const auto& [oid, value] : report.cdp_device_ids) {
    const std::string key = second_to_last_part(oid);
    const auto address_value = addresses.find(key);
    const auto address = address_value == addresses.end()
                             ? std::nullopt
                             : cdp_neighbour_address(address_value->second);
    const SwitchData* match = cdp_match(inventory, reporter, address, clean_value(value));
    if (match == nullptr) continue;
    const auto port = ports.find(key);
    links.add(reporter, local_port_name(report.interfaces, key), *match,
              port == ports.end() ? "" : clean_value(port->second), "CDP");
  }
}

void add_lldp_links(const std::vector<std::shared_ptr<const SwitchData>>& inventory,
                    const SwitchData& reporter, const NeighbourReport& report, LinkList& links) {
  for (const auto& [oid, value] : report.lldp_names) {
    const std::string key = second_to_last_part(oid);
    const std::string system_name = clean_value(value);
    if (system_name.empty()) continue;
    const std::string local_port = local_port_name(report.interfaces, key);
    for (const auto& sw : inventory) {
      if (sw->ip == reporter.ip) continue;
      const std::string host = node_hostname(*sw);
      if (host.find(system_name) == std::string::npos &&
          system_name.find(host) == std::string::npos) {
        continue;
      }
      // The first port row of the same local port.
      const auto port =
          std::find_if(report.lldp_ports.begin(), report.lldp_ports.end(),
                       [&](const SnmpRow& row) { return second_to_last_part(row.first) == key; });
      if (port == report.lldp_ports.end()) continue;
      links.add(reporter, local_port, *sw, clean_value(port->second), "LLDP");
    }
  }
}

}  // namespace

std::optional<std::string> cdp_neighbour_address(std::string_view value) {
  std::string cleaned = erase_all(std::string(value), "Hex-STRING:");
  cleaned = erase_all(std::move(cleaned), "STRING:");
  cleaned = erase_all(std::move(cleaned), "0x");
  cleaned = clean_value(cleaned, "");
  cleaned = std::string(trim_blank(cleaned));
  std::string compact = cleaned;
  std::erase_if(compact, [](char c) { return c == ' ' || c == ':'; });
  // Eight hex digits; "10.0.0.1" is eight characters too, but dotted.
  if (compact.size() == 8) {
    if (auto address = dotted_from_hex(compact)) return address;
  }
  static const std::regex DOTTED(R"(^(\d+\.){3}\d+$)");
  if (std::regex_match(cleaned, DOTTED)) return cleaned;
  return std::nullopt;
}

NeighbourReport read_neighbour_report(const SwitchData& sw, const TopologyOptions& options) {
  const auto walk = [&](const char* oid) {
    return snmp_walk_sync(sw.ip, sw.snmp.credentials, oid, options.walk_timeout, options.max_rows);
  };
  NeighbourReport report;
  SnmpWalkResult first = async_walk(sw.ip, sw.snmp.credentials, OID_CDP_CACHE_DEVICE_ID, 161,
                                    options.walk_timeout, 1, options.max_rows);
  // A switch that does not answer at all would only make every further
  // column wait out its time-out as well, for no row.
  if (first.rows.empty() && first.timed_out) return report;
  report.cdp_device_ids = std::move(first.rows);
  report.cdp_ports = walk(OID_CDP_CACHE_DEVICE_PORT);
  report.cdp_addresses = walk(OID_CDP_CACHE_ADDRESS);
  report.lldp_names = walk(OID_LLDP_REM_SYS_NAME);
  if (!report.lldp_names.empty()) report.lldp_ports = walk(OID_LLDP_REM_PORT_ID);
  // Port names are needed only for links; a switch that reports no
  // neighbour (one that does not answer, say) is spared the interface reads.
  if (!report.cdp_device_ids.empty() || !report.lldp_names.empty()) {
    report.interfaces = get_switch_interfaces(sw.ip, sw.snmp.credentials, options.interfaces);
  }
  return report;
}

nlohmann::json build_topology(const std::vector<std::shared_ptr<const SwitchData>>& inventory,
                              const std::vector<NeighbourReport>& reports) {
  nlohmann::json nodes = nlohmann::json::array();
  for (const auto& sw : inventory) nodes.push_back(node_of(*sw));
  LinkList links;
  for (std::size_t i = 0; i < inventory.size(); ++i) {
    add_cdp_links(inventory, *inventory[i], reports[i], links);
    add_lldp_links(inventory, *inventory[i], reports[i], links);
  }
  nlohmann::json graph = {{"nodes", std::move(nodes)}, {"links", links.take()}};
  graph["switch_count"] = graph["nodes"].size();
  graph["link_count"] = graph["links"].size();
  return graph;
}

TopologyAnswer network_topology(const std::vector<std::shared_ptr<const SwitchData>>& inventory,
                                const TopologyOptions& options) {
  if (inventory.empty()) return {404, {{"error", "No switches configured"}}};
  const auto reports = read_all(inventory, options.max_parallel, [&](const auto& sw) {
    return read_neighbour_report(*sw, options);
  });
  return {200, build_topology(inventory, reports)};
}

}  // namespace quelmo::layer2
