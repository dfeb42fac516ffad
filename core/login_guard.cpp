/*
 * Implements per-address turn taking and the failure and lockout tables, all under one mutex. A
 * Turn blocks until no attempt of its address is marked busy. check_lockout and record each hold
 * the lock only for their table update, so `authenticate` runs between them unlocked.
 */
#include "core/login_guard.h"

#include <cmath>

namespace quelmo {

LoginGuard::Turn::Turn(LoginGuard& guard, const std::string& ip) : guard_(guard), ip_(ip) {
  std::unique_lock lock(guard_.mutex_);
  // The predicate is rechecked on each wakeup, because notify_all wakes the waiters of every
  // address.
  guard_.turn_given_back_.wait(lock, [&] { return !guard_.busy_addresses_.contains(ip_); });
  guard_.busy_addresses_.insert(ip_);
}

LoginGuard::Turn::~Turn() {
  {
    std::lock_guard lock(guard_.mutex_);
    guard_.busy_addresses_.erase(ip_);
  }
  guard_.turn_given_back_.notify_all();
}

std::optional<long> LoginGuard::check_lockout(const std::string& ip) {
  std::lock_guard lock(mutex_);
  auto lockout = login_lockout_.find(ip);
  if (lockout == login_lockout_.end()) return std::nullopt;
  const double now = to_seconds(clock_.now());
  // Rounded down: 299.7 seconds left gives 299.
  if (now < lockout->second) return static_cast<long>(std::floor(lockout->second - now));
  // An expired lockout also clears the count, so the address starts again from zero.
  login_lockout_.erase(lockout);
  login_attempts_.erase(ip);
  return std::nullopt;
}

LoginGuard::Outcome LoginGuard::record(const std::string& ip, bool success) {
  std::lock_guard lock(mutex_);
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
