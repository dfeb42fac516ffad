/*
 * Decides when switch observations raise or clear alerts. It records them in the persisted alert
 * state, writes the alert log and queues e-mails. The entry points check, check_reachability,
 * syslog_received and link_changed each take mutex_ and run per-kind checks whose fire_alert and
 * fire_recovery calls add or erase state keys and fill a local outbox. They then call
 * finish_check, which saves a dirty state, releases the lock and only afterwards sends the e-mails
 * and notifies change_listener_. State keys are "<ip>:<kind>[:<detail>]": entries with "fired_at"
 * are alerts, while "<ip>:interfaces_down" only books which ports were down. Flap timestamps are
 * kept in memory only, in link_changes_.
 */
#include "alerting/alert_manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <utility>

#include "alerting/alert_key.h"
#include "common/log.h"
#include "common/utf8_text.h"

namespace quelmo {
namespace {

// Only a prefix of the message goes into a syslog key, so two messages that differ only after it
// count as the same alert.
constexpr std::size_t SYSLOG_KEY_CHARS = 60;
constexpr std::size_t ALARM_KEY_CHARS = 40;
// Limits on how many error lines the plain-text and HTML bodies list; the HTML rows also cut each
// message to SYSLOG_HTML_CHARS.
constexpr std::size_t SYSLOG_TEXT_LINES = 10;
constexpr std::size_t SYSLOG_HTML_ROWS = 5;
constexpr std::size_t SYSLOG_HTML_CHARS = 120;
// Compared with the 1-based severities of SyslogEntry: 1 to 4 count as errors. A raw syslog
// severity of 3 becomes 4 in syslog_received.
constexpr std::int64_t ERROR_SEVERITY = 4;  // Error and worse
// Used when "thresholds"."cpu_pct" is missing or not a number.
constexpr int DEFAULT_CPU_THRESHOLD = 80;

std::shared_ptr<spdlog::logger> logger() { return log::get("alerting.manager"); }

// A whole number of the "thresholds" section, or `fallback`.
std::int64_t threshold_of(const nlohmann::ordered_json& cfg, const char* name,
                          std::int64_t fallback) {
  // Only integers count: "flap_count": "5" or "flap_window_s": 300.5 both give the fallback.
  if (!cfg.contains("thresholds") || !cfg.at("thresholds").is_object()) return fallback;
  const auto& thresholds = cfg.at("thresholds");
  if (!thresholds.contains(name) || !thresholds.at(name).is_number_integer()) return fallback;
  return thresholds.at(name).get<std::int64_t>();
}

// Joined by a line feed rather than a colon, the separator IPv6 addresses and state keys already
// use.
std::string link_change_key(const std::string& ip, const std::string& port) {
  return ip + "\n" + port;
}

// A missing member, a non-boolean such as the string "true", or a non-object `object` all give
// false.
bool is_true(const nlohmann::ordered_json& object, const char* name) {
  return object.is_object() && object.contains(name) && object.at(name).is_boolean() &&
         object.at(name).get<bool>();
}

// "%Y-%m-%d %H:%M:%S.%f", the fraction left out when it is zero.
std::string time_with_micros(TimePoint t) {
  // Example: 0.25 s past a whole second, micros is 250000 and the text ends in ".250000".
  const auto whole = std::chrono::floor<std::chrono::seconds>(t);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t - whole).count();
  if (micros == 0) return local_time_text(t);
  return fmt::format("{}.{:06d}", local_time_text(t), micros);
}

// A text from the switch as it goes into a subject or a plain-text body: its
// control characters escaped, so that no device text can start a line (or a
// fake block) of its own in the alert log, the plain-text e-mail or the
// subject. The HTML bodies take the texts as they are and escape them there.
std::string shown(const std::string& device_text) { return log::escape_controls(device_text); }

std::string subtitle(const SwitchData& sw) {
  return sw.hostname + " (" + sw.ip + ") \u00b7 " + sw.location;
}

std::string location_or_dash(const SwitchData& sw) {
  return sw.location.empty() ? "\u2014" : sw.location;
}

}  // namespace

// Both loaders fall back to defaults or an empty state instead of throwing, so construction does
// not fail on bad files.
AlertManager::AlertManager(const DataDir& dir, const Clock& clock, EmailTransport transport)
    : dir_(dir),
      clock_(clock),
      transport_(std::move(transport)),
      cfg_(load_alert_config(dir)),
      state_(load_state(dir)) {}

