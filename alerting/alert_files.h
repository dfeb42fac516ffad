// The three files of the alerting subsystem in the data directory: the alert
// settings "alert_config.json" (with their defaults), the alert state
// "alert_state.json" and the human-readable alert log "logs/alerts.log".
//
// Free functions without shared state. Callers serialise writes of one file:
// the alert manager writes the state under its lock, the alert API the
// settings. Appends to the log from several threads are whole blocks each
// (one write call per block), under the alert manager's lock in practice.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "common/time_text.h"
#include "core/data_dir.h"

namespace quelmo {

// The example SMTP host of a fresh installation. While "smtp"."host" is
// empty or still this value, alert and recovery e-mails are not sent.
inline constexpr const char* PLACEHOLDER_SMTP_HOST = "smtp.example.com";
inline constexpr const char* PLACEHOLDER_SENDER = "quelmo@example.com";
inline constexpr const char* PLACEHOLDER_RECIPIENT = "admin@example.com";

inline constexpr const char* ALERT_CONFIG_FILE = "alert_config.json";
inline constexpr const char* ALERT_STATE_FILE = "alert_state.json";

// Alert settings: a JSON object with "enabled" and the sections "smtp",
// "email", "thresholds" and "triggers", members in their fixed order.
using AlertSettings = nlohmann::ordered_json;
// Alert state: a JSON object from event key to entry, in the order the
// entries were first added.
using AlertState = nlohmann::ordered_json;

// A fresh copy of the default settings (DEFAULT_CONFIG).
AlertSettings default_alert_config();

// The settings from "alert_config.json", each default member the file lacks
// added (one level deep: top-level members and the members of each known
// section). A missing file gives the defaults; an unreadable or unusable one
// (not JSON, not an object, a known section that is not an object) is set
// aside as "alert_config.json.corrupt-{time}", logs "Failed to load alert
// config: {reason}" (never the file's contents) and gives the defaults.
// Never throws.
AlertSettings load_alert_config(const DataDir& dir);

// Writes "alert_config.json" (owner-only permissions). Throws
// std::system_error when the file cannot be written.
void save_alert_config(const DataDir& dir, const AlertSettings& settings);

// The state from "alert_state.json"; an empty object when the file is
// missing (silently), or unreadable or not a JSON object (then set aside as
// "alert_state.json.corrupt-{time}" and logged). Never throws.
AlertState load_state(const DataDir& dir);

// Writes "alert_state.json". Throws std::system_error when it cannot be
// written.
void save_state(const DataDir& dir, const AlertState& state);

// The alert log's path: "logs/alerts.log" under the data directory.
std::filesystem::path alert_log_path(const DataDir& dir);

// Appends one block to the alert log: an empty line, a divider of 60 "─",
// "[{event_type}] {time}", "Subject : {subject}", the divider, and `body`
// without surrounding white space; every line ends with a line feed.
// `event_type` is "ALERT" or "RECOVERY". Creates "logs" when missing. A
// failure is logged as "Failed to write alert log: {reason}" and swallowed.
void write_alert_log(const DataDir& dir, const Clock& clock, const std::string& event_type,
                     const std::string& subject, const std::string& body);

}  // namespace quelmo
