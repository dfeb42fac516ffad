// The in-memory switch inventory: a table from switch address to the latest
// `SwitchData` record, kept in the order switches were first added, a
// background thread that polls every switch each cycle (POLL_CONCURRENCY
// at once) with a pause between cycles, the alert callback through which each good poll reaches
// the alert manager, and the poll observer that sees every finished poll.
// Each good poll gets its traffic rates from the switch's previous good poll,
// and every poll adds to the switch's short-term history.
//
// Thread-safety: every method may be called from any thread. One mutex
// guards the table and is held only for single table operations (look-up,
// insert, remove, store, snapshot), never while SNMP traffic or the alert
// callback runs. Stored records are never changed: a poll stores a new
// record, and readers keep theirs (std::shared_ptr<const SwitchData>) for as
// long as they like.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/time_text.h"
#include "poller/poll_history.h"
#include "poller/snmp_poller.h"
#include "poller/switch_data.h"

namespace quelmo {

// How many switches a poll cycle polls at once: a silent switch (its
// time-outs) then holds up only its own worker.
inline constexpr std::size_t POLL_CONCURRENCY = 16;
// How long a switch's model, serial numbers and software, read from its
// entity table, are taken as they are before the table is read again.
inline constexpr std::chrono::hours HARDWARE_REFRESH{24};

// Where a switch of the table came from: its first good poll is told apart
// when it was added while the program runs (see PollReport).
enum class SwitchOrigin { added_while_running, inventory_file };

// One finished poll, as the poll observer sees it.
struct PollReport {
  const SwitchData& result;     // the record just stored
  const SwitchData* last_good;  // the switch's good poll before this one; null when none
  int failed_in_a_row = 0;      // failed polls in a row, this one included; 0 after a good one
  // The first good poll of a switch added while the program runs (through
  // the API, discovery or a site's activation), not one read from the
  // inventory file at start-up.
  bool first_good_poll_of_new_switch = false;
};

class SwitchMonitor {
 public:
  // Receives the record just stored for a poll whose status is "ok".
  //  - It runs on whichever thread called poll_now (the poll thread or a
  //    caller's), after the record is stored and without the table lock, so
  //    calls may overlap, even for the same switch: it guards its own state.
  //  - Polls that end in "timeout" or "error" are stored but never passed on.
  //  - An exception from it is logged as a warning and changes nothing.
  using AlertCallback = std::function<void(const SwitchData&)>;
  // Receives every finished poll, good or failed, after the alert callback,
  // on the same thread and under the same rules.
  using PollObserver = std::function<void(const PollReport&)>;
  // Receives the addresses that left the table (by remove_switch or
  // replace_all), on the caller's thread, after the table changed.
  using RemovalObserver = std::function<void(const std::vector<std::string>&)>;

  // `poll_interval`: seconds of pause between the end of one cycle and the
  // start of the next. `snmp_timeout`: seconds per SNMP attempt (1 retry).
  // Starts nothing.
  explicit SwitchMonitor(double poll_interval = 60, double snmp_timeout = 5,
                         AlertCallback alert_callback = nullptr,
                         const Clock& clock = system_clock());
  // Stops the poll thread and waits for it (at most the switch being polled).
  ~SwitchMonitor();
  SwitchMonitor(const SwitchMonitor&) = delete;
  SwitchMonitor& operator=(const SwitchMonitor&) = delete;

  // Adds a switch not yet polled (`poll_status` "unknown") at the end of the
  // table. An address already present keeps its record and credentials.
  // `port` is accepted for the callers' sake and not kept: polls go to UDP 161.
  void add_switch(const std::string& ip, const SwitchSnmp& snmp = {}, int port = 161,
                  SwitchOrigin origin = SwitchOrigin::added_while_running);
  // Gives the switch other credentials (its record, history and alert state
  // stay); the next poll uses them. False when `ip` is not in the table.
  bool set_snmp(const std::string& ip, const SwitchSnmp& snmp);
  // Gives every switch that uses the profile `name` its new credentials.
  void apply_profile(const std::string& name, const SnmpCredentials& credentials);
  // Removes the switch if present. A poll of it under way is dropped when it
  // ends.
  void remove_switch(const std::string& ip);

  // Replaces the whole table in one step by `switches` (address, credentials)
  // in that order, none of them polled yet; readers see the old table or
  // the new one, never a table in between. Polls of removed switches under
  // way are dropped when they end. A switch that was in the old table keeps
  // its history and its previous good poll (for rates); the others count as
  // added while running.
  void replace_all(const std::vector<std::pair<std::string, SwitchSnmp>>& switches);
  // Snapshot of every record, in table order.
  std::vector<std::shared_ptr<const SwitchData>> get_all() const;
  // The switch's current record, or null when the address is not in the table.
  std::shared_ptr<const SwitchData> get_switch(const std::string& ip) const;

