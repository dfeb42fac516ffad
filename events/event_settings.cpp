/*
 * Checks, merges and stores the settings of the receivers and the timeline. merge_event_values
 * checks each known member of a posted JSON object against its range and applies it to a copy of
 * the base values. EventSettings keeps the current values under a mutex. load fills them from the
 * file, starting from the defaults; update merges into the current values, writes the file, and
 * only then replaces them.
 */
#include "events/event_settings.h"

#include <arpa/inet.h>

#include "common/json_file.h"
#include "common/log.h"

namespace quelmo::events {
namespace {

bool is_ip_address(const std::string& text) {
  // Sixteen bytes hold an IPv6 address; inet_pton returns 1 only for a well-formed address of the
  // family it is given.
  unsigned char bytes[16];
  return ::inet_pton(AF_INET, text.c_str(), bytes) == 1 ||
         ::inet_pton(AF_INET6, text.c_str(), bytes) == 1;
}

int bounded(const nlohmann::json& update, const char* member, int low, int high, int current) {
  // An absent member keeps its current value. A present one must be a JSON integer from low to
  // high, or the whole merge throws.
  if (!update.contains(member)) return current;
  const auto& value = update[member];
  if (!value.is_number_integer() || value.get<long long>() < low || value.get<long long>() > high) {
    throw EventSettingsError(std::string(member) + " must be a whole number from " +
                             std::to_string(low) + " to " + std::to_string(high));
  }
  return value.get<int>();
}

}  // namespace

nlohmann::ordered_json event_values_json(const EventValues& values) {
  return {{"listen", values.listen},
          {"syslog_port", values.syslog_port},
          {"trap_port", values.trap_port},
          {"rate_per_source", values.rate_per_source},
          {"burst_per_source", values.burst_per_source},
          {"retention_days", values.retention_days},
          {"max_size_mb", values.max_size_mb},
          {"change_backups", values.change_backups},
          {"change_backup_quiet_s", values.change_backup_quiet_s}};
}

EventValues merge_event_values(EventValues base, const nlohmann::json& update) {
  // Members not named below are ignored. The first invalid member throws, and base, a copy, is
  // discarded with it.
  if (!update.is_object()) throw EventSettingsError("Settings must be a JSON object");
  if (update.contains("listen")) {
    const auto& listen = update["listen"];
    if (!listen.is_string() || !is_ip_address(listen.get<std::string>()))
      throw EventSettingsError("listen must be an IPv4 or IPv6 address of this host");
    base.listen = listen.get<std::string>();
  }
  base.syslog_port = bounded(update, "syslog_port", 0, 65535, base.syslog_port);
  base.trap_port = bounded(update, "trap_port", 0, 65535, base.trap_port);
  base.rate_per_source = bounded(update, "rate_per_source", 1, 100'000, base.rate_per_source);
  base.burst_per_source = bounded(update, "burst_per_source", 1, 1'000'000, base.burst_per_source);
  base.retention_days = bounded(update, "retention_days", 1, 3650, base.retention_days);
  base.max_size_mb = bounded(update, "max_size_mb", 16, 1'000'000, base.max_size_mb);
  if (update.contains("change_backups")) {
    if (!update["change_backups"].is_boolean())
      throw EventSettingsError("change_backups must be true or false");
    base.change_backups = update["change_backups"].get<bool>();
  }
  base.change_backup_quiet_s =
      bounded(update, "change_backup_quiet_s", 10, 86'400, base.change_backup_quiet_s);
  return base;
}

EventSettings::EventSettings(std::filesystem::path file) : file_(std::move(file)) {}

void EventSettings::load() {
  EventValues loaded;
  const auto load = load_json_data_file(file_, [&](const nlohmann::ordered_json& stored) {
    // The stored values are merged into the defaults, so any member the file lacks keeps its
    // default value.
    loaded = merge_event_values({}, nlohmann::json(stored));
  });
  // A damaged file leaves the defaults in force and its problem in the log.
  if (load.status == DataFileLoad::damaged) {
    loaded = {};
    log::get("events.settings")->warn("{}", load.problem);
  }
  std::lock_guard lock(mutex_);
  values_ = loaded;
}

EventValues EventSettings::get() const {
  std::lock_guard lock(mutex_);
  return values_;
}

EventValues EventSettings::update(const nlohmann::json& update) {
  // The file lock is taken before the mutex, and the file is written before values_ changes. An
  // invalid update or a failed write therefore leaves the current values as they were.
  FileLock file_lock(file_);
  std::lock_guard lock(mutex_);
  EventValues merged = merge_event_values(values_, update);
  write_json_file(file_, event_values_json(merged));
  values_ = merged;
  return merged;
}

}  // namespace quelmo::events
