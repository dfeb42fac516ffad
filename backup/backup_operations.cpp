#include "backup/backup_operations.h"

#include <sys/stat.h>

namespace quelmo {
namespace {

// Ends an operation's busy mark on every path.
template <typename End>
struct AtExit {
  End end;
  ~AtExit() { end(); }
};
template <typename End>
AtExit(End) -> AtExit<End>;

}  // namespace

BackupOperations::BackupOperations(BackupStore& store, TftpGrants& grants,
                                   SshKnownHosts& known_hosts, std::string tftp_address,
                                   SshTimings timings)
    : store_(store),
      grants_(grants),
      known_hosts_(known_hosts),
      tftp_address_(std::move(tftp_address)),
      timings_(timings) {}

bool BackupOperations::begin(const std::string& ip) {
  std::lock_guard lock(mutex_);
  return busy_.insert(ip).second;
}

bool BackupOperations::running(const std::string& ip) {
  std::lock_guard lock(mutex_);
  return busy_.contains(ip);
}

void BackupOperations::end(const std::string& ip) {
  std::lock_guard lock(mutex_);
  busy_.erase(ip);
}

BackupOutcome BackupOperations::backup(const SshLoginTarget& target, const std::string& label) {
  BackupOutcome outcome;
  if (!begin(target.ip)) {
    outcome.busy = true;
    return outcome;
  }
  const AtExit done{[&] { end(target.ip); }};
  outcome.filename = store_.backup_filename(target.ip, label);
  {
    const auto grant = grants_.allow_write(outcome.filename);
    outcome.driver =
        trigger_backup(target, tftp_address_, outcome.filename, known_hosts_, timings_);
  }
  const auto path = store_.folder() / outcome.filename;
  struct stat status {};
  const bool exists = ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
  outcome.size = exists ? static_cast<std::uintmax_t>(status.st_size) : 0;
  outcome.arrived = exists && outcome.size > ARRIVAL_MIN_BYTES;
  if (outcome.arrived) {
    store_.prune_backups(target.ip);
  } else if (exists) {
    // A short file is no backup; left here it would become the "latest".
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
  return outcome;
}

RestoreOutcome BackupOperations::restore(const SshLoginTarget& target,
                                         const std::string& filename) {
  RestoreOutcome outcome;
  if (!begin(target.ip)) {
    outcome.busy = true;
    return outcome;
  }
  const AtExit done{[&] { end(target.ip); }};
  const auto grant = grants_.allow_read(filename);
  outcome.driver = trigger_restore(target, tftp_address_, filename, known_hosts_, timings_);
  return outcome;
}

}  // namespace quelmo