  // Polls `ip` (nothing when it is not in the table) on this thread, or,
  // when `ip` is empty, every switch of the table, POLL_CONCURRENCY at once
  // on threads of the call (taken in table order), and returns when done. Each result replaces the
  // record if the switch is still in the table (the same entry, not one removed and added again),
  // and then goes to the alert callback when its status is "ok". A switch whose poll is already
  // under way (on any thread) is not polled again: the call waits for that poll and shares its
  // result.
  void poll_now(const std::optional<std::string>& ip = std::nullopt);

  // True while a poll of `ip` is under way.
  bool is_polling(const std::string& ip) const;

  // Stores `record` as the current record of the switch `record->ip` when
  // that switch is in the table (otherwise nothing), as a poll would, without
  // the alert callback. For records learnt elsewhere and for benchmarks.
  void store(std::shared_ptr<const SwitchData> record);

  // Gives interface `if_index` of switch `ip` the operational state a trap
  // reported ("up" or "down") in the current record, at once and in one
  // step with the table (the next poll reads it afresh). The new record, or
  // null (nothing changed) when the switch is not in the table, its record
  // is not from a good poll, or it has no such interface.
  std::shared_ptr<const SwitchData> set_interface_state(const std::string& ip,
                                                        std::int64_t if_index,
                                                        const std::string& oper_status);

  // Sets the observer of every poll. REQUIRES: no poll under way (set it
  // before polling starts).
  void set_poll_observer(PollObserver observer) { poll_observer_ = std::move(observer); }
  // Sets the observer of removed switches. REQUIRES: set before the table
  // can change.
  void set_removal_observer(RemovalObserver observer) { removal_observer_ = std::move(observer); }

  // The short-term history of the switches' polls.
  const PollHistory& history() const { return history_; }
  // For points learnt elsewhere and for benchmarks, as `store`.
  PollHistory& history() { return history_; }
  // Seconds the last whole poll cycle of the poll thread took; 0 before the first ends.
  double last_cycle_seconds() const { return last_cycle_seconds_; }

  // Sets the pause; it takes effect at the next sleep of the poll thread.
  void set_poll_interval(double seconds);
  double poll_interval() const { return poll_interval_; }

  // Starts the poll thread unless it is running. The first cycle begins at
  // once. If a stopped thread is still finishing its cycle, waits for it.
  void start_polling();
  // Asks the poll thread to end and returns at once. A sleeping thread wakes
  // and ends; a cycle under way ends after the switch being polled.
  void stop_polling();
  bool polling() const { return running_; }

 private:
  struct Entry {
    std::string ip;
    std::uint64_t id = 0;  // tells a re-added switch from the one removed
    std::shared_ptr<const SwitchData> record;
    bool polling = false;                         // a poll of this entry is under way
    std::shared_ptr<const SwitchData> last_good;  // the last good poll's record
    int failed_in_a_row = 0;
    bool quiet_first_poll = false;  // added while running, no good poll yet
  };

  void poll_one(const std::string& ip);
  // The hardware facts of the switch's last good poll while they are younger
  // than HARDWARE_REFRESH; null when the entity table is to be read again.
  const HardwareFacts* fresh_hardware(const SwitchData* last_good) const;
  // Polls `addresses`, POLL_CONCURRENCY at a time, while `keep_going` says so.
  void poll_all(const std::vector<std::string>& addresses, const std::function<bool()>& keep_going);
  // Ends the poll of entry `id` of `ip`, storing `result` unless it is null
  // or the entry is gone; true when stored. Wakes the calls that joined it.
  struct Finished {
    bool stored = false;
    int failed_in_a_row = 0;
    bool first_good_poll_of_new_switch = false;
  };
  Finished finish_poll(const std::string& ip, std::uint64_t id,
                       std::shared_ptr<const SwitchData> result);
  void poll_loop();
  Entry* find(const std::string& ip);
  const Entry* find(const std::string& ip) const;

  const Clock& clock_;
  const SNMPPoller poller_;
  const AlertCallback alert_callback_;
  PollObserver poll_observer_;
  RemovalObserver removal_observer_;
  PollHistory history_;
  std::atomic<double> last_cycle_seconds_{0};
  std::atomic<double> poll_interval_;

  mutable std::mutex table_mutex_;     // guards table_ and next_id_
  std::condition_variable poll_done_;  // with table_mutex_: a poll ended
  std::vector<Entry> table_;
  std::uint64_t next_id_ = 1;

  // Lock order: control_mutex_ before sleep_mutex_; table_mutex_ is never
  // held with either.
  std::mutex control_mutex_;  // guards thread_ (start, join)
  std::mutex sleep_mutex_;    // pairs with wake_ for the pause between cycles
  std::condition_variable wake_;
  std::atomic<bool> running_{false};
  std::thread thread_;
};

}  // namespace quelmo
