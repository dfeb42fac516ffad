/*
 * Checks and stores the layer-2 settings. merge_layer2_values applies a posted JSON object onto a
 * base, replacing only the members it holds and throwing Layer2SettingsError at the first bad one;
 * layer2_values_json writes values back out. Layer2Settings loads its file once through the same
 * merge, so stored values face the same checks as posted ones, then hands out copies under its
 * mutex. update merges, writes the file, and only then swaps in the new values.
 */
#include "layer2/layer2_settings.h"

#include "common/host_address.h"
#include "common/json_file.h"
#include "common/log.h"

namespace quelmo {
namespace {

auto logger() {
  static auto instance = log::get("layer2.settings");
  return instance;
}

std::set<int> vlan_set(const nlohmann::json& list, const std::string& member) {
  if (!list.is_array()) throw Layer2SettingsError(member + " must be a list of VLAN numbers");
  std::set<int> vlans;
  for (const auto& item : list) {
    // 0 and 4095 are refused, and negative integers pass is_number_integer, so the range test is
    // what stops -1. Duplicates collapse in the set.
    if (!item.is_number_integer() || item.get<int>() < 1 || item.get<int>() > 4094) {
      throw Layer2SettingsError(member + " holds a value that is not a VLAN (1-4094)");
    }
    vlans.insert(item.get<int>());
  }
  return vlans;
}

// The range is tested on long long, so a value like 5000000000 is refused rather than wrapping
// when read as int.
int bounded(const nlohmann::json& update, const char* member, int low, int high, int current) {
  if (!update.contains(member)) return current;
  const auto& value = update[member];
  if (!value.is_number_integer() || value.get<long long>() < low ||
      value.get<long long>() > high) {
    throw Layer2SettingsError(std::string(member) + " must be a whole number from " +
                              std::to_string(low) + " to " + std::to_string(high));
  }
  return value.get<int>();
}

}  // namespace

std::set<int> Layer2Values::left_out_for(const std::string& ip) const {
  // Takes the union of the global and per-switch sets: global {1} with switch {10, 20} gives {1,
  // 10, 20}. An address with no entry gets only the global set.
  std::set<int> vlans = left_out_vlans;
  if (const auto own = left_out_by_switch.find(ip); own != left_out_by_switch.end()) {
    vlans.insert(own->second.begin(), own->second.end());
  }
  return vlans;
}

nlohmann::ordered_json layer2_values_json(const Layer2Values& values) {
  nlohmann::ordered_json by_switch = nlohmann::ordered_json::object();
  for (const auto& [ip, vlans] : values.left_out_by_switch) by_switch[ip] = vlans;
  return {{"left_out_vlans", values.left_out_vlans},
          {"left_out_vlans_by_switch", std::move(by_switch)},
          {"collect_interval_minutes", values.collect_interval_minutes},
          {"retention_days", values.retention_days},
          {"max_database_mb", values.max_database_mb},
          {"uplink_mac_threshold", values.uplink_mac_threshold}};
}

Layer2Values merge_layer2_values(Layer2Values base, const nlohmann::json& update) {
  if (!update.is_object()) throw Layer2SettingsError("Settings must be a JSON object");
  if (update.contains("left_out_vlans")) {
    base.left_out_vlans = vlan_set(update["left_out_vlans"], "left_out_vlans");
  }
  if (update.contains("left_out_vlans_by_switch")) {
    const auto& by_switch = update["left_out_vlans_by_switch"];
    if (!by_switch.is_object()) {
      throw Layer2SettingsError("left_out_vlans_by_switch must map switch addresses to lists");
    }
    // The posted map replaces the whole old map rather than merging switch by switch, and an empty
    // list drops that switch's entry.
    base.left_out_by_switch.clear();
    for (const auto& [ip, list] : by_switch.items()) {
      if (!is_host_address(ip)) {
        throw Layer2SettingsError("left_out_vlans_by_switch: \"" + ip +
                                  "\" is not a switch address");
      }
      auto vlans = vlan_set(list, "left_out_vlans_by_switch");
      if (!vlans.empty()) base.left_out_by_switch[ip] = std::move(vlans);
    }
  }
  base.collect_interval_minutes =
      bounded(update, "collect_interval_minutes", 1, 1440, base.collect_interval_minutes);
  base.retention_days = bounded(update, "retention_days", 1, 3650, base.retention_days);
  base.max_database_mb = bounded(update, "max_database_mb", 16, 1'000'000, base.max_database_mb);
  base.uplink_mac_threshold =
      bounded(update, "uplink_mac_threshold", 2, 100'000, base.uplink_mac_threshold);
  return base;
}

Layer2Settings::Layer2Settings(std::filesystem::path file) : file_(std::move(file)) {
  const auto load = load_json_data_file(file_, [this](const nlohmann::ordered_json& stored) {
    values_ = merge_layer2_values({}, nlohmann::json(stored));
  });
  if (load.status == DataFileLoad::damaged) {
    values_ = {};
    logger()->warn("{}", load.problem);
  }
}

Layer2Values Layer2Settings::get() const {
  std::lock_guard lock(mutex_);
  return values_;
}

Layer2Values Layer2Settings::update(const nlohmann::json& update) {
  // The file lock comes before the mutex, and the file is written before values_ changes, so a
  // failed write throws and keeps the old values.
  FileLock file_lock(file_);
  std::lock_guard lock(mutex_);
  Layer2Values merged = merge_layer2_values(values_, update);
  write_json_file(file_, layer2_values_json(merged));
  values_ = merged;
  return merged;
}

}  // namespace quelmo