void AlertManager::reload_config() {
  // The file is read before taking the lock, so a slow read does not hold up running checks.
  AlertSettings fresh = load_alert_config(dir_);
  std::lock_guard lock(mutex_);
  cfg_ = std::move(fresh);
}

AlertSettings AlertManager::config() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, so the caller reads it without holding mutex_.
  return cfg_;
}

std::vector<nlohmann::ordered_json> AlertManager::get_active_alerts() const {
  std::lock_guard lock(mutex_);
  std::vector<nlohmann::ordered_json> alerts;
  for (const auto& [key, entry] : state_.items()) {
    // Skips bookkeeping entries such as "<ip>:interfaces_down", which have no "fired_at". Each
    // result starts with "key", followed by the entry's members in their stored order.
    if (!entry.is_object() || !entry.contains("fired_at")) continue;
    nlohmann::ordered_json alert = {{"key", key}};
    for (const auto& [name, value] : entry.items()) alert[name] = value;
    alerts.push_back(std::move(alert));
  }
  return alerts;
}

AlertManager::AlertCounts AlertManager::alert_counts() const {
  std::lock_guard lock(mutex_);
  AlertCounts counts;
  for (const auto& [key, entry] : state_.items()) {
    if (!entry.is_object() || !entry.contains("fired_at")) continue;
    ++counts.active;
    // A missing or non-boolean "acknowledged" counts as unacknowledged.
    if (!is_true(entry, "acknowledged")) ++counts.unacknowledged;
  }
  return counts;
}

void AlertManager::forget_switches(const std::vector<std::string>& ips) {
  std::unique_lock lock(mutex_);
  std::vector<std::string> gone;
  // Keys are collected first and erased afterwards, because erasing from state_ while iterating
  // its items would break the iteration. Bookkeeping entries of the removed switches match too and
  // are dropped.
  for (const auto& [key, entry] : state_.items()) {
    const bool of_removed = std::any_of(ips.begin(), ips.end(), [&](const std::string& ip) {
      return alert_key_of_switch(key, ip);
    });
    if (of_removed) gone.push_back(key);
  }
  if (gone.empty()) return;
  // Only active alerts get a RECOVERY block in the log. No e-mail or record_listener_ call is made
  // for them.
  for (const std::string& key : gone) {
    const auto& entry = state_.at(key);
    if (entry.is_object() && entry.contains("fired_at")) {
      const std::string subject = entry.contains("subject") && entry.at("subject").is_string()
                                      ? entry.at("subject").get<std::string>()
                                      : key;
      // The switch is gone, so nobody needs a mail about it: the log alone
      // says why the alert ended.
      write_alert_log(dir_, clock_, "RECOVERY", subject + " (switch removed)",
                      "The switch " + parse_alert_key(key).ip +
                          " was removed from the inventory; its alert is closed.");
      alerts_changed_ = true;
    }
    state_.erase(key);
  }
  save_state_now();
  // Reads and clears the flag under the lock. The listener runs after unlock because mutex_ is a
  // plain std::mutex: a listener that calls back into this manager would otherwise deadlock.
  const bool changed = std::exchange(alerts_changed_, false);
  lock.unlock();
  if (changed && change_listener_) change_listener_();
}

bool AlertManager::acknowledge(const std::string& key) {
  std::unique_lock lock(mutex_);
  // An unknown key changes nothing and reports false.
  if (!state_.contains(key)) return false;
  auto& entry = state_[key];
  // A non-object entry is replaced by an object so that the flags can be set on it.
  if (!entry.is_object()) entry = nlohmann::ordered_json::object();
  entry["acknowledged"] = true;
  entry["ack_at"] = local_time_text(clock_.now());
  save_state_now();
  lock.unlock();
  // The listener is called even when the entry was already acknowledged.
  if (change_listener_) change_listener_();
  return true;
}

void AlertManager::acknowledge_all() {
  std::unique_lock lock(mutex_);
  const std::string now = local_time_text(clock_.now());
  for (auto& [key, entry] : state_.items()) {
    // All active alerts get the same "ack_at". The state is saved even when nothing matched.
    if (!entry.is_object() || !entry.contains("fired_at")) continue;
    entry["acknowledged"] = true;
    entry["ack_at"] = now;
  }
  save_state_now();
  lock.unlock();
  if (change_listener_) change_listener_();
}

