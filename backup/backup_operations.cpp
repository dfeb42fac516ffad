/*
 * Runs backups and restores of switches, with a busy set that allows one operation per address at
 * a time. backup picks the method, runs backup_once, records an arrived file in the history and
 * tells the listener; backup_once marks the switch busy, fetches by TFTP or by SSH capture, and
 * then tests the file on disk. restore marks the switch busy and grants the TFTP read while the
 * SSH trigger runs. The history, the method settings and the listener are set once before the
 * first backup and read without the lock.
 */
#include "backup/backup_operations.h"

#include <sys/stat.h>

#include <system_error>

#include "backup/backup_method_settings.h"
#include "common/json_file.h"

namespace quelmo {
namespace {

// Ends an operation's busy mark on every path.
template <typename End>
struct AtExit {
  End end;
  // Runs `end` on destruction, so the busy mark is cleared on return and on exceptions alike.
  ~AtExit() { end(); }
};
template <typename End>
AtExit(End) -> AtExit<End>;

}  // namespace

const char* backup_method_name(BackupMethod method) {
  // Every value but ssh is named "tftp".
  return method == BackupMethod::ssh ? "ssh" : "tftp";
}

std::optional<BackupMethod> parse_backup_method(std::string_view name) {
  if (name == "tftp") return BackupMethod::tftp;
  if (name == "ssh") return BackupMethod::ssh;
  return std::nullopt;
}

BackupOperations::BackupOperations(BackupStore& store, TftpGrants& grants,
                                   SshKnownHosts& known_hosts, std::string tftp_address,
                                   SshTimings timings, AddressReader reported_addresses)
    : store_(store),
      grants_(grants),
      known_hosts_(known_hosts),
      tftp_address_(std::move(tftp_address)),
      timings_(timings),
      reported_addresses_(std::move(reported_addresses)) {}

std::vector<std::string> BackupOperations::switch_senders(const std::string& ip) const {
  // The polled address first; reported ones follow, possibly repeating it.
  std::vector<std::string> senders{ip};
  if (reported_addresses_) {
    for (auto& address : reported_addresses_(ip)) senders.push_back(std::move(address));
  }
  return senders;
}

bool BackupOperations::begin(const std::string& ip) {
  std::lock_guard lock(mutex_);
  // insert's second is false when `ip` is already busy, which refuses a concurrent operation.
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

BackupOutcome BackupOperations::backup(const SshLoginTarget& target, const std::string& label,
                                       const std::string& cause,
                                       std::optional<BackupMethod> method) {
  // A given method wins; else the switch's setting, or TFTP when no settings are attached.
  if (!method) method = methods_ ? methods_->method_for(target.ip) : BackupMethod::tftp;
  BackupOutcome outcome = backup_once(target, label, *method);
  outcome.method = *method;
  // Only an arrived file is recorded; a system error while reading or recording leaves `recorded`
  // empty.
  if (outcome.arrived && history_ != nullptr) {
    try {
      outcome.recorded =
          history_->record(target.ip, read_text_file(store_.folder() / outcome.filename),
                           backup_trigger(label, cause));
    } catch (const std::system_error&) {
      // Pruned or deleted meanwhile: the next backup is recorded.
    }
  }
  // The listener hears every outcome, busy and failed ones included.
  if (listener_) listener_(target.ip, label, cause, outcome);
  return outcome;
}

SshResult BackupOperations::fetch_by_tftp(const SshLoginTarget& target,
                                          const std::string& filename) {
  // Dropped before the arrival test: no upload lands after it.
  const auto grant = grants_.allow_write(filename, switch_senders(target.ip));
  return trigger_backup(target, tftp_address_, filename, known_hosts_, timings_);
}

SshResult BackupOperations::fetch_by_capture(const SshLoginTarget& target,
                                             const std::string& filename) {
  SshCapture capture = capture_running_config(target, known_hosts_, timings_);
  // Only a successful capture is written; a failed write turns the result into a failure that
  // carries the reason.
  if (capture.success) {
    try {
      write_text_file(store_.folder() / filename, capture.config, FileMode::owner_only);
    } catch (const std::system_error& failure) {
      capture.success = false;
      capture.error = "The configuration of " + target.ip +
                      " was read but could not be stored: " + failure.code().message();
    }
  }
  // Slices the capture to its SshResult base, so the configuration text does not travel in
  // `driver`.
  return std::move(static_cast<SshResult&>(capture));
}

BackupOutcome BackupOperations::backup_once(const SshLoginTarget& target, const std::string& label,
                                            BackupMethod method) {
  BackupOutcome outcome;
  // A busy switch returns at once with `busy` set and no file name.
  if (!begin(target.ip)) {
    outcome.busy = true;
    return outcome;
  }
  const AtExit done{[&] { end(target.ip); }};
  outcome.filename = store_.backup_filename(target.ip, label);
  outcome.driver = method == BackupMethod::ssh ? fetch_by_capture(target, outcome.filename)
                                               : fetch_by_tftp(target, outcome.filename);
  const auto path = store_.folder() / outcome.filename;
  struct stat status {};
  // lstat, not stat: a symbolic link at the path does not count, only a regular file.
  const bool exists = ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
  outcome.size = exists ? static_cast<std::uintmax_t>(status.st_size) : 0;
  // More than 100 bytes are needed: a 100-byte file fails, a 101-byte file passes.
  outcome.arrived = exists && outcome.size > ARRIVAL_MIN_BYTES;
  if (outcome.arrived) {
    // Pruning runs only after a backup that arrived.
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
  // The read grant is held until return, covering the switch's fetch during the SSH trigger.
  const auto grant = grants_.allow_read(filename, switch_senders(target.ip));
  outcome.driver = trigger_restore(target, tftp_address_, filename, known_hosts_, timings_);
  return outcome;
}

}  // namespace quelmo
