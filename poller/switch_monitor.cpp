/*
 * Keeps the switch table under table_mutex_, each entry holding an immutable shared record that is
 * replaced, never edited. A poll marks its entry busy under the lock and talks SNMP without it.
 * finish_poll then stores the result only if the entry with the same id is still there, and wakes
 * callers waiting on that switch. poll_all shares an atomic index among up to POLL_CONCURRENCY
 * workers, and poll_loop repeats it with an interruptible pause.
 */
#include "poller/switch_monitor.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <exception>

#include "common/log.h"
#include "poller/traffic_rates.h"

namespace quelmo {
namespace {

std::shared_ptr<spdlog::logger> logger() {
  static const auto instance = log::get("poller.monitor");
  return instance;
}

}  // namespace

SwitchMonitor::SwitchMonitor(double poll_interval, double snmp_timeout,
                             AlertCallback alert_callback, const Clock& clock)
    : clock_(clock),
      poller_(snmp_timeout, 1, clock),
      alert_callback_(std::move(alert_callback)),
      history_(clock),
      poll_interval_(poll_interval) {}

// Clearing running_ first wakes a sleeping loop; joining under control_mutex_ keeps start_polling
// from joining or replacing the same thread meanwhile.
SwitchMonitor::~SwitchMonitor() {
  stop_polling();
  std::lock_guard lock(control_mutex_);
  if (thread_.joinable()) thread_.join();
}

// Linear search over the insertion-ordered vector; every caller holds table_mutex_, and the
// pointer is only good until the table next changes.
SwitchMonitor::Entry* SwitchMonitor::find(const std::string& ip) {
  for (Entry& entry : table_) {
    if (entry.ip == ip) return &entry;
  }
  return nullptr;
}

const SwitchMonitor::Entry* SwitchMonitor::find(const std::string& ip) const {
  return const_cast<SwitchMonitor*>(this)->find(ip);
}

void SwitchMonitor::add_switch(const std::string& ip, const SwitchSnmp& snmp, int /*port*/,
                               SwitchOrigin origin) {
  {
    std::lock_guard lock(table_mutex_);
    if (find(ip) == nullptr) {
      auto record = std::make_shared<SwitchData>();
      record->ip = ip;
      record->snmp = snmp;
      Entry entry;
      entry.ip = ip;
      // A fresh id per insertion: if the address is removed and added again, a poll started on the
      // old entry fails the id check in finish_poll and is discarded.
      entry.id = next_id_++;
      entry.record = std::move(record);
      entry.quiet_first_poll = origin == SwitchOrigin::added_while_running;
      table_.push_back(std::move(entry));
    }
  }
  logger()->info("Added switch {}", ip);
}

void SwitchMonitor::remove_switch(const std::string& ip) {
  bool removed = false;
  {
    std::lock_guard lock(table_mutex_);
    // erase_if returns how many entries went; the observer is told only then, after unlocking,
    // while history is dropped either way.
    removed = std::erase_if(table_, [&](const Entry& entry) { return entry.ip == ip; }) > 0;
  }
  history_.forget(ip);
  if (removed && removal_observer_) removal_observer_({ip});
}

void SwitchMonitor::replace_all(const std::vector<std::pair<std::string, SwitchSnmp>>& switches) {
  std::vector<Entry> table;
  for (const auto& [ip, snmp] : switches) {
    // A repeated address keeps its first credentials and later duplicates are skipped; the new
    // table is built without the lock.
    if (std::any_of(table.begin(), table.end(), [&](const Entry& e) { return e.ip == ip; }))
      continue;
    auto record = std::make_shared<SwitchData>();
    record->ip = ip;
    record->snmp = snmp;
    Entry entry;
    entry.ip = ip;
    entry.record = std::move(record);
    table.push_back(std::move(entry));
  }
  std::vector<std::string> addresses;
  std::vector<std::string> removed;
  {
    std::lock_guard lock(table_mutex_);
    for (const Entry& old : table_) {
      const bool kept =
          std::any_of(table.begin(), table.end(), [&](const Entry& e) { return e.ip == old.ip; });
      if (!kept) removed.push_back(old.ip);
    }
    for (Entry& entry : table) {
      // Kept switches also get a new id, so a poll of them under way during the swap is not
      // stored, and callers waiting on it are released.
      entry.id = next_id_++;
      addresses.push_back(entry.ip);
      // find still searches the old table, as table_ is replaced only below. A kept switch carries
      // over its rate baseline, failure streak and first-poll flag, but its record is the new
      // unpolled one.
      if (const Entry* old = find(entry.ip)) {
        entry.last_good = old->last_good;
        entry.failed_in_a_row = old->failed_in_a_row;
        entry.quiet_first_poll = old->quiet_first_poll;
      } else {
        entry.quiet_first_poll = true;
      }
    }
    table_ = std::move(table);
  }
  history_.keep_only(addresses);
  if (!removed.empty() && removal_observer_) removal_observer_(removed);
}

// `record` with other credentials, as a new record: readers keep the one they hold.
static std::shared_ptr<const SwitchData> with_snmp(const SwitchData& record,
                                                   const SwitchSnmp& snmp) {
  auto changed = std::make_shared<SwitchData>(record);
  changed->snmp = snmp;
  return changed;
}

bool SwitchMonitor::set_snmp(const std::string& ip, const SwitchSnmp& snmp) {
  std::lock_guard lock(table_mutex_);
  Entry* entry = find(ip);
  if (entry == nullptr) return false;
  entry->record = with_snmp(*entry->record, snmp);
  return true;
}

void SwitchMonitor::apply_profile(const std::string& name, const SnmpCredentials& credentials) {
  std::lock_guard lock(table_mutex_);
  for (Entry& entry : table_) {
    if (entry.record->snmp.profile != name) continue;
    SwitchSnmp snmp = entry.record->snmp;
    snmp.credentials = credentials;
    snmp.profile_missing = false;
    entry.record = with_snmp(*entry.record, snmp);
  }
}

std::vector<std::shared_ptr<const SwitchData>> SwitchMonitor::get_all() const {
  std::lock_guard lock(table_mutex_);
  std::vector<std::shared_ptr<const SwitchData>> records;
  records.reserve(table_.size());
  for (const Entry& entry : table_) records.push_back(entry.record);
  return records;
}

std::shared_ptr<const SwitchData> SwitchMonitor::get_switch(const std::string& ip) const {
  std::lock_guard lock(table_mutex_);
  const Entry* entry = find(ip);
  return entry == nullptr ? nullptr : entry->record;
}

void SwitchMonitor::poll_one(const std::string& ip) {
  std::uint64_t id = 0;
  SwitchSnmp snmp;
  std::shared_ptr<const SwitchData> last_good;
  {
    std::unique_lock lock(table_mutex_);
    Entry* entry = find(ip);
    if (entry == nullptr) return;
    id = entry->id;
    // A second caller waits on poll_done_ until that poll ends or the entry is removed or replaced
    // (new id), then returns; the stored record is its result.
    if (entry->polling) {
      // A poll of this switch is under way: its result is this call's too.
      poll_done_.wait(lock, [&] {
        const Entry* current = find(ip);
        return current == nullptr || current->id != id || !current->polling;
      });
      return;
    }
    // Set before unlocking so an overlapping call takes the wait branch above; credentials and
    // baseline are copied so the SNMP work below runs unlocked.
    entry->polling = true;
    snmp = entry->record->snmp;
    last_good = entry->last_good;
  }
  std::shared_ptr<const SwitchData> result;
  try {
    logger()->info("Polling {}...", ip);
    const auto started = std::chrono::steady_clock::now();
    // A missing profile sends no SNMP and the record carries only the error text; otherwise the
    // last good poll's hardware facts are passed while fresh.
    SwitchData polled =
        snmp.profile_missing
            ? poller_.unpolled(ip, fmt::format("SNMP profile \"{}\" does not exist", snmp.profile))
            : poller_.poll_switch(ip, snmp.credentials, 161, fresh_hardware(last_good.get()));
    // Kept on the result so finish_poll can tell whether the credentials changed while the poll
    // ran.
    polled.snmp = std::move(snmp);
    polled.poll_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
            .count();
    if (last_good) compute_traffic_rates(*last_good, polled);
    history_.record(polled);
    polled.cpu_trend = history_.cpu_trend(ip);
    result = std::make_shared<const SwitchData>(std::move(polled));
  } catch (...) {
    finish_poll(ip, id, nullptr);
    throw;
  }
  const Finished finished = finish_poll(ip, id, result);
  // Not stored when the entry was removed or replaced meanwhile: neither callback runs.
  if (!finished.stored) return;  // removed meanwhile
  if (alert_callback_ && result->poll_status == "ok") {
    try {
      alert_callback_(*result);
    } catch (const std::exception& e) {
      logger()->warn("Alert check failed for {}: {}", ip, e.what());
    } catch (...) {
      logger()->warn("Alert check failed for {}: unknown exception", ip);
    }
  }
  if (poll_observer_) {
    const PollReport report{*result, last_good.get(), finished.failed_in_a_row,
                            finished.first_good_poll_of_new_switch};
    try {
      poll_observer_(report);
    } catch (const std::exception& e) {
      logger()->warn("Alert check failed for {}: {}", ip, e.what());
    } catch (...) {
      logger()->warn("Alert check failed for {}: unknown exception", ip);
    }
  }
}

const HardwareFacts* SwitchMonitor::fresh_hardware(const SwitchData* last_good) const {
  // Example: facts read 23 h ago are reused; at 24 h, with no reading, or with a negative age
  // after the clock went back, null asks for a fresh read.
  if (last_good == nullptr || !last_good->hardware.read_at) return nullptr;
  const auto age = clock_.now() - *last_good->hardware.read_at;
  return age >= std::chrono::seconds(0) && age < HARDWARE_REFRESH ? &last_good->hardware : nullptr;
}

SwitchMonitor::Finished SwitchMonitor::finish_poll(const std::string& ip, std::uint64_t id,
                                                   std::shared_ptr<const SwitchData> result) {
  Finished finished;
  {
    std::lock_guard lock(table_mutex_);
    Entry* entry = find(ip);
    // The id check keeps a poll of a removed or replaced entry from being stored, even when a new
    // entry has the same address.
    if (entry != nullptr && entry->id == id) {
      entry->polling = false;
      if (result) {
        if (result->poll_status == "ok") {
          entry->last_good = result;
          entry->failed_in_a_row = 0;
          // The new-switch flag is handed out once, by the first good poll, and then cleared.
          finished.first_good_poll_of_new_switch = entry->quiet_first_poll;
          entry->quiet_first_poll = false;
        } else {
          ++entry->failed_in_a_row;
        }
        finished.failed_in_a_row = entry->failed_in_a_row;
        // Credentials changed during the poll stay changed.
        entry->record = result->snmp == entry->record->snmp
                            ? std::move(result)
                            : with_snmp(*result, entry->record->snmp);
        finished.stored = true;
      }
    }
  }
  // Notified after unlocking and on every path, stored or not, so each waiter re-checks its
  // condition.
  poll_done_.notify_all();
  return finished;
}

bool SwitchMonitor::is_polling(const std::string& ip) const {
  std::lock_guard lock(table_mutex_);
  const Entry* entry = find(ip);
  return entry != nullptr && entry->polling;
}

void SwitchMonitor::poll_now(const std::optional<std::string>& ip) {
  if (ip) {
    poll_one(*ip);
    return;
  }
  std::vector<std::string> addresses;
  {
    std::lock_guard lock(table_mutex_);
    for (const Entry& entry : table_) addresses.push_back(entry.ip);
  }
  poll_all(addresses, [] { return true; });
}

void SwitchMonitor::poll_all(const std::vector<std::string>& addresses,
                             const std::function<bool()>& keep_going) {
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    // Each worker claims the next index from the shared counter; keep_going is checked before each
    // switch, so a stop starts no new poll.
    for (std::size_t i = next++; i < addresses.size() && keep_going(); i = next++) {
      try {
        poll_one(addresses[i]);
      } catch (const std::exception& e) {
        logger()->error("Poll of {} failed: {}", addresses[i], e.what());
      }
    }
  };
  // Example: 40 addresses give 16 workers, this thread plus 15 new ones; an empty list starts no
  // thread and work() returns at once.
  const std::size_t workers = std::min(POLL_CONCURRENCY, addresses.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < workers; ++i) threads.emplace_back(work);
  work();  // this thread is a worker too
  for (auto& thread : threads) thread.join();
}