void AlertManager::save_state_now() {
  // Stays set when the write fails, so that the next check writes again.
  state_dirty_ = true;
  // A throw propagates to the caller with state_dirty_ still set; finish_check then retries the
  // write on the next check.
  save_state(dir_, state_);
  state_dirty_ = false;
}

bool AlertManager::email_configured() const {
  // Mail needs alerting enabled and an SMTP host that is a non-empty string other than the
  // placeholder. Callers hold mutex_ while cfg_ is read.
  if (!is_true(cfg_, "enabled")) return false;
  if (!cfg_.contains("smtp") || !cfg_.at("smtp").is_object()) return false;
  const auto& smtp = cfg_.at("smtp");
  if (!smtp.contains("host") || !smtp.at("host").is_string()) return false;
  const auto host = smtp.at("host").get<std::string>();
  return !host.empty() && host != PLACEHOLDER_SMTP_HOST;
}

void AlertManager::fire_alert(const std::string& key, const std::string& subject,
                              const std::string& text, const std::string& html,
                              std::vector<Email>& outbox) {
  // An existing key means this event was already raised, so nothing is logged, mailed or recorded
  // again until it recovers.
  if (state_.contains(key)) return;
  const std::string fired_at = local_time_text(clock_.now());
  logger()->warn("ALERT: {}", subject);
  // Written while mutex_ is held, so blocks from concurrent checks do not interleave.
  write_alert_log(dir_, clock_, "ALERT", subject, text);
  // Only queued here; finish_check sends it after the lock is released.
  if (email_configured()) outbox.push_back({subject, text, html});
  state_[key] = {{"fired_at", fired_at}, {"subject", subject}};
  state_dirty_ = true;
  alerts_changed_ = true;
  // Runs while mutex_ is held, so the listener must not call methods of this manager that lock it.
  if (record_listener_) record_listener_({false, key, subject, text});
}

void AlertManager::record_known_down(const std::string& key, const std::string& subject) {
  if (state_.contains(key)) return;
  const std::string now = local_time_text(clock_.now());
  logger()->info("Known at the first poll: {}", subject);
  // Stored as already acknowledged, with no log block, mail or record_listener_ call. Ports that
  // are down when a new switch is first polled therefore raise nothing, yet their later recovery
  // still fires.
  state_[key] = {{"fired_at", now}, {"subject", subject}, {"acknowledged", true}, {"ack_at", now}};
  state_dirty_ = true;
  alerts_changed_ = true;
}

void AlertManager::fire_recovery(const std::string& key, const std::string& subject,
                                 const std::string& text, const std::string& html,
                                 std::vector<Email>& outbox) {
  // Recovering an event that was never raised does nothing.
  if (!state_.contains(key)) return;
  logger()->info("RECOVERY: {}", subject);
  write_alert_log(dir_, clock_, "RECOVERY", subject, text);
  if (email_configured()) outbox.push_back({subject, text, html});
  state_.erase(key);
  state_dirty_ = true;
  alerts_changed_ = true;
  if (record_listener_) record_listener_({true, key, subject, text});
}

void AlertManager::check(const SwitchData& sw, bool first_poll_of_new_switch) {
  std::vector<Email> outbox;
  std::unique_lock lock(mutex_);
  // A disabled configuration returns before finish_check, so nothing is saved, sent or announced.
  if (!is_true(cfg_, "enabled")) return;
  // Copied so that a missing section still gives an object; a non-object "triggers" makes every
  // trigger read as false.
  const auto triggers =
      cfg_.contains("triggers") ? cfg_.at("triggers") : nlohmann::ordered_json::object();
  // A port stable again is judged by its state in this same check.
  check_flapping(sw, outbox);
  // check_flapping runs regardless of the "flapping" trigger, so existing flap alerts still close
  // when that trigger is off.
  if (is_true(triggers, "interface_down")) check_interfaces(sw, first_poll_of_new_switch, outbox);
  if (is_true(triggers, "syslog_error")) check_syslog(sw, outbox);
  if (is_true(triggers, "high_cpu")) check_cpu(sw, outbox);
  if (is_true(triggers, "environmental_alarm")) check_alarms(sw, outbox);
  finish_check(lock, outbox);
}

