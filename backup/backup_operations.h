// Backups and restores of one switch: the expected file name announced to
// the TFTP server for the time of the operation only, the SSH dialogue, the
// arrival test (the file exists and holds more than 100 bytes), pruning to
// five backups after a good one, and no file left behind by a bad one.
// One operation per switch at a time. Safe from any thread.
#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "backup/backup_store.h"
#include "backup/ssh_driver.h"
#include "backup/tftp_server.h"

namespace quelmo {

struct BackupOutcome {
  bool busy = false;     // another operation of the switch is running
  bool arrived = false;  // the arrival test passed
  std::string filename;
  std::uintmax_t size = 0;
  SshResult driver;
};

struct RestoreOutcome {
  bool busy = false;
  SshResult driver;
};

class BackupOperations {
 public:
  static constexpr std::uintmax_t ARRIVAL_MIN_BYTES = 100;

  BackupOperations(BackupStore& store, TftpGrants& grants, SshKnownHosts& known_hosts,
                   std::string tftp_address, SshTimings timings = {});

  BackupOutcome backup(const SshLoginTarget& target, const std::string& label);
  // REQUIRES: `filename` names a backup of the store (BackupStore::find).
  RestoreOutcome restore(const SshLoginTarget& target, const std::string& filename);

  // True while a backup or restore of `ip` runs.
  bool running(const std::string& ip);

  const std::string& tftp_address() const { return tftp_address_; }
  SshKnownHosts& known_hosts() { return known_hosts_; }

 private:
  // Marks `ip` busy; false when it already is.
  bool begin(const std::string& ip);
  void end(const std::string& ip);

  BackupStore& store_;
  TftpGrants& grants_;
  SshKnownHosts& known_hosts_;
  const std::string tftp_address_;
  const SshTimings timings_;
  std::mutex mutex_;
  std::set<std::string> busy_;
};

}  // namespace quelmo
