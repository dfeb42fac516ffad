#include "core/login_guard.h"

#include <cmath>

namespace quelmo {

std::optional<long> LoginGuard::check_lockout_locked(const std::string& ip) {
  auto lockout = login_lockout_.find(ip);
  if (lockout == login_lockout_.end()) return std::nullopt;
  const double now = to_seconds(clock_.now());
  if (now < lockout->second) return static_cast<long>(std::floor(lockout->second - now));
  login_lockout_.erase(lockout);
  login_attempts_.erase(ip);
  return std::nullopt;
}

LoginGuard::Outcome LoginGuard::record_locked(const std::string& ip, bool success) {
  if (success) {
    login_attempts_.erase(ip);
    return {};
  }
  const int count = ++login_attempts_[ip];
  const bool locked = count >= MAX_LOGIN_ATTEMPTS;
  if (locked) login_lockout_[ip] = to_seconds(clock_.now()) + LOCKOUT_SECONDS;
  return Outcome{std::nullopt, count, locked};
}

int LoginGuard::attempts(const std::string& ip) {
  std::lock_guard lock(mutex_);
  auto found = login_attempts_.find(ip);
  return found == login_attempts_.end() ? 0 : found->second;
}

}  // namespace quelmo
