#include "core/login_guard.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "test_app.h"

namespace quelmo {
namespace {

LoginGuard::Outcome attempt(LoginGuard& guard, const std::string& ip, bool good,
                            bool* asked = nullptr) {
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
  EXPECT_TRUE(attempt(guard, "10.0.0.1", false).now_locked);

  // Locked: even good credentials are not looked at.
  clock.advance(std::chrono::milliseconds(299'500));
  bool asked = false;
  auto locked = attempt(guard, "10.0.0.1", true, &asked);
  EXPECT_FALSE(asked);
  ASSERT_TRUE(locked.locked_seconds_left);
  EXPECT_EQ(*locked.locked_seconds_left, 0);

  // Another address is not affected.
  EXPECT_EQ(attempt(guard, "10.0.0.2", false).failures, 1);

  clock.advance(std::chrono::seconds(1));
  auto after = attempt(guard, "10.0.0.1", false);
  EXPECT_FALSE(after.locked_seconds_left);
  EXPECT_EQ(after.failures, 1);
}

TEST(LoginGuard, SuccessResetsTheCountButTimeAloneDoesNot) {
  test::ManualClock clock;
  LoginGuard guard(clock);
  for (int i = 0; i < 3; ++i) attempt(guard, "10.0.0.1", false);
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
  EXPECT_EQ(guard.attempts("10.0.0.9"), 5);
}

}  // namespace
}  // namespace quelmo