void AlertManager::check_reachability(const SwitchData& result, int failed_in_a_row,
                                      const SwitchData* last_good) {
  std::vector<Email> outbox;
  std::unique_lock lock(mutex_);
  if (!is_true(cfg_, "enabled")) return;
  const auto triggers =
      cfg_.contains("triggers") ? cfg_.at("triggers") : nlohmann::ordered_json::object();
  // With the trigger off, neither alerts nor recoveries of unreachable switches are produced.
  if (!is_true(triggers, "switch_down")) return;
  const std::string key = result.ip + ":switch_down";
  const TimePoint now = clock_.now();

  if (result.poll_status == "ok") {
    // A reachable switch without an open alert needs no work and skips finish_check.
    if (!state_.contains(key)) return;
    const std::string host = shown(result.hostname);
    const std::string text =
        fmt::format("Switch {} ({}) answers again.\nLocation: {}\nTime: {}", host, result.ip,
                    shown(result.location), time_with_micros(now));
    const std::string html = html_recovery(clock_, "Switch Reachable", subtitle(result),
                                           {{"Switch", html_escape(result.hostname)},
                                            {"IP", html_escape(result.ip)},
                                            {"Status", badge_green("REACHABLE")},
                                            {"Location", html_escape(location_or_dash(result))},
                                            {"Recovered", html_escape(local_time_text(now))}});
    fire_recovery(key, "Switch Reachable \u2014 " + host + " (" + result.ip + ")", text, html,
                  outbox);
  } else if (failed_in_a_row >= SWITCH_DOWN_AFTER_FAILED_POLLS && !state_.contains(key)) {
    // A failed poll knows no host name ("Unknown"): the last good poll's, or
    // the address alone when there was none since start-up.
    SwitchData known;
    // Only the fields used by subtitle and the bodies are filled.
    known.ip = result.ip;
    known.hostname = last_good ? last_good->hostname : result.ip;
    known.location = last_good ? last_good->location : "";
    const std::string last_poll = last_good ? last_good->last_poll : "none since start-up";
    const std::string host = shown(known.hostname);
    const std::string name = last_good ? host + " (" + result.ip + ")" : result.ip;
    const std::string text = fmt::format(
        "Switch {} has not answered {} polls in a row.\nError: {}\nLast good poll: {}\n"
        "Location: {}",
        name, failed_in_a_row, shown(result.error_message), last_poll, shown(known.location));
    const std::string html = html_alert(clock_, "Switch Unreachable", subtitle(known),
                                        {{"Switch", html_escape(known.hostname)},
                                         {"IP", html_escape(result.ip)},
                                         {"Status", badge_red("UNREACHABLE")},
                                         {"Error", html_escape(result.error_message)},
                                         {"Last good poll", html_escape(last_poll)},
                                         {"Location", html_escape(location_or_dash(known))},
                                         {"Detected", html_escape(local_time_text(now))}});
    fire_alert(key, "Switch Unreachable \u2014 " + name, text, html, outbox);
  }
  finish_check(lock, outbox);
}

// Runs with `lock` held and leaves it unlocked. The order is: save the state, copy the settings,
// unlock, send the mails, notify the listener, rethrow any save failure.
void AlertManager::finish_check(std::unique_lock<std::mutex>& lock, std::vector<Email>& outbox) {
  std::exception_ptr save_failure;
  // A poll that changes nothing writes nothing.
  if (state_dirty_) {
    // The failure is kept so that the mails and the listener still run, and it is rethrown only at
    // the end.
    try {
      save_state_now();
    } catch (...) {
      save_failure = std::current_exception();
    }
  }
  // Copied under the lock because reload_config may replace cfg_ as soon as it is released;
  // skipped when there is nothing to send.
  AlertSettings settings;
  if (!outbox.empty()) settings = cfg_;
  const bool changed = std::exchange(alerts_changed_, false);
  // Mails are sent without the lock, so a slow SMTP server does not block other checks.
  lock.unlock();
  // The events count as raised whatever happens to their e-mails.
  for (const auto& email : outbox)
    send_email(settings, email.subject, email.text, email.html, transport_);
  if (changed && change_listener_) change_listener_();
  if (save_failure) std::rethrow_exception(save_failure);
}

