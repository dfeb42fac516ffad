/*
 * Runs the daily backup on a thread of its own: loop sleeps until next_backup_run's moment, then
 * run_once backs up each monitored switch that has a stored SSH login, one after another, through
 * BackupOperations. The mutex guards stopping_ and is held while waiting on wake_. stop sets the
 * flag under it and notifies, so a sleeping loop ends at once, then joins the thread. The
 * destructor calls stop, so the thread has ended before the referenced objects can be used after
 * the scheduler.
 */
#include "backup/backup_scheduler.h"

#include <fmt/format.h>

#include "backup/backup_operations.h"
#include "backup/backup_schedule.h"
#include "backup/ssh_credentials.h"
#include "common/log.h"
#include "poller/switch_monitor.h"

namespace quelmo {
namespace {

auto logger() {
  static auto instance = log::get("backup.schedule");
  return instance;
}

}  // namespace

BackupScheduler::BackupScheduler(BackupOperations& operations, const SshCredentials& credentials,
                                 const SwitchMonitor& monitor, const Clock& clock)
    : operations_(operations), credentials_(credentials), monitor_(monitor), clock_(clock) {}

BackupScheduler::~BackupScheduler() { stop(); }

void BackupScheduler::start() {
  stopping_ = false;
  thread_ = std::thread([this] { loop(); });
}

void BackupScheduler::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::vector<std::string> BackupScheduler::run_once() {
  const auto logins = credentials_.all();
  std::vector<std::string> lines;
  for (const auto& sw : monitor_.get_all()) {
    const auto login = logins.find(sw->ip);
    if (login == logins.end()) {
      lines.push_back(sw->ip + ": skipped (no SSH creds stored)");
      continue;
    }
    const auto outcome = operations_.backup({.ip = sw->ip,
                                             .username = login->second.username,
                                             .password = login->second.password,
                                             .enable_password = login->second.enable},
                                            "scheduled", "the daily backup run");
    if (outcome.arrived) {
      lines.push_back(fmt::format("{} ({}): OK — {}", sw->ip, sw->hostname, outcome.filename));
    } else {
      // A busy switch comes first, then the driver's own error; "TFTP not received" is the
      // fallback when neither is there.
      const std::string error = outcome.busy           ? "another backup or restore was running"
                                : outcome.driver.error ? *outcome.driver.error
                                                       : "TFTP not received";
      lines.push_back(fmt::format("{} ({}): FAILED — {}", sw->ip, sw->hostname, error));
    }
  }
  std::string report;
  // Each line is escaped for control characters before all are joined into one log entry.
  for (const auto& line : lines) report += "\n" + log::escape_controls(line);
  logger()->info("Scheduled backup complete:{}", report);
  return lines;
}

void BackupScheduler::loop() {
  std::unique_lock lock(mutex_);
  TimePoint announced{};
  while (!stopping_) {
    const TimePoint now = clock_.now();
    const TimePoint next = next_backup_run(now);
    // Logged only when the run moment changes, so once per day rather than on every ten-minute
    // wake-up.
    if (next != announced) {
      const double hours = std::chrono::duration<double>(next - now).count() / 3600;
      logger()->info("Scheduled backup in {:.1f}h at 19:00", hours);
      announced = next;
    }
    // Wake at the run, or earlier to look again (the clock may be set).
    const auto wait =
        std::min<std::chrono::system_clock::duration>(next - now, std::chrono::minutes(10));
    if (wake_.wait_for(lock, wait, [this] { return stopping_; })) break;
    // A timeout or spurious wake-up before the moment only loops again.
    if (clock_.now() < next) continue;
    // The lock is released during the run so that stop can set the flag; stop's join then waits
    // until the run ends.
    lock.unlock();
    run_once();
    lock.lock();
  }
}

}  // namespace quelmo
