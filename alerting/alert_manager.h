// AlertManager: turns each good poll result of a switch into alert e-mails
// for new events (interface down, syslog error, high CPU, environmental
// alarm) and recovery e-mails for events that cleared, raises "switch
// unreachable" after failed polls in a row (and its recovery), writes both to the
// alert log and keeps the active events in the alert state file, so that a
// restart neither repeats alerts nor loses pending recoveries.
//
// Thread-safety: every operation may be called from any thread at any time.
// One mutex guards the settings and the state; `check` makes its decisions,
// writes the alert log and saves the state under it, then releases it before
// sending its e-mails, one after another in the order the events were
// raised, so a slow SMTP server never holds up readers of the alerts.
//
// Texts from a switch (host name, location, interface descriptions, syslog
// messages, alarm texts) go into subjects and plain-text bodies with their
// control characters escaped (log::escape_controls): one event is one block
// of the alert log, whatever the switch reports.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "alerting/alert_files.h"
#include "alerting/email.h"
#include "common/time_text.h"
#include "core/data_dir.h"
#include "poller/switch_data.h"

namespace quelmo {

// Failed polls in a row after which a switch counts as unreachable.
inline constexpr int SWITCH_DOWN_AFTER_FAILED_POLLS = 2;

class AlertManager {
 public:
  // Loads the settings and the state from `dir`. `transport` reaches the
  // SMTP server (tests give it their certificate authority).
  explicit AlertManager(const DataDir& dir, const Clock& clock = system_clock(),
                        EmailTransport transport = {});
  AlertManager(const AlertManager&) = delete;
  AlertManager& operator=(const AlertManager&) = delete;

  // Evaluates one poll result (REQUIRES: its poll status is "ok"). Does
  // nothing at all while the settings' "enabled" is not true. Otherwise runs
  // the enabled triggers, raises and clears events, saves the state when it
  // changed (or an earlier save failed) and then sends the e-mails of the
  // events (when e-mail is configured). Throws std::system_error when the
  // state cannot be saved; the events are kept in memory and their e-mails
  // still sent, and the next check saves again, changed or not.
  //
  // `first_poll_of_new_switch`: the first good poll of a switch added while
  // the program runs. Interfaces already down then are recorded as known
  // (acknowledged, no e-mail, no alert log block) instead of alerting: adding
  // an access switch must not mail one alert per unused port.
  void check(const SwitchData& sw, bool first_poll_of_new_switch = false);

  // The "switch_down" trigger, for every finished poll, good or failed:
  // after SWITCH_DOWN_AFTER_FAILED_POLLS failed polls in a row raises
  // "Switch Unreachable" (named after `last_good`, the switch's last good
  // poll, when there is one), and clears it at the next good poll. Same
  // settings, state, log and e-mail rules as `check`.
  void check_reachability(const SwitchData& result, int failed_in_a_row,
                          const SwitchData* last_good);

  // A message the switch sent by syslog (`severity` 0, emergency, to 7,
  // debug): raises the syslog alert at once, without waiting for a poll to
  // read it from the switch's history, when the "syslog_error" trigger is on
  // and the severity is at or above "syslog_alert_severity" of the
  // thresholds (default 3, error). The alert's key is the one a poll would
  // give the same message, so it fires once.
  void syslog_received(const SwitchData& sw, int severity, const std::string& message);

  // A port of the switch went down or up (a trap); `sw` is the switch's
  // record with the port's new state. Counts the change for flap detection
  // ("flapping" trigger: more than "flap_count" changes within
  // "flap_window_s" seconds raise one "Port Flapping" alert, and the port's
  // down alerts and recoveries wait until it is stable for the window),
  // then evaluates `sw` as `check` does, so a port-down alert or its
  // recovery fires at once.
  void link_changed(const SwitchData& sw, const std::string& port);

  // One alert raised or recovered, for the events timeline.
  struct AlertRecord {
    bool recovery = false;
    std::string key;
    std::string subject;
    std::string text;
  };
  // Called under the manager's lock for every alert and recovery (not for
  // the quiet records of a new switch): it must be quick and must not call
  // back. REQUIRES: set before the first check.
  void set_record_listener(std::function<void(const AlertRecord&)> listener) {
    record_listener_ = std::move(listener);
  }