void AlertManager::check_interfaces(const SwitchData& sw, bool record_quietly,
                                    std::vector<Email>& outbox) {
  std::vector<std::string> current;
  // Ports are identified by description, so two down interfaces with the same description count
  // once.
  for (const auto& iface : sw.interfaces) {
    if (iface.admin_status == "up" && iface.oper_status != "up" &&
        std::find(current.begin(), current.end(), iface.description) == current.end())
      current.push_back(iface.description);
  }
  // This entry books the descriptions seen down at the previous check; new downs and recoveries
  // are the difference between that list and `current`.
  const std::string book_key = sw.ip + ":interfaces_down";
  std::vector<std::string> previous;
  if (state_.contains(book_key) && state_.at(book_key).is_object() &&
      state_.at(book_key).contains("interfaces") &&
      state_.at(book_key).at("interfaces").is_array()) {
    for (const auto& name : state_.at(book_key).at("interfaces"))
      if (name.is_string()) previous.push_back(name.get<std::string>());
  }
  auto contains = [](const std::vector<std::string>& list, const std::string& name) {
    return std::find(list.begin(), list.end(), name) != list.end();
  };
  // A flapping port has one alert of its own: its downs and ups neither
  // alert nor recover until it is stable again.
  std::erase_if(current, [&](const std::string& iface) {
    return port_flapping(sw.ip, iface) && !contains(previous, iface);
  });
  // Together with the erase_if above: a flapping port not yet booked as down is dropped from
  // `current`, and one already booked is kept in it even when it is up. For example, a booked port
  // that flaps and is now up stays in `current`, so it raises no recovery.
  for (const auto& iface : previous) {
    if (port_flapping(sw.ip, iface) && !contains(current, iface)) current.push_back(iface);
  }

  const TimePoint now = clock_.now();
  const std::string host = shown(sw.hostname);
  const std::string location = shown(sw.location);
  for (const auto& iface : current) {
    if (contains(previous, iface)) continue;
    const std::string subject = "Interface Down \u2014 " + host + " / " + shown(iface);
    // On the first poll of a new switch, ports already down are recorded without a mail.
    if (record_quietly) {
      record_known_down(sw.ip + ":if_down:" + iface, subject);
      continue;
    }
    const std::string text =
        fmt::format("Interface {} on {} ({}) is DOWN.\nLocation: {}\nTime: {}", shown(iface), host,
                    sw.ip, location, time_with_micros(now));
    const std::string html = html_alert(clock_, "Interface Down: " + iface, subtitle(sw),
                                        {{"Switch", html_escape(sw.hostname)},
                                         {"IP", html_escape(sw.ip)},
                                         {"Interface", html_escape(iface)},
                                         {"Status", badge_red("DOWN")},
                                         {"Location", html_escape(location_or_dash(sw))},
                                         {"Detected", html_escape(local_time_text(now))}});
    fire_alert(sw.ip + ":if_down:" + iface, subject, text, html, outbox);
  }
  // fire_recovery ignores a port with no "if_down" entry, so a booked port whose alert was never
  // raised recovers silently.
  for (const auto& iface : previous) {
    if (contains(current, iface)) continue;
    const std::string text =
        fmt::format("Interface {} on {} ({}) has RECOVERED.\nLocation: {}\nTime: {}", shown(iface),
                    host, sw.ip, location, time_with_micros(now));
    const std::string html = html_recovery(clock_, "Interface Recovered: " + iface, subtitle(sw),
                                           {{"Switch", html_escape(sw.hostname)},
                                            {"IP", html_escape(sw.ip)},
                                            {"Interface", html_escape(iface)},
                                            {"Status", badge_green("UP")},
                                            {"Location", html_escape(location_or_dash(sw))},
                                            {"Recovered", html_escape(local_time_text(now))}});
    fire_recovery(sw.ip + ":if_down:" + iface,
                  "Interface Recovered \u2014 " + host + " / " + shown(iface), text, html, outbox);
  }
  // `current` keeps the switch's interface order, with retained flapping ports appended.
  nlohmann::ordered_json down = nlohmann::ordered_json::array();
  for (const auto& iface : current) down.push_back(iface);
  const nlohmann::ordered_json book = {{"interfaces", std::move(down)}};
  // Rewritten only when the list differs, so an unchanged poll leaves state_dirty_ alone and
  // finish_check writes nothing.
  if (!state_.contains(book_key) || state_.at(book_key) != book) {
    state_[book_key] = book;
    state_dirty_ = true;
  }
}

