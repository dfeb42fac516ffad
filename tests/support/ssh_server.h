// An OpenSSH server for tests: `sshd -D` on <address>:22 with a host key of
// its own and one password account ("iosuser", made visible only to this
// sshd through a private mount namespace, so the host's accounts stay
// untouched) whose session is the IOS command-line emulator of
// tests/sim/ios_cli.py with the given options. Needs root.
//
// The destructor stops the daemon by its PID.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace quelmo::test {

class SshServer {
 public:
  static constexpr const char* USER = "iosuser";

  // `emulator_options`: arguments of ios_cli.py (--tftp-port and --config
  // among them). Throws std::runtime_error when sshd does not come up.
  SshServer(std::string address, std::string password, std::vector<std::string> emulator_options);
  ~SshServer();
  SshServer(const SshServer&) = delete;
  SshServer& operator=(const SshServer&) = delete;

  // A new host key and a restart: the switch "was replaced".
  void change_host_key();
  // A folder the emulator (running as another user) can read and write.
  const std::string& work_dir() const { return work_dir_; }
  const std::string& address() const { return address_; }

  // True when the test can run sshd here (root, sshd installed).
  static bool supported();

 private:
  void start();
  void stop();

  std::string address_;
  std::string password_;
  std::vector<std::string> options_;
  std::string work_dir_;
  pid_t pid_ = -1;
};

}  // namespace quelmo::test
