// Replay protection of v3 notifications: the window of each sending
// engine's clock, stepped by hand. (Digests and ciphers are checked against
// snmptrap in trap_receiver_test.cpp.)
#include "receivers/trap_usm.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quelmo {
namespace {

using namespace std::chrono_literals;

TEST(UsmTimeliness, RefusesEarlierBootsAndStaleTimes) {
  const UsmTimeliness::Time start{};
  struct Step {
    std::string engine;
    std::int64_t boots, time;
    std::chrono::seconds at;  // since start
    bool accepted;
  };
  // Each step runs after those before it, on one UsmTimeliness.
  const std::vector<Step> steps = {
      {"A", 5, 1000, 0s, true},     // first message of engine A sets its clock
      {"A", 5, 1000, 0s, true},     // the same again, at once: within the window
      {"A", 5, 860, 10s, true},     // 150 s behind the 1010 expected: still in
      {"A", 5, 859, 10s, false},    // 151 s behind
      {"A", 4, 99999, 20s, false},  // an earlier boot
      {"B", 1, 0, 20s, true},       // another engine has a clock of its own
      {"A", 5, 1000, 400s, false},  // an old message replayed later
      {"A", 6, 3, 400s, true},      // a restart moves the clock to the new boot
      {"A", 5, 2000, 401s, false},  // so the old boot is refused from then on
      {"A", 6, 100, 500s, true},   {"A", UsmTimeliness::MAX_BOOTS, 0, 500s, false},
  };
  UsmTimeliness timeliness;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    EXPECT_EQ(timeliness.accept(step.engine, step.boots, step.time, start + step.at), step.accepted)
        << "step " << i;
  }
}

}  // namespace
}  // namespace quelmo