void AlertManager::check_syslog(const SwitchData& sw, std::vector<Email>& outbox) {
  // Keeps entries with 1-based severity 1 to 4.
  std::vector<const SyslogEntry*> errors;
  for (const auto& entry : sw.syslog_entries)
    if (entry.severity <= ERROR_SEVERITY) errors.push_back(&entry);
  if (errors.empty()) return;
  const SyslogEntry& first = *errors.front();
  const std::string key = fmt::format("{}:syslog:{}:{}", sw.ip, first.severity,
                                      utf8::prefix(first.message, SYSLOG_KEY_CHARS));
  if (state_.contains(key)) return;

  std::string text;
  // The plain-text body lists up to 10 errors; the HTML lists up to 5, with messages cut to 120
  // characters.
  for (std::size_t i = 0; i < errors.size() && i < SYSLOG_TEXT_LINES; ++i) {
    if (i > 0) text += "\n";
    text += "[" + shown(errors[i]->severity_name) + "] " + shown(errors[i]->message);
  }
  std::vector<HtmlRow> rows = {{"Switch", html_escape(sw.hostname)},
                               {"IP", html_escape(sw.ip)},
                               {"Location", html_escape(location_or_dash(sw))}};
  for (std::size_t i = 0; i < errors.size() && i < SYSLOG_HTML_ROWS; ++i) {
    rows.push_back({errors[i]->severity_name,
                    html_escape(utf8::prefix(errors[i]->message, SYSLOG_HTML_CHARS))});
  }
  const std::string html =
      html_alert(clock_, "Syslog Alert: " + first.severity_name, subtitle(sw), rows, ACCENT_ORANGE);
  fire_alert(key, "Syslog " + shown(first.severity_name) + " \u2014 " + shown(sw.hostname), text,
             html, outbox);
}

void AlertManager::syslog_received(const SwitchData& sw, int severity, const std::string& message) {
  std::vector<Email> outbox;
  std::unique_lock lock(mutex_);
  if (!is_true(cfg_, "enabled")) return;
  const auto triggers =
      cfg_.contains("triggers") ? cfg_.at("triggers") : nlohmann::ordered_json::object();
  if (!is_true(triggers, "syslog_error")) return;
  // The threshold uses the raw, 0-based numbering: with the default 3, severities 0 to 3 are sent,
  // and 4 or higher returns.
  if (severity > threshold_of(cfg_, "syslog_alert_severity", ERROR_SEVERITY - 1)) return;
  // The switch's own history numbers severities from 1; a poll that reads
  // this message later finds the alert already raised.
  SyslogEntry entry;
  // The +1 makes the key equal to the one check_syslog builds for the same message, so a later
  // poll finds it already raised. For example, raw 3 becomes 4, giving "<ip>:syslog:4:<prefix>".
  entry.severity = severity + 1;
  // The name is looked up by the 1-based number and is "Unknown" when the map lacks it.
  const auto name = SEVERITY_MAP.find(entry.severity);
  entry.severity_name = name != SEVERITY_MAP.end() ? name->second : "Unknown";
  entry.message = message;
  // The threshold may include messages less severe than check_syslog's
  // error: the user's choice for messages sent.
  const std::string key = fmt::format("{}:syslog:{}:{}", sw.ip, entry.severity,
                                      utf8::prefix(entry.message, SYSLOG_KEY_CHARS));
  if (!state_.contains(key)) {
    const std::vector<HtmlRow> rows = {
        {"Switch", html_escape(sw.hostname)},
        {"IP", html_escape(sw.ip)},
        {"Location", html_escape(location_or_dash(sw))},
        {entry.severity_name, html_escape(utf8::prefix(message, SYSLOG_HTML_CHARS))}};
    const std::string html = html_alert(clock_, "Syslog Alert: " + entry.severity_name,
                                        subtitle(sw), rows, ACCENT_ORANGE);
    fire_alert(key, "Syslog " + shown(entry.severity_name) + " \u2014 " + shown(sw.hostname),
               "[" + shown(entry.severity_name) + "] " + shown(message), html, outbox);
  }
  // Called even when the key already existed; with no state change it writes and sends nothing.
  finish_check(lock, outbox);
}