  // Called (without the lock) after a check or an acknowledgement changed
  // the alerts: one fired, recovered, was recorded as known or acknowledged.
  // REQUIRES: set before the first check.
  void set_change_listener(std::function<void()> listener) {
    change_listener_ = std::move(listener);
  }
  // Replaces the settings by a fresh load_alert_config(); the state stays.
  void reload_config();

  // The active alerts in state order: {"key", then the entry's members} for
  // every entry that is an object with "fired_at" (acknowledged ones too;
  // the interface bookkeeping entries never).
  std::vector<nlohmann::ordered_json> get_active_alerts() const;

  // How many alerts are active, and how many of those nobody acknowledged.
  struct AlertCounts {
    std::size_t active = 0;
    std::size_t unacknowledged = 0;
  };
  AlertCounts alert_counts() const;

  // Clears every entry of the switches `ips` (they left the inventory): each
  // active alert gets a RECOVERY block in the alert log that says so, no
  // e-mail, and the state is saved. Throws std::system_error when the state
  // cannot be saved.
  void forget_switches(const std::vector<std::string>& ips);

  // A copy of the settings in use.
  AlertSettings config() const;

  // Marks the entry `key` acknowledged ("acknowledged": true, "ack_at": the
  // local time, overwriting an earlier one) and saves the state. Returns
  // false, changing nothing, when the key is not in the state. Throws
  // std::system_error when the state cannot be saved.
  bool acknowledge(const std::string& key);
  // Marks every entry that has "fired_at" acknowledged with one time and
  // saves the state (also when there is nothing to mark). Throws
  // std::system_error when the state cannot be saved.
  void acknowledge_all();

 private:
  struct Email {
    std::string subject;
    std::string text;
    std::string html;
  };

  // Raise or clear one event. REQUIRES: mutex_ held. Queue the e-mail in
  // `outbox` when e-mail is configured.
  void fire_alert(const std::string& key, const std::string& subject, const std::string& text,
                  const std::string& html, std::vector<Email>& outbox);
  void fire_recovery(const std::string& key, const std::string& subject, const std::string& text,
                     const std::string& html, std::vector<Email>& outbox);
  bool email_configured() const;  // REQUIRES: mutex_ held
  // Writes the state; state_dirty_ stays set when that throws. REQUIRES:
  // mutex_ held.
  void save_state_now();

  void check_interfaces(const SwitchData& sw, bool record_quietly, std::vector<Email>& outbox);
  // Records an interface already down at a new switch's first poll: an
  // acknowledged entry, nothing mailed or written to the alert log.
  void record_known_down(const std::string& key, const std::string& subject);
  // Saves the state if it changed, then sends `outbox` and tells the change
  // listener. Takes the lock in `lock` and releases it.
  void finish_check(std::unique_lock<std::mutex>& lock, std::vector<Email>& outbox);
  void check_syslog(const SwitchData& sw, std::vector<Email>& outbox);
  // Recovers the flapping alerts of `sw` whose port has been stable for the
  // window. REQUIRES: mutex_ held.
  void check_flapping(const SwitchData& sw, std::vector<Email>& outbox);
  bool port_flapping(const std::string& ip, const std::string& port) const;
  void check_cpu(const SwitchData& sw, std::vector<Email>& outbox);
  void check_alarms(const SwitchData& sw, std::vector<Email>& outbox);

  const DataDir dir_;
  const Clock& clock_;
  const EmailTransport transport_;

  mutable std::mutex mutex_;  // guards cfg_ and state_
  AlertSettings cfg_;
  AlertState state_;
  bool state_dirty_ = false;     // state_ differs from the file (or may: a save failed)
  bool alerts_changed_ = false;  // since the change listener was last told
  std::function<void()> change_listener_;
  std::function<void(const AlertRecord&)> record_listener_;
  // Times of each port's recent state changes, "<ip>\n<port>" → times;
  // kept in memory only: after a restart a port starts counting again.
  std::map<std::string, std::deque<TimePoint>> link_changes_;
};

}  // namespace quelmo
