// Settings of the receivers and the events timeline, kept in
// "events_settings.json" of the data directory: where the syslog and trap
// receivers listen, how much each switch may send, how long and how much
// the timeline keeps, and whether a configuration change schedules a
// backup (after how quiet a period).
//
// One EventSettings per data directory; safe to call from any thread.
#pragma once

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

namespace quelmo::events {

inline constexpr const char* EVENTS_SETTINGS_FILE = "events_settings.json";

struct EventValues {
  std::string listen = "0.0.0.0";  // "::" takes IPv4 senders too
  int syslog_port = 514;           // 0: an ephemeral port
  int trap_port = 162;
  int rate_per_source = 200;   // messages a second per switch, on average
  int burst_per_source = 400;  // messages a switch may send at once
  int retention_days = 30;
  int max_size_mb = 1024;
  bool change_backups = true;
  int change_backup_quiet_s = 120;  // after the last change of a session

  bool operator==(const EventValues&) const = default;
};

// A member of a posted settings object that cannot be used; the message
// names it.
class EventSettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

nlohmann::ordered_json event_values_json(const EventValues& values);
// `base` with the members `update` has. Throws EventSettingsError.
EventValues merge_event_values(EventValues base, const nlohmann::json& update);

class EventSettings {
 public:
  // Touches nothing until `load`.
  explicit EventSettings(std::filesystem::path file);

  // Reads the file; a missing file gives the defaults, a damaged one is
  // moved aside (logged) and gives the defaults.
  void load();
  EventValues get() const;
  // Stores `update` merged into the current values and returns them.
  // Throws EventSettingsError (nothing stored) or std::system_error when
  // the file cannot be written (the old values stay).
  EventValues update(const nlohmann::json& update);

 private:
  const std::filesystem::path file_;
  mutable std::mutex mutex_;
  EventValues values_;
};

}  // namespace quelmo::events