void AlertManager::link_changed(const SwitchData& sw, const std::string& port) {
  std::vector<Email> outbox;
  std::unique_lock lock(mutex_);
  if (!is_true(cfg_, "enabled")) return;
  const auto triggers =
      cfg_.contains("triggers") ? cfg_.at("triggers") : nlohmann::ordered_json::object();
  const TimePoint now = clock_.now();
  // Non-integer thresholds fall back to 300 s and 5 changes.
  const auto window = std::chrono::seconds(threshold_of(cfg_, "flap_window_s", 300));
  const std::int64_t limit = threshold_of(cfg_, "flap_count", 5);
  auto& changes = link_changes_[link_change_key(sw.ip, port)];
  // Every change is recorded, even with the "flapping" trigger off. Changes older than the window
  // are pruned, and one exactly at the window's edge is kept.
  changes.push_back(now);
  while (!changes.empty() && changes.front() < now - window) changes.pop_front();
  const std::string key = sw.ip + ":flapping:" + port;
  // The count must exceed the limit: with the defaults, the sixth change within 300 s raises the
  // alert.
  if (is_true(triggers, "flapping") && static_cast<std::int64_t>(changes.size()) > limit &&
      !state_.contains(key)) {
    const std::string host = shown(sw.hostname);
    const long long seconds = window.count();
    const std::string text = fmt::format(
        "Interface {} on {} ({}) changed state {} times within {} s.\nLocation: {}\nTime: {}",
        shown(port), host, sw.ip, changes.size(), seconds, shown(sw.location),
        time_with_micros(now));
    const std::string html =
        html_alert(clock_, "Port Flapping: " + port, subtitle(sw),
                   {{"Switch", html_escape(sw.hostname)},
                    {"IP", html_escape(sw.ip)},
                    {"Interface", html_escape(port)},
                    {"Changes", fmt::format("{} within {} s", changes.size(), seconds)},
                    {"Location", html_escape(location_or_dash(sw))},
                    {"Detected", html_escape(local_time_text(now))}});
    fire_alert(key, "Port Flapping \u2014 " + host + " / " + shown(port), text, html, outbox);
  }
  // Judges the ports again at once, never quietly, so a port that just started flapping is held
  // back from its own down alert.
  if (is_true(triggers, "interface_down")) check_interfaces(sw, false, outbox);
  finish_check(lock, outbox);
}

bool AlertManager::port_flapping(const std::string& ip, const std::string& port) const {
  return state_.contains(ip + ":flapping:" + port);
}

void AlertManager::check_flapping(const SwitchData& sw, std::vector<Email>& outbox) {
  const std::string prefix = sw.ip + ":flapping:";
  const TimePoint now = clock_.now();
  // Uses the same window as link_changed, so both read the same threshold.
  const auto window = std::chrono::seconds(threshold_of(cfg_, "flap_window_s", 300));
  std::vector<std::string> stable;
  // Stable ports are collected first because fire_recovery erases from state_, which must not
  // happen while iterating.
  for (const auto& [key, entry] : state_.items()) {
    if (!key.starts_with(prefix)) continue;
    const std::string port = key.substr(prefix.size());
    const auto changes = link_changes_.find(link_change_key(sw.ip, port));
    // Stable means no change since now minus the window: for example, with 300 s, a last change
    // 301 s ago. No history at all also counts, as after a restart, since link_changes_ is not
    // persisted.
    if (changes == link_changes_.end() || changes->second.empty() ||
        changes->second.back() <= now - window)
      stable.push_back(port);
  }
  for (const std::string& port : stable) {
    const std::string host = shown(sw.hostname);
    const std::string text = fmt::format(
        "Interface {} on {} ({}) has been stable for {} s.\nLocation: {}\nTime: {}", shown(port),
        host, sw.ip, window.count(), shown(sw.location), time_with_micros(now));
    const std::string html = html_recovery(clock_, "Port Stable: " + port, subtitle(sw),
                                           {{"Switch", html_escape(sw.hostname)},
                                            {"IP", html_escape(sw.ip)},
                                            {"Interface", html_escape(port)},
                                            {"Location", html_escape(location_or_dash(sw))},
                                            {"Recovered", html_escape(local_time_text(now))}});
    fire_recovery(prefix + port, "Port Stable \u2014 " + host + " / " + shown(port), text, html,
                  outbox);
    // The history is cleared so that the next flap count starts from zero.
    link_changes_.erase(link_change_key(sw.ip, port));
  }
}

