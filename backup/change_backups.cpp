/*
 * Keeps one pending entry per switch address in a map guarded by a single mutex. config_changed
 * creates or refreshes an entry and signals a condition variable. A worker thread started by
 * start() waits for the earliest due time, removes that entry and runs its backup with the lock
 * released. stop() sets a flag, drops every entry, wakes the worker and joins it; the destructor
 * calls stop().
 */
#include "backup/change_backups.h"

#include <fmt/format.h>

#include "backup/backup_operations.h"
#include "backup/ssh_credentials.h"
#include "common/log.h"

namespace quelmo {
namespace {

auto logger() {
  static auto instance = log::get("backup.change");
  return instance;
}

}  // namespace

ChangeBackups::ChangeBackups(BackupOperations& operations, const SshCredentials& credentials)
    : operations_(operations), credentials_(credentials) {}

ChangeBackups::~ChangeBackups() { stop(); }

void ChangeBackups::start() {
  std::lock_guard lock(mutex_);
  // A running worker is kept, so a second start adds no thread. Clearing the flag lets a stopped
  // instance be started again.
  if (thread_.joinable()) return;
  stopping_ = false;
  thread_ = std::thread([this] { loop(); });
}

void ChangeBackups::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    pending_.clear();
  }
  wake_.notify_all();
  // Joined outside the lock, which the worker must take back to see the flag and leave.
  if (thread_.joinable()) thread_.join();
}

bool ChangeBackups::config_changed(const std::string& ip, const std::string& cause,
                                   std::chrono::milliseconds quiet) {
  if (!credentials_.get(ip)) return false;
  {
    std::lock_guard lock(mutex_);
    // operator[] creates the entry with zero changes on the first announcement. Later calls push
    // its due time back and keep only the newest cause.
    Pending& entry = pending_[ip];
    entry.due = std::chrono::steady_clock::now() + quiet;
    entry.cause = cause;
    ++entry.changes;
  }
  // Wakes the worker so it recomputes the earliest due time.
  wake_.notify_all();
  return true;
}

std::size_t ChangeBackups::pending() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

void ChangeBackups::loop() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    auto next = pending_.end();
    // A linear scan finds the earliest due time among all waiting switches.
    for (auto it = pending_.begin(); it != pending_.end(); ++it)
      if (next == pending_.end() || it->second.due < next->second.due) next = it;
    if (next == pending_.end()) {
      wake_.wait(lock);
      continue;
    }
    // A copy: the entry may go (stop) or change while the lock is released.
    const auto due_at = next->second.due;
    if (std::chrono::steady_clock::now() < due_at) {
      wake_.wait_until(lock, due_at);
      continue;  // a change may have pushed it back, or stop come
    }
    const std::string ip = next->first;
    const Pending due = next->second;
    // Removed before the lock is released, so a change during the backup makes a fresh entry and a
    // later, separate backup.
    pending_.erase(next);
    lock.unlock();
    // Runs unlocked so config_changed and pending are not blocked while the switch is backed up.
    run_backup(ip, due);
    lock.lock();
  }
}

void ChangeBackups::run_backup(const std::string& ip, const Pending& pending) {
  const auto login = credentials_.get(ip);
  if (!login) return;  // removed meanwhile
  // Example: three changes whose last cause is "X" give "X (and 2 earlier changes)".
  const std::string cause = pending.changes > 1 ? fmt::format("{} (and {} earlier changes)",
                                                              pending.cause, pending.changes - 1)
                                                : pending.cause;
  const auto outcome = operations_.backup({.ip = ip,
                                           .username = login->username,
                                           .password = login->password,
                                           .enable_password = login->enable},
                                          "change", cause);
  if (outcome.arrived) {
    logger()->info("Backup after a configuration change of {}: {}", ip, outcome.filename);
  } else {
    logger()->warn("Backup after a configuration change of {} failed: {}", ip,
                   outcome.busy           ? "another backup or restore was running"
                   : outcome.driver.error ? *outcome.driver.error
                                          : "TFTP not received");
  }
}

}  // namespace quelmo
