// Backups and restores of one switch: the expected file name announced to
// the TFTP server for the time of the operation only and for one transfer
// from the switch's own addresses (the one it is polled at and those it
// reports in IP-MIB, read when the operation starts), the SSH dialogue (or,
// for a backup by SSH capture, the configuration read through the session
// and written to the same file name, with no TFTP at all), the arrival test (the file exists and
// holds more than 100 bytes), pruning to five backups after a good one, and no file left behind by
// a bad one. One operation per switch at a time. Safe from any thread.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "backup/backup_store.h"
#include "backup/config_history.h"
#include "backup/ssh_driver.h"
#include "backup/tftp_server.h"

namespace quelmo {

class BackupMethodSettings;

// How a backup reaches us: the switch copies its configuration to our TFTP
// server, or we read it through the SSH session (no inbound port needed).
enum class BackupMethod { tftp, ssh };

// "tftp" or "ssh".
const char* backup_method_name(BackupMethod method);
// The method a name stands for ("tftp", "ssh"); none for anything else.
std::optional<BackupMethod> parse_backup_method(std::string_view name);

struct BackupOutcome {
  bool busy = false;     // another operation of the switch is running
  bool arrived = false;  // the arrival test passed
  std::string filename;
  std::uintmax_t size = 0;
  BackupMethod method = BackupMethod::tftp;
  SshResult driver;
  // What the configuration history made of a backup that arrived; none
  // without a history or when it could not record it.
  std::optional<RecordedConfig> recorded;
};

struct RestoreOutcome {
  bool busy = false;
  SshResult driver;
};

class BackupOperations {
 public:
  static constexpr std::uintmax_t ARRIVAL_MIN_BYTES = 100;

  // The further addresses switch `ip` reports for itself; called when an
  // operation starts, from its thread. Empty when they cannot be read.
  using AddressReader = std::function<std::vector<std::string>(const std::string& ip)>;

  // `reported_addresses`: null admits the polled address only.
  BackupOperations(BackupStore& store, TftpGrants& grants, SshKnownHosts& known_hosts,
                   std::string tftp_address, SshTimings timings = {},
                   AddressReader reported_addresses = nullptr);

  // `label` goes into the file name ("manual", "scheduled", "change");
  // `cause` says what asked for the backup, for the listener. By `ssh`, the
  // captured configuration is written (owner-only, atomically) only when
  // the capture ended with its "end" line; `driver` carries the capture's
  // result without the configuration.
  // Without a `method`, the switch's own from the method settings (TFTP
  // when none are set).
  BackupOutcome backup(const SshLoginTarget& target, const std::string& label,
                       const std::string& cause = "",
                       std::optional<BackupMethod> method = std::nullopt);
  // REQUIRES: `filename` names a backup of the store (BackupStore::find).
  RestoreOutcome restore(const SshLoginTarget& target, const std::string& filename);

  // Told of every finished backup, busy ones included, on the thread that
  // ran it. REQUIRES: set before the first backup.
  using BackupListener = std::function<void(const std::string& ip, const std::string& label,
                                            const std::string& cause, const BackupOutcome&)>;
  void set_backup_listener(BackupListener listener) { listener_ = std::move(listener); }

  // Every backup that arrives is recorded there. REQUIRES: set before the
  // first backup.
  void set_history(ConfigHistory& history) { history_ = &history; }
  // Where each switch's backup method is kept. REQUIRES: set before the
  // first backup.
  void set_method_settings(const BackupMethodSettings& methods) { methods_ = &methods; }

  // True while a backup or restore of `ip` runs.
  bool running(const std::string& ip);

  const std::string& tftp_address() const { return tftp_address_; }
  SshKnownHosts& known_hosts() { return known_hosts_; }

 private:
  BackupOutcome backup_once(const SshLoginTarget& target, const std::string& label,
                            BackupMethod method);
  // Has the switch copy its configuration to our TFTP server.
  SshResult fetch_by_tftp(const SshLoginTarget& target, const std::string& filename);
  // Reads the configuration through the session and writes it to the file.
  SshResult fetch_by_capture(const SshLoginTarget& target, const std::string& filename);
  // Marks `ip` busy; false when it already is.
  bool begin(const std::string& ip);
  void end(const std::string& ip);
  // The addresses a transfer of switch `ip` may come from: `ip` first.
  std::vector<std::string> switch_senders(const std::string& ip) const;

  BackupStore& store_;
  TftpGrants& grants_;
  SshKnownHosts& known_hosts_;
  const std::string tftp_address_;
  const SshTimings timings_;
  const AddressReader reported_addresses_;
  BackupListener listener_;
  ConfigHistory* history_ = nullptr;
  const BackupMethodSettings* methods_ = nullptr;
  std::mutex mutex_;
  std::set<std::string> busy_;
};

}  // namespace quelmo
