// The daily backup run: at 19:00 local time, every switch of the monitor
// that has a stored SSH login is backed up (label "scheduled"), one after
// another; the results are logged. Runs on a thread of its own from
// `start` to `stop`.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/time_text.h"

namespace quelmo {

class BackupOperations;
class SshCredentials;
class SwitchMonitor;

class BackupScheduler {
 public:
  BackupScheduler(BackupOperations& operations, const SshCredentials& credentials,
                  const SwitchMonitor& monitor, const Clock& clock);
  ~BackupScheduler();

  void start();
  void stop();

  // One run over every switch now; the result lines, as logged.
  std::vector<std::string> run_once();

 private:
  void loop();

  BackupOperations& operations_;
  const SshCredentials& credentials_;
  const SwitchMonitor& monitor_;
  const Clock& clock_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace quelmo
