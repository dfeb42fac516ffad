// The failed-login tables: attempts and lockouts per client address.
// Five failures lock an address out for 300 seconds; a success or the end
// of a lockout starts the count again.
//
// Attempts from one address take turns: each runs its lockout check, its
// `authenticate` and the update of the count before the next attempt of
// that address starts, so concurrent failures all count and none slips past
// a lockout. Attempts from different addresses run in parallel: the
// guard's lock covers only the tables, never `authenticate`, which may take
// a few hundred milliseconds (password hashing). Safe to call from any
// thread.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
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

  // Runs one login attempt for `ip`, after any earlier attempt of the same
  // address has finished: when the address is locked out, `authenticate`
  // is not called. Otherwise it is called, without the guard's lock, and
  // its result counted (the count of `ip` is dropped on success). Returns
  // true in `succeeded` when `authenticate` returned true. When
  // `authenticate` throws, nothing is counted and the exception goes on.
  template <typename Authenticate>
  Outcome attempt(const std::string& ip, Authenticate&& authenticate, bool& succeeded);

  // The current failure count of `ip`.
  int attempts(const std::string& ip);

 private:
  // The turn of one address: taken on construction (waiting for the
  // attempt before it), given back on destruction.
  class Turn {
   public:
    Turn(LoginGuard& guard, const std::string& ip);
    ~Turn();
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

   private:
    LoginGuard& guard_;
    const std::string& ip_;
  };

  // Each takes the guard's lock for its one step.
  std::optional<long> check_lockout(const std::string& ip);
  Outcome record(const std::string& ip, bool success);

  const Clock& clock_;
  std::mutex mutex_;  // guards everything below
  std::condition_variable turn_given_back_;
  std::set<std::string> busy_addresses_;  // addresses with an attempt under way
  std::map<std::string, int> login_attempts_;
  std::map<std::string, double> login_lockout_;
};

template <typename Authenticate>
LoginGuard::Outcome LoginGuard::attempt(const std::string& ip, Authenticate&& authenticate,
                                        bool& succeeded) {
  Turn turn(*this, ip);
  succeeded = false;
  if (auto left = check_lockout(ip)) return Outcome{left, 0, false};
  succeeded = authenticate();
  return record(ip, succeeded);
}

}  // namespace quelmo
