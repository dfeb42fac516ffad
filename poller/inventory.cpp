/*
 * Links the switch inventory file with the SwitchMonitor and renders switches as JSON. load_config
 * parses the file once into the monitor, creating the file when it is missing. save_config
 * rewrites the file from the monitor's table, and replace_inventory swaps both the monitor's table
 * and the file; both of these hold the file's FileLock while they work, so concurrent writers do
 * not interleave. Entries become credentials through switch_snmp_from_entry and the profiles, and
 * the JSON helpers turn a SwitchData into the API's brief or full shape.
 */
#include "poller/inventory.h"

#include <cmath>

#include "common/json_file.h"
#include "common/log.h"
#include "common/rounding.h"
#include "common/utf8_text.h"
#include "poller/snmp_profiles.h"
#include "poller/switch_monitor.h"
#include "poller/switch_snmp.h"

namespace quelmo {
namespace {

auto logger() {
  // Looked up once, on first use, and shared by all later calls.
  static auto instance = log::get("poller.inventory");
  return instance;
}

// The built-in switches that seed a missing inventory: none.
const std::vector<std::string> LAB_SWITCHES = {};

// The credentials of a file entry, a named profile's filled in.
SwitchSnmp entry_snmp(const nlohmann::ordered_json& entry, const SnmpProfiles& profiles) {
  try {
    // A CredentialError becomes a std::runtime_error, so load_config and replace_inventory see a
    // bad credential as the same kind of error as their other entry faults.
    return profiles.resolve(switch_snmp_from_entry(entry));
  } catch (const CredentialError& e) {
    // The message names the member at fault, never a secret.
    throw std::runtime_error(std::string("a switch's SNMP settings cannot be used: ") + e.what());
  }
}

int port_of(const nlohmann::ordered_json& entry) {
  auto port = entry.find("port");
  // An absent port means 161; 8161, "8161" and 8161.7 all give 8161, while "x" throws.
  if (port == entry.end()) return 161;
  // The ordered_json member is copied into a plain json because whole_number takes that type.
  auto number = whole_number(nlohmann::json(*port));
  if (!number) throw std::runtime_error("\"port\" is not a whole number");
  return static_cast<int>(*number);
}

}  // namespace

// A JSON number or numeric text as a whole number, a fraction cut toward
// zero; nothing for anything else.
std::optional<long long> whole_number(const nlohmann::json& value) {
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_float()) {
    const double number = value.get<double>();
    // The 9e15 bound keeps the value in the range where doubles hold every whole number exactly,
    // so the cast cannot overflow; NaN and infinities give nothing. 3.9 gives 3 and -3.9 gives -3.
    if (!std::isfinite(number) || std::fabs(number) > 9e15) return std::nullopt;
    return static_cast<long long>(std::trunc(number));
  }
  if (value.is_string()) {
    const std::string text = utf8::trim(value.get<std::string>());
    std::size_t used = 0;
    try {
      long long number = std::stoll(text, &used, 10);
      // The whole trimmed text must be a base-10 number: " 42 " gives 42 and "42abc" gives
      // nothing, and stoll's throws for empty or out-of-range text are caught, also giving
      // nothing.
      if (used == text.size() && !text.empty()) return number;
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

void load_config(SwitchMonitor& monitor, const DataDir& dir, const SnmpProfiles& profiles) {
  const auto path = dir.file(SWITCHES_FILE);
  const auto load = load_json_data_file(path, [&](const nlohmann::ordered_json& config) {
    // Any throw in this callback stops the loop, and switches already added to the monitor stay
    // there.
    if (!config.is_object()) throw std::runtime_error("the file does not hold an object");
    auto switches = config.find("switches");
    // An object without "switches" loads no switches and still counts as loaded.
    if (switches == config.end()) return;
    if (!switches->is_array()) throw std::runtime_error("\"switches\" is not a list");
    for (const auto& entry : *switches) {
      // Each entry must be an object with a string "ip"; its credentials and port are then checked
      // by entry_snmp and port_of, and either may throw.
      if (!entry.is_object() || !entry.contains("ip") || !entry["ip"].is_string())
        throw std::runtime_error("a switch entry has no \"ip\"");
      monitor.add_switch(entry["ip"].get<std::string>(), entry_snmp(entry, profiles),
                         port_of(entry), SwitchOrigin::inventory_file);
    }
  });
  switch (load.status) {
    case DataFileLoad::missing:
      // A missing file is seeded from LAB_SWITCHES, which is empty, and written at once, so the
      // next start finds {"switches": []}.
      for (const auto& ip : LAB_SWITCHES)
        monitor.add_switch(ip, {}, 161, SwitchOrigin::inventory_file);
      save_config(monitor, dir);
      return;
    case DataFileLoad::loaded:
      logger()->info("Loaded config from {}", path.string());
      return;
    case DataFileLoad::damaged:
      // A damaged file is only logged here; the monitor keeps whatever the callback added before
      // it threw.
      logger()->error("Could not load config: {}", load.problem);
      return;
  }
}

void save_config(const SwitchMonitor& monitor, const DataDir& dir) {
  const auto path = dir.file(SWITCHES_FILE);
  // The snapshot is taken holding the file's turn: of two saves at the same
  // moment, the one written last holds the later table.
  FileLock turn(path);
  nlohmann::ordered_json switches = nlohmann::ordered_json::array();
  for (const auto& sw : monitor.get_all()) {
    nlohmann::ordered_json entry = {{"ip", sw->ip}};
    // Each entry is "ip" merged with the credential members of switch_snmp_to_json's stored form,
    // in get_all order.
    entry.update(switch_snmp_to_json(sw->snmp, SecretForm::stored));
    switches.push_back(std::move(entry));
  }
  nlohmann::ordered_json config;
  config["switches"] = switches;
  // Written owner-only, because the entries may hold communities and pass phrases.
  write_json_file(path, config, FileMode::owner_only);
}

void replace_inventory(SwitchMonitor& monitor, const DataDir& dir,
                       const nlohmann::ordered_json& switches, const SnmpProfiles& profiles) {
  const auto path = dir.file(SWITCHES_FILE);
  // The lock is held from before the monitor changes until the file is written, so a save_config
  // in between cannot write a mix of the old and new tables.
  FileLock turn(path);
  std::vector<std::pair<std::string, SwitchSnmp>> table;
  // All entries are resolved before the monitor is touched: a missing "ip" or an unusable
  // credential throws here and leaves both the monitor and the file as they were.
  for (const auto& entry : switches) {
    table.emplace_back(entry.at("ip").get<std::string>(), entry_snmp(entry, profiles));
  }
  monitor.replace_all(table);
  nlohmann::ordered_json config;
  config["switches"] = switches;
  // The given entries are written as they came, not rebuilt from the monitor's table.
  write_json_file(path, config, FileMode::owner_only);
}

nlohmann::json bytes_to_mb(long long bytes) {
  // Zero returns the integer 0 rather than 0.0; 1572864 bytes give 1.5.
  if (bytes == 0) return 0;
  return round_half_even(static_cast<double>(bytes) / 1024 / 1024, 1);
}

// A measured value, or null when it was not measured.
static nlohmann::json optional_number(const std::optional<double>& value, int decimals) {
  // An unmeasured value becomes null, so it can be told apart from a measured zero.
  if (!value) return nullptr;
  return round_half_even(*value, decimals);
}

static nlohmann::json trend_json(const std::vector<float>& trend) {
  nlohmann::json values = nlohmann::json::array();
  for (const float value : trend) {
    // A NaN marks a missing sample and becomes null; otherwise 12.5, for example, rounds to 13.
    if (std::isnan(value)) {
      values.push_back(nullptr);
    } else {
      values.push_back(std::lround(value));  // whole percent
    }
  }
  return values;
}

nlohmann::json source_json(const std::string& source) {
  // An empty source means no MIB gave the figure.
  return source.empty() ? nlohmann::json(nullptr) : nlohmann::json(source);
}

static nlohmann::json inventory_json(const std::vector<ChassisInfo>& inventory) {
  nlohmann::json list = nlohmann::json::array();
  for (const ChassisInfo& chassis : inventory) {
    list.push_back({{"name", chassis.name},
                    {"model", chassis.model},
                    {"serial", chassis.serial},
                    {"version", chassis.version}});
  }
  return list;
}

nlohmann::json switch_to_dict(const SwitchData& sw, bool full) {
  int interfaces_up = 0;
  // Counts the interfaces whose oper_status is exactly "up", each true comparison adding 1.
  for (const auto& interface : sw.interfaces) interfaces_up += interface.oper_status == "up";
  // In the brief shape, "uptime" and "uptime_str" both carry uptime_str, memory goes through
  // bytes_to_mb, and "snmp_profile" is null when the switch uses no named profile.
  nlohmann::json d = {
      {"ip", sw.ip},
      {"hostname", sw.hostname},
      {"description", sw.description},
      {"location", sw.location},
      {"contact", sw.contact},
      {"uptime", sw.uptime_str},
      {"uptime_str", sw.uptime_str},
      {"cpu_1min", sw.cpu_1min},
      {"cpu_5min", sw.cpu_5min},
      {"mem_used_mb", bytes_to_mb(sw.mem_used)},
      {"mem_free_mb", bytes_to_mb(sw.mem_free)},
      {"mem_pct", sw.mem_pct},
      {"poll_status", sw.poll_status},
      {"error_message", sw.error_message},
      {"last_poll", sw.last_poll},
      {"overall_status", sw.overall_status()},
      {"error_count", sw.error_count()},
      {"warning_count", sw.warning_count()},
      {"alarm_count", sw.active_alarm_count()},
      {"interface_count", sw.interfaces.size()},
      {"interfaces_up", interfaces_up},
      {"poll_ms", optional_number(sw.poll_ms, 0)},
      {"cpu_trend", trend_json(sw.cpu_trend)},
      {"cpu_source", source_json(sw.cpu_source)},
      {"mem_source", source_json(sw.mem_source)},
      {"model", sw.hardware.model},
      {"serial", sw.hardware.serial},
      {"version", sw.hardware.version},
      {"inventory", inventory_json(sw.hardware.inventory)},
      {"snmp_version", snmp_version_number(sw.snmp.credentials)},
      {"snmp_profile",
       sw.snmp.profile.empty() ? nlohmann::json() : nlohmann::json(sw.snmp.profile)},
  };
  // The brief form stops here; the full form adds the SNMP engine, interfaces, syslog entries and
  // alarms.
  if (!full) return d;

  // The engine's id, boots and time, or null when none is known.
  d["snmp_engine"] = sw.snmp_engine ? nlohmann::json{{"id", sw.snmp_engine->id},
                                                     {"boots", sw.snmp_engine->boots},
                                                     {"time", sw.snmp_engine->time}}
                                    : nlohmann::json();
  // Rates and utilisation go through optional_number, so unmeasured ones are null and measured
  // ones keep one decimal.
  auto& interfaces = d["interfaces"] = nlohmann::json::array();
  for (const auto& i : sw.interfaces) {
    interfaces.push_back({{"index", i.index},
                          {"description", i.description},
                          {"alias", i.alias},
                          {"admin_status", i.admin_status},
                          {"oper_status", i.oper_status},
                          {"speed_mbps", i.speed_mbps},
                          {"in_errors", i.in_errors},
                          {"out_errors", i.out_errors},
                          {"in_discards", i.in_discards},
                          {"in_bps", optional_number(i.in_bps, 1)},
                          {"out_bps", optional_number(i.out_bps, 1)},
                          {"util_pct", optional_number(i.util_pct, 1)}});
  }
  auto& syslog = d["syslog"] = nlohmann::json::array();
  for (const auto& entry : sw.syslog_entries) {
    syslog.push_back({{"severity", entry.severity},
                      {"severity_name", entry.severity_name},
                      {"message", entry.message},
                      {"timestamp", entry.timestamp},
                      {"raw_timestamp", entry.raw_timestamp}});
  }
  auto& alarms = d["alarms"] = nlohmann::json::array();
  for (const auto& alarm : sw.alarms) {
    alarms.push_back({{"alarm_type", alarm.alarm_type},
                      {"severity", alarm.severity},
                      {"description", alarm.description},
                      {"active", alarm.active}});
  }
  return d;
}

}  // namespace quelmo
