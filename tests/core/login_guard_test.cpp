/*
 * Drives LoginGuard with a ManualClock so lockout timing is exact: five failures from one address
 * lock it for five minutes, a success clears the count, and time alone does not. Each attempt
 * passes a callback that stands for the credential check, and the guard decides whether to call
 * it. The threaded tests check three things: attempts of one address run one at a time, the check
 * stops being called once the lock is set, and attempts of different addresses overlap. A throwing
 * callback must leave the count untouched and free the address.
 */
#include "core/login_guard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

#include "test_app.h"

namespace quelmo {
namespace {

// Runs one attempt whose check answers `good`; if `asked` is given it becomes true only when the
// guard really calls the check, which tells a locked refusal apart from a failed check.
LoginGuard::Outcome attempt(LoginGuard& guard, const std::string& ip, bool good,
                            bool* asked = nullptr) {
  // The success flag is required by attempt but is ignored here; these tests read the returned
  // Outcome instead.
  bool succeeded = false;
  return guard.attempt(
      ip,
      [&] {
        if (asked) *asked = true;
        return good;
      },
      succeeded);
}

TEST(LoginGuard, FiveFailuresLockForFiveMinutesThenCountRestarts) {
  test::ManualClock clock;
  LoginGuard guard(clock);
  for (int i = 1; i <= 4; ++i) {
    auto outcome = attempt(guard, "10.0.0.1", false);
    EXPECT_EQ(outcome.failures, i);
    EXPECT_FALSE(outcome.now_locked);
  }
  // The fifth failure is the one that sets the lock, reported by now_locked.
  EXPECT_TRUE(attempt(guard, "10.0.0.1", false).now_locked);

  // Locked: even good credentials are not looked at.
  clock.advance(std::chrono::milliseconds(299'500));
  bool asked = false;
  auto locked = attempt(guard, "10.0.0.1", true, &asked);
  EXPECT_FALSE(asked);
  // At 299.5 s into the 300 s lock, 0.5 s remain, reported as 0 whole seconds, yet the lock still
  // holds.
  ASSERT_TRUE(locked.locked_seconds_left);
  EXPECT_EQ(*locked.locked_seconds_left, 0);

  // Another address is not affected.
  EXPECT_EQ(attempt(guard, "10.0.0.2", false).failures, 1);

  // One more second brings the clock to 300.5 s, past the lock, and the count restarts at 1 rather
  // than going on to 6.
  clock.advance(std::chrono::seconds(1));
  auto after = attempt(guard, "10.0.0.1", false);
  EXPECT_FALSE(after.locked_seconds_left);
  EXPECT_EQ(after.failures, 1);
}

TEST(LoginGuard, SuccessResetsTheCountButTimeAloneDoesNot) {
  test::ManualClock clock;
  LoginGuard guard(clock);
  for (int i = 0; i < 3; ++i) attempt(guard, "10.0.0.1", false);
  // Three failures survive 48 hours, so the fourth is counted as 4: the count has no time-based
  // decay.
  clock.advance(std::chrono::hours(48));
  EXPECT_EQ(attempt(guard, "10.0.0.1", false).failures, 4);
  attempt(guard, "10.0.0.1", true);
  EXPECT_EQ(guard.attempts("10.0.0.1"), 0);
  EXPECT_EQ(attempt(guard, "10.0.0.1", false).failures, 1);
}

TEST(LoginGuard, ConcurrentFailuresAreAllCounted) {
  test::ManualClock clock;
  LoginGuard guard(clock);
  std::vector<std::thread> threads;
  // 100 failures come from four threads in all; attempts made after the lock are refused without
  // being counted.
  std::atomic<int> locked_now{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 25; ++j) {
        auto outcome = attempt(guard, "10.0.0.9", false);
        if (outcome.now_locked) ++locked_now;
      }
    });
  }
  for (auto& t : threads) t.join();
  // Exactly one attempt reached five and set the lockout; all others found it set.
  EXPECT_EQ(locked_now.load(), 1);
  // The count stops at 5 because locked attempts are not counted.
  EXPECT_EQ(guard.attempts("10.0.0.9"), 5);
}

TEST(LoginGuard, ConcurrentWrongAttemptsOfOneAddressTakeTurnsAndStopAtTheLockout) {
  test::ManualClock clock;
  LoginGuard guard(clock);
  std::mutex mutex;
  int inside = 0, most_inside = 0, asked = 0;
  std::vector<LoginGuard::Outcome> outcomes;
  // The latch releases all ten threads together so their attempts contend for the same address.
  std::latch start(10);
  std::vector<std::thread> threads;
  for (int i = 0; i < 10; ++i) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      bool succeeded = false;
      auto outcome = guard.attempt(
          "10.0.0.7",
          [&] {
            {
              std::lock_guard lock(mutex);
              ++asked;
              // `inside` counts callbacks running at once and `most_inside` keeps the peak, which
              // shows whether two checks overlapped.
              most_inside = std::max(most_inside, ++inside);
            }
            std::this_thread::yield();  // a slow hash leaves this window wide open
            std::lock_guard lock(mutex);
            --inside;
            return false;
          },
          succeeded);
      std::lock_guard lock(mutex);
      outcomes.push_back(outcome);
    });
  }
  for (auto& thread : threads) thread.join();

  // Only five checks run: the fifth failure sets the lock, and the remaining five threads are
  // refused before their check is called.
  EXPECT_EQ(asked, 5);
  EXPECT_EQ(most_inside, 1);  // one attempt of the address at a time
  int refused = 0, locked_now = 0;
  std::vector<int> counts;
  for (const auto& outcome : outcomes) {
    if (outcome.locked_seconds_left) ++refused;
    if (outcome.now_locked) ++locked_now;
    // Refused outcomes carry failures 0, so only the five checked attempts add a count; sorted,
    // these must be 1 to 5, one per turn.
    if (outcome.failures) counts.push_back(outcome.failures);
  }
  std::sort(counts.begin(), counts.end());
  EXPECT_EQ(counts, (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(locked_now, 1);
  EXPECT_EQ(refused, 5);
  EXPECT_EQ(guard.attempts("10.0.0.7"), 5);
}

TEST(LoginGuard, AttemptsOfDifferentAddressesAuthenticateAtTheSameTime) {
  test::ManualClock clock;
  LoginGuard guard(clock);
  std::mutex mutex;
  std::condition_variable changed;
  bool first_inside = false, second_inside = false;
  // Each callback waits, inside, for the other to be inside too. Should the
  // guard run them one after the other, the wait ends at the bound and the
  // attempt reports that it was alone.
  auto meet = [&](bool& mine, bool& other) {
    std::unique_lock lock(mutex);
    mine = true;
    changed.notify_all();
    // Returns true if the other callback got inside within 20 s, and false on timeout.
    return changed.wait_for(lock, std::chrono::seconds(20), [&] { return other; });
  };
  bool first_met = false, second_met = false;
  std::thread first([&] {
    bool succeeded = false;
    guard.attempt(
        "10.0.0.1", [&] { return first_met = meet(first_inside, second_inside); }, succeeded);
  });
  std::thread second([&] {
    bool succeeded = false;
    guard.attempt(
        "10.0.0.2", [&] { return second_met = meet(second_inside, first_inside); }, succeeded);
  });
  first.join();
  second.join();
  EXPECT_TRUE(first_met);
  EXPECT_TRUE(second_met);
}

TEST(LoginGuard, AThrowingAuthenticateCountsNothingAndFreesTheAddress) {
  test::ManualClock clock;
  LoginGuard guard(clock);
  attempt(guard, "10.0.0.3", false);
  bool succeeded = true;
  EXPECT_THROW(guard.attempt(
                   "10.0.0.3", []() -> bool { throw std::runtime_error("users.json unreadable"); },
                   succeeded),
               std::runtime_error);
  // The flag ends false even though it started true, so a throw never leaves a stale success
  // behind.
  EXPECT_FALSE(succeeded);
  // A throw counts as neither success nor failure, so the earlier single failure stays.
  EXPECT_EQ(guard.attempts("10.0.0.3"), 1);
  // The next attempt of the address gets its turn.
  EXPECT_EQ(attempt(guard, "10.0.0.3", false).failures, 2);
}

}  // namespace
}  // namespace quelmo
