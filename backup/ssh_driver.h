// Drives the command line of a Cisco IOS switch over an SSH shell, as an
// operator would type at it, so that the switch copies its running
// configuration to our TFTP server (backup) or loads one from it
// (restore), or prints it into the session (capture: no TFTP traffic and
// no port of ours the switch must reach). The copy dialogue's questions
// are answered one by one, so the switch always uses its standard TFTP
// port.
//
// Password login only (no key files, no agent). Host keys are pinned in a
// known-hosts file: the first key an address presents is recorded, and a
// different key later fails the operation with an error naming the
// address. Passwords never appear in the output, the error or a log line:
// they are masked wherever the switch echoes them.
//
// Each call opens and closes its own session and blocks its thread; calls
// share nothing but the known-hosts file (its lock is taken for the check).
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace quelmo {

inline constexpr const char* SSH_KNOWN_HOSTS_FILE = "ssh_known_hosts";

// The pinned host keys: one line "address key-type base64-key" per address.
class SshKnownHosts {
 public:
  explicit SshKnownHosts(std::filesystem::path file);
  // Records the key of an address seen for the first time; an error text
  // when the address has a different key recorded.
  std::optional<std::string> check(const std::string& ip, const std::string& key);
  // Forgets the key of `ip` (an administrator's decision after a switch was
  // replaced); false when none was recorded.
  bool forget(const std::string& ip);

 private:
  const std::filesystem::path file_;
  std::mutex mutex_;
};

struct SshLoginTarget {
  std::string ip;
  int port = 22;
  std::string username;
  std::string password;
  std::string enable_password;  // empty: the login password is used
};

struct SshResult {
  bool success = false;              // the output holds a mark of a finished copy
  std::string output;                // all text read, passwords masked
  std::optional<std::string> error;  // why the dialogue could not run to its end
  // The copy command reached the switch's shell. False when SSH itself
  // failed (no connection, host key, login, shell, or a session that broke
  // before it): the switch never tried a transfer, so nothing about TFTP
  // can be the cause.
  bool copy_sent = false;
};

// Scales the dialogue's waits (tests make them short).
struct SshTimings {
  double scale = 1;
};

bool ssh_available();

SshResult trigger_backup(const SshLoginTarget& target, const std::string& tftp_server_ip,
                         const std::string& remote_filename, SshKnownHosts& known_hosts,
                         SshTimings timings = {});

SshResult trigger_restore(const SshLoginTarget& target, const std::string& tftp_server_ip,
                          const std::string& remote_filename, SshKnownHosts& known_hosts,
                          SshTimings timings = {});

// A running configuration read through the session.
struct SshCapture : SshResult {
  // The configuration as the switch stores it: LF line ends, from its first
  // line to its final "end" line, without the command's echo, the
  // "Building configuration..." and "Current configuration : N bytes" lines
  // or the prompt. Empty unless `success`.
  std::string config;
};

// Logs in, enters privileged mode and reads `show running-config` to the
// prompt that follows it, for as long as data keeps arriving. `success`
// when the text ends with the line "end"; a session that ends, falls
// silent or is refused privileged mode before then is a failure with an
// error saying so. The output records the dialogue with the configuration
// itself left out (it holds the switch's secrets).
SshCapture capture_running_config(const SshLoginTarget& target, SshKnownHosts& known_hosts,
                                  SshTimings timings = {});

// `raw`, the text a switch printed for `show running-config` (echo and
// prompt included, any line ends), as the stored configuration. Paging
// prompts ("--More--" and the backspaces that erase it) are dropped.
std::string running_config_text(const std::string& raw, const std::string& prompt);

// True when `output` holds "bytes copied", "[ok]" or "[ok -" in any case.
bool copy_succeeded(const std::string& output);

}  // namespace quelmo