void AlertManager::check_cpu(const SwitchData& sw, std::vector<Email>& outbox) {
  // Any number is accepted here, integer or not, unlike threshold_of.
  nlohmann::ordered_json threshold = DEFAULT_CPU_THRESHOLD;
  if (cfg_.contains("thresholds") && cfg_.at("thresholds").is_object() &&
      cfg_.at("thresholds").contains("cpu_pct") && cfg_.at("thresholds").at("cpu_pct").is_number())
    threshold = cfg_.at("thresholds").at("cpu_pct");
  const std::string thr = threshold.dump();  // as stored: "80", "85.5"
  const std::string cpu5 = std::to_string(sw.cpu_5min);
  const std::string cpu1 = std::to_string(sw.cpu_1min);
  const std::string key = sw.ip + ":high_cpu";

  // Strictly above: at a threshold of 80, a 5-minute value of 80 raises nothing and recovers an
  // open alert.
  if (static_cast<double>(sw.cpu_5min) > threshold.get<double>()) {
    if (state_.contains(key)) return;
    const std::string text =
        fmt::format("CPU on {} ({}) is at {}% (5-min avg).\nThreshold: {}%\nLocation: {}",
                    shown(sw.hostname), sw.ip, cpu5, thr, shown(sw.location));
    const std::string html = html_alert(clock_, "High CPU: " + cpu5 + "%", subtitle(sw),
                                        {{"Switch", html_escape(sw.hostname)},
                                         {"IP", html_escape(sw.ip)},
                                         {"CPU (5 min)", badge_red(cpu5 + "%")},
                                         {"CPU (1 min)", html_escape(cpu1 + "%")},
                                         {"Threshold", html_escape(thr + "%")},
                                         {"Location", html_escape(location_or_dash(sw))}});
    fire_alert(key, "High CPU \u2014 " + shown(sw.hostname) + " (" + cpu5 + "%)", text, html,
               outbox);
    return;
  }
  // Below or at the threshold with no open alert, there is nothing to do.
  if (!state_.contains(key)) return;
  const std::string text =
      "CPU on " + shown(sw.hostname) + " has returned to normal: " + cpu5 + "%";
  const std::string html =
      html_recovery(clock_, "CPU Normal: " + cpu5 + "%", subtitle(sw),
                    {{"Switch", html_escape(sw.hostname)},
                     {"CPU (5 min)", html_escape(cpu5 + "%")},
                     {"Threshold", html_escape(thr + "%")},
                     {"Recovered", html_escape(local_time_text(clock_.now()))}});
  fire_recovery(key, "CPU Normal \u2014 " + shown(sw.hostname) + " (" + cpu5 + "%)", text, html,
                outbox);
}

void AlertManager::check_alarms(const SwitchData& sw, std::vector<Email>& outbox) {
  std::vector<const Alarm*> active;
  // Only active alarms count; while any is active, no alarm alert recovers.
  for (const auto& alarm : sw.alarms)
    if (alarm.active) active.push_back(&alarm);

  if (!active.empty()) {
    const Alarm& first = *active.front();
    // The key comes from the first active alarm. If another alarm comes first later, its key
    // raises a second alert, and the earlier one stays open.
    const std::string key = sw.ip + ":env_alarm:" + first.alarm_type + ":" +
                            utf8::prefix(first.description, ALARM_KEY_CHARS);
    // With the first alarm already raised, the rest of the list is not checked.
    if (state_.contains(key)) return;
    std::string text;
    std::vector<HtmlRow> rows = {{"Switch", html_escape(sw.hostname)}, {"IP", html_escape(sw.ip)}};
    for (const Alarm* alarm : active) {
      if (!text.empty()) text += "\n";
      text += "[" + shown(alarm->severity) + "] " + shown(alarm->alarm_type) + ": " +
              shown(alarm->description);
      rows.push_back({alarm->alarm_type, badge_red(alarm->description)});
    }
    const std::string html = html_alert(clock_, "Environmental Alarm", subtitle(sw), rows);
    fire_alert(key, "Environmental Alarm \u2014 " + shown(sw.hostname), text, html, outbox);
    return;
  }

  // Once no alarm is active, every "<ip>:env_alarm" key of this switch recovers, each with its own
  // mail.
  const std::string prefix = sw.ip + ":env_alarm";
  std::vector<std::string> cleared;
  for (const auto& [key, entry] : state_.items())
    if (key.compare(0, prefix.size(), prefix) == 0) cleared.push_back(key);
  // Keys were collected first because fire_recovery erases from state_.
  for (const auto& key : cleared) {
    const std::string html =
        html_recovery(clock_, "Environmental Alarm Cleared", subtitle(sw),
                      {{"Switch", html_escape(sw.hostname)},
                       {"IP", html_escape(sw.ip)},
                       {"Status", badge_green("CLEARED")},
                       {"Cleared", html_escape(local_time_text(clock_.now()))}});
    fire_recovery(key, "Environmental Alarm Cleared \u2014 " + shown(sw.hostname),
                  "All environmental alarms cleared on " + shown(sw.hostname) + " (" + sw.ip + ")",
                  html, outbox);
  }
}

}  // namespace quelmo
