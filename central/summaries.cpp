/*
 * Builds the JSON summaries a node reports from a snapshot of switch records and the open alerts.
 * Each record is wrapped as a SummarySwitch, which is a record plus a placeholder flag.
 * network_summary turns a list of these into status counts, alert counts by class, top-ten
 * rankings and one item per switch. node_summary passes it every switch of the monitor in node
 * form and puts a "node" block first. push_payload builds one network per registry client from the
 * addresses that client lists, using the shorter network form. When the monitor holds no records,
 * it adds placeholders from the inventory file.
 */
#include "central/summaries.h"

#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>

#include "common/json_file.h"
#include "common/random.h"
#include "common/rounding.h"
#include "poller/inventory.h"
#include "poller/switch_data.h"
#include "poller/switch_monitor.h"
#include "sites/client_registry.h"

namespace quelmo {
namespace {

using nlohmann::ordered_json;

// Falls back to the address when the hostname is empty, so every list entry has a label.
std::string display_name(const SwitchData& sw) { return sw.hostname.empty() ? sw.ip : sw.hostname; }

std::string computer_name() {
  char name[256] = {};
  // Passing one byte less than the buffer keeps its last zero byte, so the result stays terminated
  // even if the name is cut short. A failed call gives an empty name.
  if (gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

// A random version 4 UUID in its text form.
std::string random_uuid() {
  std::string hex = random_hex(16);
  // Index 12 is the first digit of the third group; setting it to 4 marks version 4.
  hex[12] = '4';
  // The first digit of the fourth group gets its top two bits set to 10, the variant. For example,
  // a drawn digit 'e' (14) gives 14 & 3 = 2, which picks 'a'.
  hex[16] = "89ab"[std::stoi(hex.substr(16, 1), nullptr, 16) & 3];
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

ordered_json switch_item(const SummarySwitch& member) {
  const SwitchData& sw = *member.record;
  return {{"hostname", display_name(sw)},
          {"ip", sw.ip},
          {"status", member.status()},
          {"cpu_5min", sw.cpu_5min},
          {"mem_pct", round_half_even(sw.mem_pct, 1)},
          {"error_count", sw.error_count()},
          {"alarm_count", sw.active_alarm_count()},
          {"uptime", sw.uptime_str},
          {"last_poll", sw.last_poll}};
}

// Any status other than ok, warning or critical counts as offline, by subtraction. This includes a
// placeholder's "unknown". For example, with 5 switches of which 3 are ok, 1 warning and 1
// unknown, offline is 1 and availability is 60.0.
ordered_json counts(const SummarySwitches& switches) {
  int online = 0, warning = 0, critical = 0;
  for (const auto& member : switches) {
    const std::string status = member.status();
    online += status == "ok";
    // Each comparison adds 1 when true and 0 when false.
    warning += status == "warning";
    critical += status == "critical";
  }
  const auto total = static_cast<int>(switches.size());
  return {{"total_switches", total},
          {"online", online},
          {"warning", warning},
          {"critical", critical},
          {"offline", total - online - warning - critical},
          {"availability_pct", total == 0 ? 0.0 : round_half_even(100.0 * online / total, 1)}};
}

// The ten highest values, equal ones in list order.
// A switch without the figure (no MIB gave its CPU load) is not ranked.
ordered_json top10(const SummarySwitches& switches,
                   std::optional<double> (*measure)(const SwitchData&), const char* unit) {
  std::vector<std::pair<double, const SwitchData*>> ranked;
  for (const auto& member : switches) {
    const std::optional<double> value = measure(*member.record);
    // Only switches whose measure gives a value enter the ranking.
    if (value) ranked.emplace_back(*value, member.record.get());
  }
  // The stable sort, from highest to lowest, keeps the list order among equal values.
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  ordered_json list = ordered_json::array();
  for (std::size_t i = 0; i < ranked.size() && i < 10; ++i) {
    ordered_json item = {{"hostname", display_name(*ranked[i].second)},
                         {"ip", ranked[i].second->ip},
                         {"value", static_cast<long long>(ranked[i].first)}};
    // Only the node form passes a unit, so only it adds the "unit" field.
    if (unit) item["unit"] = unit;
    list.push_back(std::move(item));
  }
  return list;
}

std::optional<double> cpu_load(const SwitchData& sw) {
  // An empty CPU source means there is no reading, which is kept apart from a real load of 0.
  if (sw.cpu_source.empty()) return std::nullopt;
  return static_cast<double>(sw.cpu_5min);
}
std::optional<double> interface_errors(const SwitchData& sw) { return sw.error_count(); }
std::optional<double> active_alarms(const SwitchData& sw) { return sw.active_alarm_count(); }
std::optional<double> syslog_events(const SwitchData& sw) {
  return static_cast<double>(sw.syslog_entries.size());
}

// The open alerts of `switches` by class: {"total", "critical", "warning"}
// and, in the node form, "info" (the network form counts info in "total"
// only).
ordered_json alert_counts(const SummarySwitches& switches, const OpenAlerts& alerts,
                          bool node_form) {
  int critical = 0, warning = 0, info = 0;
  for (const auto& alert : alerts) {
    // An alert without a key gets an empty key, which matches no switch.
    const std::string key = alert.value("key", "");
    // Addresses may hold colons (IPv6): the key's owner is matched whole.
    const bool ours = std::any_of(switches.begin(), switches.end(), [&](const SummarySwitch& m) {
      return key.starts_with(m.record->ip + ":");
    });
    // Alerts of switches outside this list are skipped, so each network counts only its own.
    if (!ours) continue;
    const std::string kind = alert_class(key);
    critical += kind == "critical";
    warning += kind == "warning";
    info += kind == "info";
  }
  ordered_json counts = ordered_json::object();
  // The total always includes info alerts, even when the network form leaves the "info" field out.
  counts["total"] = critical + warning + info;
  counts["critical"] = critical;
  counts["warning"] = warning;
  if (node_form) counts["info"] = info;
  return counts;
}

// A switch of "switches.json" the monitor does not hold (yet): status
// "unknown" (so counted as offline), everything else empty.
SummarySwitch placeholder(const std::string& ip) {
  auto sw = std::make_shared<SwitchData>();
  sw->ip = ip;
  sw->hostname = "";
  // The record carries only the address. The flag makes status() return "unknown" without asking
  // the record.
  return {sw, true};
}

}  // namespace

NodeIdentity load_or_create_node_identity(const DataDir& dir) {
  const auto path = dir.file("node_id");
  std::string id;
  try {
    // A file that cannot be read is treated like an empty one, so a new identifier is created and
    // written below.
    id = read_text_file(path);
  } catch (const std::exception&) {
  }
  while (!id.empty() && std::isspace(static_cast<unsigned char>(id.back()))) id.pop_back();
  if (id.empty()) {
    id = random_uuid();
    // Throws if the new identifier cannot be saved. It is written without a line feed.
    write_text_file(path, id);
  }
  // The computer name is read again on every call and is never stored.
  return {id, computer_name()};
}

std::string alert_class(const std::string& key) {
  // Switch addresses never hold these words, so a search of the key is safe.
  if (key.find(":env_alarm") != std::string::npos || key.ends_with(":switch_down"))
    return "critical";
  if (key.find(":if_down:") != std::string::npos || key.ends_with(":high_cpu") ||
      key.find(":syslog:") != std::string::npos)
    return "warning";
  return "info";
}

std::string SummarySwitch::status() const {
  return placeholder ? "unknown" : record->overall_status();
}

ordered_json network_summary(const SummarySwitches& switches, const OpenAlerts& open_alerts,
                             bool node_form) {
  // The alerts are counted over the same switch list as the rest, so both parts describe the same
  // switches.
  ordered_json alerts = alert_counts(switches, open_alerts, node_form);
  ordered_json tops = {
      {"cpu_load", top10(switches, cpu_load, node_form ? "%" : nullptr)},
      {"interface_errors", top10(switches, interface_errors, node_form ? "errors" : nullptr)},
      {"active_alarms", top10(switches, active_alarms, node_form ? "alarms" : nullptr)}};
  // The syslog ranking exists only in the node form.
  if (node_form) {
    tops["syslog_events"] = top10(switches, syslog_events, "events");
  }
  ordered_json items = ordered_json::array();
  for (const auto& member : switches) items.push_back(switch_item(member));
  // ordered_json keeps this key order in the output: summary, alerts, top10, switches.
  return {{"summary", counts(switches)}, {"alerts", alerts}, {"top10", tops}, {"switches", items}};
}

ordered_json node_summary(const SwitchMonitor& monitor, const ClientRegistry& registry,
                          const OpenAlerts& alerts, const NodeIdentity& node,
                          const std::string& host_header, const Clock& clock) {
  std::string site_name = "Unknown Site";
  // A registry error, a missing active client or a name that is not a string all leave "Unknown
  // Site".
  try {
    if (const auto active = registry.active_client()) {
      if (active->contains("name") && (*active)["name"].is_string()) site_name = (*active)["name"];
    }
  } catch (const std::exception&) {
  }
  // Built member by member: nested initialiser lists of ordered_json make
  // GCC 12 warn falsely about uninitialised values.
  ordered_json node_info = ordered_json::object();
  node_info["id"] = node.id;
  node_info["hostname"] = node.hostname;
  node_info["site_name"] = site_name;
  node_info["version"] = NODE_VERSION;
  node_info["ip"] = host_header.substr(0, host_header.find(':'));
  node_info["last_seen"] = iso_local_time_text(clock.now());
  node_info["uptime_seconds"] = 0;
  ordered_json summary = ordered_json::object();
  summary["node"] = std::move(node_info);
  SummarySwitches switches;
  // Every monitor record is a real record here; node_summary never adds placeholders.
  for (auto& sw : monitor.get_all()) switches.push_back({std::move(sw), false});
  const ordered_json parts = network_summary(switches, alerts, true);
  // The network parts are copied after "node", so "node" stays the first key.
  for (const auto& [key, value] : parts.items()) summary[key] = value;
  return summary;
}

ordered_json push_payload(const SwitchMonitor& monitor, const ClientRegistry& registry,
                          const OpenAlerts& alerts, const DataDir& dir, const NodeIdentity& node,
                          const Clock& clock) {
  const ordered_json clients = registry.load();
  std::map<std::string, SummarySwitch> by_address;
  const auto records = monitor.get_all();
  // emplace keeps the first record when two records share an address.
  for (const auto& sw : records) by_address.emplace(sw->ip, SummarySwitch{sw, false});
  // Placeholders are added only when the monitor holds no record at all. They let a site's
  // switches appear, counted as offline, before anything has been polled.
  if (records.empty()) {
    try {
      const ordered_json file = read_json_file(dir.file(SWITCHES_FILE));
      for (const auto& entry : file.at("switches")) {
        const std::string ip = entry.value("ip", "");
        // Entries with no address, or whose address is already present, add nothing.
        if (!ip.empty() && !by_address.count(ip)) by_address.emplace(ip, placeholder(ip));
      }
    } catch (const std::exception&) {
      // No inventory file: no placeholders.
    }
  }
  ordered_json networks = ordered_json::array();
  for (const auto& client : clients["clients"]) {
    SummarySwitches members;
    for (const auto& entry : client.value("switches", ordered_json::array())) {
      // A switch entry may be a plain address string or an object with "ip". Any other kind gives
      // an empty address.
      const std::string ip = entry.is_string()   ? entry.get<std::string>()
                             : entry.is_object() ? entry.value("ip", "")
                                                 : "";
      // Listed addresses that have neither a record nor a placeholder are left out. The same
      // switch may belong to several networks.
      if (const auto found = by_address.find(ip); found != by_address.end())
        members.push_back(found->second);
    }
    ordered_json network = ordered_json::object();
    network["id"] = client.value("id", "");
    network["name"] = client.value("name", "Unknown Network");
    // A client is active only when the registry's "active_client" is a string equal to this
    // client's id.
    network["active"] =
        clients["active_client"].is_string() && clients["active_client"] == client.value("id", "");
    // The network form leaves out units, the syslog ranking and the "info" count.
    const ordered_json parts = network_summary(members, alerts, false);
    for (const auto& [key, value] : parts.items()) network[key] = value;
    networks.push_back(std::move(network));
  }
  ordered_json node_info = ordered_json::object();
  node_info["id"] = node.id;
  node_info["hostname"] = node.hostname;
  node_info["version"] = NODE_VERSION;
  node_info["last_seen"] = iso_local_time_text(clock.now());
  ordered_json payload = ordered_json::object();
  payload["node"] = std::move(node_info);
  payload["networks"] = std::move(networks);
  return payload;
}

}  // namespace quelmo
