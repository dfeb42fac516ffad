// Backups asked for by configuration changes. Each change announced by a
// switch (a trap or a syslog message) starts its quiet period again; once
// the period has passed with no further change, the switch is backed up
// once (label "change"), so a session of many changes makes one backup.
// Only switches with a stored SSH login are scheduled.
//
// Thread-safety: `config_changed` and `pending` from any thread; start and
// stop from the owner's. One thread runs the due backups, one after another.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace quelmo {

class BackupOperations;
class SshCredentials;

class ChangeBackups {
 public:
  ChangeBackups(BackupOperations& operations, const SshCredentials& credentials);
  ~ChangeBackups();
  ChangeBackups(const ChangeBackups&) = delete;
  ChangeBackups& operator=(const ChangeBackups&) = delete;

  void start();
  // Ends the thread after the backup under way; pending ones are dropped.
  void stop();

  // Schedules (or pushes back) the backup of `ip` to `quiet` from now;
  // `cause` (the change that asked for it) goes with the backup. False,
  // with nothing scheduled, when the switch has no stored SSH login.
  bool config_changed(const std::string& ip, const std::string& cause,
                      std::chrono::milliseconds quiet);
  // Switches waiting for their backup.
  std::size_t pending() const;

 private:
  struct Pending {
    std::chrono::steady_clock::time_point due;
    std::string cause;
    int changes = 0;
  };
  void loop();
  void run_backup(const std::string& ip, const Pending& pending);

  BackupOperations& operations_;
  const SshCredentials& credentials_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::map<std::string, Pending> pending_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace quelmo
