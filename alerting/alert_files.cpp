/*
 * Loads and saves the alerting settings and state as JSON files in the data directory, and appends
 * readable blocks to the alert log. Each loader starts from a fallback value: the defaults for the
 * settings, an empty object for the state. It passes a callback to load_json_data_file that either
 * replaces that value or throws, and on a damaged load it only logs the reason, so the fallback is
 * returned. Saving goes through write_json_file. The log writer appends whole blocks and turns
 * every std::exception into a log line, so a failing log never reaches its caller.
 */
#include "alerting/alert_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "common/json_file.h"
#include "common/log.h"
#include "common/utf8_text.h"

namespace quelmo {
namespace {

constexpr int DIVIDER_LENGTH = 60;

std::string divider() {
  std::string line;
  for (int i = 0; i < DIVIDER_LENGTH; ++i) line += "\u2500";
  return line;
}

// Adds each default member that `loaded` lacks, one level deep. Throws
// std::runtime_error when `loaded` cannot be merged.
void merge_defaults(AlertSettings& loaded, const AlertSettings& defaults) {
  // A throw here ends the load callback before load_alert_config assigns its result, so the caller
  // keeps the untouched defaults.
  if (!loaded.is_object()) throw std::runtime_error("top level is not a JSON object");
  for (const auto& [name, value] : defaults.items()) {
    if (!loaded.contains(name)) {
      loaded[name] = value;
      continue;
    }
    // Only object defaults are merged a level deeper. A scalar the file already has, such as
    // "enabled", is kept as written even when its type differs from the default's.
    if (!value.is_object()) continue;
    auto& section = loaded[name];
    // A known section that is present but not an object (for example "smtp": 5) makes the whole
    // file unusable rather than being overwritten.
    if (!section.is_object()) throw std::runtime_error("\"" + name + "\" is not a JSON object");
    // Missing members are appended after the file's own, since ordered_json inserts at the end.
    // For example, {"smtp":{"host":"mail.local"}} keeps its host and gains port 25, use_tls,
    // use_starttls, username and password.
    for (const auto& [member, member_default] : value.items())
      if (!section.contains(member)) section[member] = member_default;
  }
}

}  // namespace

AlertSettings default_alert_config() {
  AlertSettings settings = AlertSettings::object();
  settings["enabled"] = true;
  settings["smtp"] = {{"host", PLACEHOLDER_SMTP_HOST}, {"port", 25},     {"use_tls", false},
                      {"use_starttls", false},         {"username", ""}, {"password", ""}};
  settings["email"] = {{"from", PLACEHOLDER_SENDER},
                       {"to", AlertSettings::array({PLACEHOLDER_RECIPIENT})},
                       {"subject_prefix", "[Quelmo]"}};
  settings["thresholds"] = {{"cpu_pct", 80},
                            {"mem_pct", 90},
                            {"syslog_alert_severity", 3},
                            {"flap_count", 5},
                            {"flap_window_s", 300}};
  settings["triggers"] = {{"interface_down", true},
                          {"syslog_error", true},
                          {"high_cpu", true},
                          {"environmental_alarm", true},
                          {"switch_down", true},
                          {"flapping", true}};
  return settings;
}

AlertSettings load_alert_config(const DataDir& dir) {
  // Starts from the defaults, so a missing file returns them unchanged. Merging works on the copy
  // `loaded`, so a throw part-way through leaves `settings` as the defaults.
  AlertSettings settings = default_alert_config();
  const auto load =
      load_json_data_file(dir.file(ALERT_CONFIG_FILE), [&](const AlertSettings& file) {
        AlertSettings loaded = file;
        merge_defaults(loaded, settings);
        settings = std::move(loaded);
      });
  // A missing file is not logged; only a damaged one is.
  if (load.status == DataFileLoad::damaged)
    log::get("alerting.files")->error("Failed to load alert config: {}", load.problem);
  return settings;
}

void save_alert_config(const DataDir& dir, const AlertSettings& settings) {
  // Owner-only, because the settings include the SMTP username and password. The state file below
  // is written without this mode.
  write_json_file(dir.file(ALERT_CONFIG_FILE), settings, FileMode::owner_only);
}

AlertState load_state(const DataDir& dir) {
  // A missing or damaged state file means no active events.
  AlertState state = AlertState::object();
  // The state is replaced only by a top-level object; anything else throws, so the result stays
  // the empty object.
  const auto load = load_json_data_file(dir.file(ALERT_STATE_FILE), [&](const AlertState& file) {
    if (!file.is_object()) throw std::runtime_error("top level is not a JSON object");
    state = file;
  });
  if (load.status == DataFileLoad::damaged)
    log::get("alerting.files")->error("Failed to load alert state: {}", load.problem);
  return state;
}

void save_state(const DataDir& dir, const AlertState& state) {
  write_json_file(dir.file(ALERT_STATE_FILE), state);
}

std::filesystem::path alert_log_path(const DataDir& dir) { return dir.file("logs") / "alerts.log"; }

void write_alert_log(const DataDir& dir, const Clock& clock, const std::string& event_type,
                     const std::string& subject, const std::string& body) {
  try {
    const auto path = alert_log_path(dir);
    // Does nothing when "logs" already exists; a failure throws std::filesystem::error, which the
    // catch below logs.
    std::filesystem::create_directories(path.parent_path());
    const std::string line = divider();
    // The leading line feed leaves an empty line between consecutive blocks. trim strips white
    // space from the body only, not from the subject or event type.
    const std::string block = "\n" + line + "\n[" + event_type + "] " +
                              local_time_text(clock.now()) + "\nSubject : " + subject + "\n" +
                              line + "\n" + utf8::trim(body) + "\n";
    // O_APPEND puts every write at the current end of the file, even with other writers. Mode 0644
    // applies only when the file is created. O_CLOEXEC keeps the descriptor out of child
    // processes.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), path.string());
    std::size_t written = 0;
    // write may accept only part of the block, so the loop continues from `written` until the
    // whole block is out.
    while (written < block.size()) {
      const ssize_t n = ::write(fd, block.data() + written, block.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // errno is saved before close, which may overwrite it.
        const int error = errno;
        ::close(fd);
        throw std::system_error(error, std::generic_category(), path.string());
      }
      written += static_cast<std::size_t>(n);
    }
    ::close(fd);
  } catch (const std::exception& error) {
    // Catching here means a broken log never stops an alert from being recorded or mailed.
    log::get("alerting.files")->error("Failed to write alert log: {}", error.what());
  }
}

}  // namespace quelmo
