// The failed-login tables: attempts and lockouts per client address.
// Five failures lock an address out for 300 seconds; a success or the end
// of a lockout starts the count again. Each attempt's check and update is
// one step under the guard's lock, so concurrent failures all count. Safe
// to call from any thread.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "common/time_text.h"

namespace quelmo {

inline constexpr int MAX_LOGIN_ATTEMPTS = 5;
inline constexpr double LOCKOUT_SECONDS = 300;

class LoginGuard {
 public:
  explicit LoginGuard(const Clock& clock) : clock_(clock) {}
  LoginGuard(const LoginGuard&) = delete;
  LoginGuard& operator=(const LoginGuard&) = delete;

  struct Outcome {
    // Set when the address is locked out: whole seconds left, rounded down.
    std::optional<long> locked_seconds_left;
    // Set after a failure: the address's count, and whether it now is locked.
    int failures = 0;
    bool now_locked = false;
  };

  // Runs one login attempt for `ip`: when the address is locked out,
  // `authenticate` is not called. Otherwise it is called and its result
  // counted (the count of `ip` is dropped on success). Returns true in
  // `succeeded` when `authenticate` returned true.
  template <typename Authenticate>
  Outcome attempt(const std::string& ip, Authenticate&& authenticate, bool& succeeded);

  // The current failure count of `ip`.
  int attempts(const std::string& ip);

 private:
  std::optional<long> check_lockout_locked(const std::string& ip);
  Outcome record_locked(const std::string& ip, bool success);

  const Clock& clock_;
  std::mutex mutex_;
  std::map<std::string, int> login_attempts_;
  std::map<std::string, double> login_lockout_;
};

template <typename Authenticate>
LoginGuard::Outcome LoginGuard::attempt(const std::string& ip, Authenticate&& authenticate,
                                        bool& succeeded) {
  std::lock_guard lock(mutex_);
  succeeded = false;
  if (auto left = check_lockout_locked(ip)) return Outcome{left, 0, false};
  succeeded = authenticate();
  return record_locked(ip, succeeded);
}

}  // namespace quelmo