void SwitchMonitor::store(std::shared_ptr<const SwitchData> record) {
  std::lock_guard lock(table_mutex_);
  if (Entry* entry = find(record->ip)) entry->record = std::move(record);
}

std::shared_ptr<const SwitchData> SwitchMonitor::set_interface_state(
    const std::string& ip, std::int64_t if_index, const std::string& oper_status) {
  std::lock_guard lock(table_mutex_);
  Entry* entry = find(ip);
  // Only a good poll's record is changed; a copy is edited and swapped in, so earlier readers keep
  // the old interface state.
  if (!entry || !entry->record || entry->record->poll_status != "ok") return nullptr;
  auto changed = std::make_shared<SwitchData>(*entry->record);
  const auto iface =
      std::find_if(changed->interfaces.begin(), changed->interfaces.end(),
                   [&](const InterfaceInfo& candidate) { return candidate.index == if_index; });
  if (iface == changed->interfaces.end()) return nullptr;
  iface->oper_status = oper_status;
  entry->record = changed;
  return changed;
}

void SwitchMonitor::set_poll_interval(double seconds) {
  poll_interval_ = seconds;
  logger()->info("Poll interval updated to {}s", seconds);
}

void SwitchMonitor::start_polling() {
  std::lock_guard lock(control_mutex_);
  if (running_) return;
  // A stopped loop may still be finishing the switch it polls.
  if (thread_.joinable()) thread_.join();
  running_ = true;
  thread_ = std::thread([this] { poll_loop(); });
  logger()->info("Background polling started (interval={}s)", poll_interval_.load());
}

void SwitchMonitor::stop_polling() {
  {
    // Taking the sleep's mutex makes sure a thread about to sleep sees the
    // cleared flag or gets the notification.
    std::lock_guard lock(sleep_mutex_);
    running_ = false;
  }
  wake_.notify_all();
}

void SwitchMonitor::poll_loop() {
  while (running_) {
    std::vector<std::string> addresses;
    {
      std::lock_guard lock(table_mutex_);
      // Taken again each cycle, so switches added or removed take effect at the next cycle.
      for (const Entry& entry : table_) addresses.push_back(entry.ip);
    }
    const auto started = std::chrono::steady_clock::now();
    poll_all(addresses, [this] { return running_.load(); });
    if (!running_) return;
    last_cycle_seconds_ =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // A pause, not a period: read the interval now, as each sleep begins.
    const std::chrono::duration<double> pause(poll_interval_.load());
    std::unique_lock lock(sleep_mutex_);
    // Example: with a 60 s interval and a 20 s cycle, cycles start about 80 s apart; the predicate
    // ends the wait once running_ is cleared.
    wake_.wait_for(lock, pause, [this] { return !running_; });
  }
}

}  // namespace quelmo
