// Settings of the MAC-table reads and the node collector, kept in
// "layer2_settings.json" of the data directory: VLANs never read (on every
// switch, or on one), the collector's interval, how long and how much
// history it keeps, and how many MACs make a port an uplink.
//
// One Layer2Settings per data directory; safe to call from any thread.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <string>

namespace quelmo {

inline constexpr const char* LAYER2_SETTINGS_FILE = "layer2_settings.json";

struct Layer2Values {
  std::set<int> left_out_vlans;                               // on every switch
  std::map<std::string, std::set<int>> left_out_by_switch;    // address → VLANs
  int collect_interval_minutes = 15;
  int retention_days = 90;
  int max_database_mb = 1024;
  // A port where more MACs than this were learnt is an uplink, besides the
  // ports with a CDP or LLDP neighbour.
  int uplink_mac_threshold = 20;

  // The VLANs left out on switch `ip`: those of every switch and its own.
  std::set<int> left_out_for(const std::string& ip) const;
  bool operator==(const Layer2Values&) const = default;
};

// A member of a posted settings object that cannot be used; the message
// names it.
class Layer2SettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// {"left_out_vlans", "left_out_vlans_by_switch", "collect_interval_minutes",
//  "retention_days", "max_database_mb", "uplink_mac_threshold"}.
nlohmann::ordered_json layer2_values_json(const Layer2Values& values);
// `base` with the members `update` has. Throws Layer2SettingsError.
Layer2Values merge_layer2_values(Layer2Values base, const nlohmann::json& update);

class Layer2Settings {
 public:
  // Reads the file now; a missing file gives the defaults, a damaged one is
  // moved aside (logged) and gives the defaults.
  explicit Layer2Settings(std::filesystem::path file);

  Layer2Values get() const;
  // Stores `update` merged into the current values and returns them.
  // Throws Layer2SettingsError (nothing stored) or std::system_error when
  // the file cannot be written (the old values stay).
  Layer2Values update(const nlohmann::json& update);

 private:
  const std::filesystem::path file_;
  mutable std::mutex mutex_;
  Layer2Values values_;
};

}  // namespace quelmo
