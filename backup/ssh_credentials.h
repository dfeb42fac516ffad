// The SSH logins stored for the daily backup run: "ssh_creds.json" in the
// data directory, one object per switch address with "username",
// "password" and "enable". Created owner-only (0600); the passwords are
// kept as given because they are replayed to the switch, and no answer or
// log line ever holds them. One save at a time; safe from any thread.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace quelmo {

inline constexpr const char* SSH_CREDS_FILE = "ssh_creds.json";

struct SshLogin {
  std::string username;
  std::string password;
  std::string enable;  // empty: none
};

class SshCredentials {
 public:
  explicit SshCredentials(std::filesystem::path file);

  // The stored login of `ip`, if any.
  std::optional<SshLogin> get(const std::string& ip) const;
  // Every stored login by address.
  std::map<std::string, SshLogin> all() const;
  // Replaces the entry of `ip` and rewrites the file. Throws
  // std::system_error when it cannot be written (nothing changes then).
  void save(const std::string& ip, const SshLogin& login);

 private:
  std::map<std::string, SshLogin> load_locked() const;

  const std::filesystem::path file_;
  mutable std::mutex mutex_;
};

}  // namespace quelmo
