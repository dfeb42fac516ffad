// The monitor against simulated switches on loopback. Addresses 127.0.5.x
// belong to this file, one set per test, so that tests may run in parallel.
// An address without a simulated switch is a switch that does not answer.
#include "poller/switch_monitor.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "common/log.h"
#include "support/sim_switch.h"
#include "support/test_app.h"

namespace quelmo {
namespace {

using namespace std::chrono_literals;
using test::SimSwitches;
using SteadyTime = std::chrono::steady_clock::time_point;

std::string small_switch(const std::string& name) {
  return "1.3.6.1.2.1.1.5.0|4|" + name + "\n1.3.6.1.2.1.1.3.0|67|6000\n" +
         "1.3.6.1.2.1.2.2.1.2.1|4|Gi1/0/1\n1.3.6.1.2.1.2.2.1.8.1|2|1\n";
}

// Every log line with the time it was written.
class LogLines : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::pair<SteadyTime, std::string>> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::vector<SteadyTime> times_of(const std::string& text) {
    std::vector<SteadyTime> times;
    for (const auto& [time, line] : lines()) {
      if (line == text) times.push_back(time);
    }
    return times;
  }
  int count(const std::string& text) { return static_cast<int>(times_of(text).size()); }
  int count_containing(const std::string& text) {
    int n = 0;
    for (const auto& line : lines()) n += line.second.find(text) != std::string::npos;
    return n;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.emplace_back(std::chrono::steady_clock::now(),
                        std::string(msg.payload.begin(), msg.payload.end()));
  }
  void flush_() override {}

 private:
  std::vector<std::pair<SteadyTime, std::string>> lines_;
};

class SwitchMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override { log::add_sink(log_); }
  void TearDown() override { log::remove_sink(log_); }

  // Waits up to 10 s for `done`; false when it never holds.
  template <typename Predicate>
  static bool eventually(Predicate done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  std::shared_ptr<LogLines> log_ = std::make_shared<LogLines>();
};

// Calls made to the alert callback, from any thread.
struct Calls {
  std::mutex mutex;
  std::vector<const SwitchData*> records;
  std::vector<std::string> ips;
  void add(const SwitchData& data) {
    std::lock_guard lock(mutex);
    records.push_back(&data);
    ips.push_back(data.ip);
  }
  std::size_t size() {
    std::lock_guard lock(mutex);
    return ips.size();
  }
};

TEST_F(SwitchMonitorTest, TableKeepsInsertionOrderAndTheFirstCommunity) {
  SwitchMonitor monitor(60, 0.2);
  monitor.add_switch("127.0.5.3", SwitchSnmp::v2c("secret-community"));
  monitor.add_switch("127.0.5.1");
  monitor.add_switch("127.0.5.2", SwitchSnmp::v2c("c2"));
  monitor.add_switch("127.0.5.3", SwitchSnmp::v2c("other"));  // already present: nothing changes
  std::vector<std::string> order;
  for (const auto& record : monitor.get_all()) order.push_back(record->ip);
  EXPECT_EQ(order, (std::vector<std::string>{"127.0.5.3", "127.0.5.1", "127.0.5.2"}));

  const auto first = monitor.get_switch("127.0.5.3");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->snmp.credentials.community, "secret-community");
  EXPECT_EQ(first->poll_status, "unknown");
  EXPECT_EQ(first->hostname, "Unknown");
  EXPECT_EQ(first->overall_status(), "ok");
  EXPECT_EQ(log_->count("Added switch 127.0.5.3"), 2);
  EXPECT_EQ(log_->count_containing("secret-community"), 0);

  // Whoever keeps state per switch (the alerts) hears of each address that
  // left the table, and only of those.
  std::vector<std::vector<std::string>> removed;
  monitor.set_removal_observer(
      [&](const std::vector<std::string>& ips) { removed.push_back(ips); });
  monitor.remove_switch("127.0.5.1");
  monitor.remove_switch("127.0.5.99");  // unknown: not an error
  EXPECT_EQ(monitor.get_switch("127.0.5.1"), nullptr);
  EXPECT_EQ(monitor.get_all().size(), 2u);
  monitor.replace_all({{"127.0.5.2", SwitchSnmp::v2c("c")}, {"127.0.5.4", SwitchSnmp::v2c("c")}});
  monitor.replace_all({{"127.0.5.2", SwitchSnmp::v2c("c")}, {"127.0.5.4", SwitchSnmp::v2c("c")}});
  EXPECT_EQ(removed, (std::vector<std::vector<std::string>>{{"127.0.5.1"}, {"127.0.5.3"}}));
}

TEST_F(SwitchMonitorTest, PollNowStoresNewRecordsAndPassesOnlyGoodOnesOn) {
  SimSwitches sims({{.address = "127.0.5.10", .records = small_switch("access-1")}});
  Calls calls;
  SwitchMonitor* monitor_ptr = nullptr;
  std::shared_ptr<const SwitchData> stored_during_callback;
  SwitchMonitor monitor(60, 0.2, [&](const SwitchData& data) {
    calls.add(data);
    stored_during_callback = monitor_ptr->get_switch(data.ip);
  });
  monitor_ptr = &monitor;
  monitor.add_switch("127.0.5.10");
  monitor.add_switch("127.0.5.11");  // nothing listens there
  const auto before = monitor.get_switch("127.0.5.10");

  monitor.poll_now();
  const auto good = monitor.get_switch("127.0.5.10");
  EXPECT_EQ(good->poll_status, "ok");
  EXPECT_EQ(good->hostname, "access-1");
  EXPECT_EQ(good->interfaces.size(), 1u);
  EXPECT_EQ(monitor.get_switch("127.0.5.11")->poll_status, "timeout");
  // The callback saw the stored record itself, once, and only for the good poll.
  ASSERT_EQ(calls.ips, std::vector<std::string>{"127.0.5.10"});
  EXPECT_EQ(calls.records[0], good.get());
  EXPECT_EQ(stored_during_callback, good);
  // A reader's old record is untouched.
  EXPECT_EQ(before->poll_status, "unknown");
  EXPECT_EQ(log_->count("Polling 127.0.5.10..."), 1);

  monitor.poll_now("127.0.5.99");  // not in the table
  EXPECT_EQ(calls.size(), 1u);
  EXPECT_EQ(log_->count("Polling 127.0.5.99..."), 0);

  // The switch stops answering: the timeout replaces the good record.
  sims.stop();
  monitor.poll_now("127.0.5.10");
  const auto lost = monitor.get_switch("127.0.5.10");
  EXPECT_EQ(lost->poll_status, "timeout");
  EXPECT_TRUE(lost->interfaces.empty());
  EXPECT_EQ(lost->overall_status(), "critical");
  EXPECT_EQ(calls.size(), 1u);
  EXPECT_EQ(good->hostname, "access-1");  // still readable by whoever kept it
}

TEST_F(SwitchMonitorTest, FailingCallbackIsLoggedAndTheCycleGoesOn) {
  SimSwitches sims({{.address = "127.0.5.20", .records = small_switch("a")},
                    {.address = "127.0.5.21", .records = small_switch("b")}});
  Calls calls;
  SwitchMonitor monitor(60, 0.5, [&](const SwitchData& data) {
    calls.add(data);
    if (data.ip == "127.0.5.20") throw std::runtime_error("mail server down");
  });
  monitor.add_switch("127.0.5.20");
  monitor.add_switch("127.0.5.21");
  monitor.poll_now();
  auto ips = calls.ips;
  std::sort(ips.begin(), ips.end());  // the two are polled side by side
  EXPECT_EQ(ips, (std::vector<std::string>{"127.0.5.20", "127.0.5.21"}));
  EXPECT_EQ(log_->count("Alert check failed for 127.0.5.20: mail server down"), 1);
  EXPECT_EQ(monitor.get_switch("127.0.5.20")->poll_status, "ok");
}

TEST_F(SwitchMonitorTest, SwitchRemovedDuringItsPollDoesNotComeBack) {
  Calls calls;
  SwitchMonitor monitor(60, 0.4, [&](const SwitchData& data) { calls.add(data); });
  // Silent switches: each poll takes two attempts of 0.4 s.
  monitor.add_switch("127.0.5.30");
  monitor.add_switch("127.0.5.31", SwitchSnmp::v2c("old-community"));
  std::thread poll([&] { monitor.poll_now(); });
  ASSERT_TRUE(eventually([&] { return log_->count("Polling 127.0.5.30...") == 1; }));
  monitor.remove_switch("127.0.5.30");
  ASSERT_TRUE(eventually([&] { return log_->count("Polling 127.0.5.31...") == 1; }));
  // Removed and added again with a new community while its poll runs: the
  // late result (made with the old community) must not overwrite the new entry.
  monitor.remove_switch("127.0.5.31");
  monitor.add_switch("127.0.5.31", SwitchSnmp::v2c("new-community"));
  poll.join();
  EXPECT_EQ(monitor.get_switch("127.0.5.30"), nullptr);
  const auto readded = monitor.get_switch("127.0.5.31");
  ASSERT_NE(readded, nullptr);
  EXPECT_EQ(readded->poll_status, "unknown");
  EXPECT_EQ(readded->snmp.credentials.community, "new-community");
  EXPECT_EQ(monitor.get_all().size(), 1u);
  EXPECT_EQ(calls.size(), 0u);
}

TEST_F(SwitchMonitorTest, ConcurrentPollsAndReadersShareTheTable) {
  SimSwitches sims({{.address = "127.0.5.40", .records = small_switch("core")},
                    {.address = "127.0.5.41", .records = small_switch("edge")}});
  Calls calls;
  SwitchMonitor monitor(60, 1, [&](const SwitchData& data) { calls.add(data); });
  monitor.add_switch("127.0.5.40");
  monitor.add_switch("127.0.5.41");
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      for (const auto& record : monitor.get_all()) {
        // A record never changes once handed out.
        const std::string status = record->poll_status;
        EXPECT_TRUE(status == "unknown" || status == "ok") << status;
      }
    }
  });
  std::vector<std::thread> pollers;
  for (int i = 0; i < 3; ++i) pollers.emplace_back([&] { monitor.poll_now("127.0.5.40"); });
  pollers.emplace_back([&] { monitor.poll_now(); });
  for (auto& t : pollers) t.join();
  done = true;
  reader.join();
  // Every poll that ran was passed on; calls that found a poll of the same
  // switch under way joined it instead of polling again.
  const int polls = log_->count("Polling 127.0.5.40...") + log_->count("Polling 127.0.5.41...");
  EXPECT_EQ(calls.size(), static_cast<std::size_t>(polls));
  EXPECT_GE(polls, 2);
  EXPECT_LE(polls, 5);
  EXPECT_EQ(monitor.get_switch("127.0.5.40")->hostname, "core");
  EXPECT_EQ(monitor.get_switch("127.0.5.41")->hostname, "edge");
}

// A silent switch first in the table holds up only its own worker: every
// answering switch is stored and passed on while its poll is still under
// way (observed through the order of events, not through timing).
TEST_F(SwitchMonitorTest, ASilentSwitchDelaysNoOther) {
  SimSwitches sims({{.address = "127.0.5.61", .records = small_switch("a")},
                    {.address = "127.0.5.62", .records = small_switch("b")},
                    {.address = "127.0.5.63", .records = small_switch("c")}});
  std::mutex mutex;
  std::vector<std::string> events;
  SwitchMonitor* watched = nullptr;
  SwitchMonitor monitor(60, 1, [&](const SwitchData& data) {
    std::lock_guard lock(mutex);
    events.push_back(data.ip +
                     (watched->is_polling("127.0.5.60") ? " while silent one polls" : ""));
  });
  watched = &monitor;
  monitor.add_switch("127.0.5.60");  // nothing answers here: two 1-s attempts
  for (const char* ip : {"127.0.5.61", "127.0.5.62", "127.0.5.63"}) monitor.add_switch(ip);
  monitor.poll_now();
  EXPECT_EQ(monitor.get_switch("127.0.5.60")->poll_status, "timeout");
  std::sort(events.begin(), events.end());
  EXPECT_EQ(events, (std::vector<std::string>{"127.0.5.61 while silent one polls",
                                              "127.0.5.62 while silent one polls",
                                              "127.0.5.63 while silent one polls"}));
}

TEST_F(SwitchMonitorTest, PollsOfASwitchAlreadyBeingPolledJoinIt) {
  // Nothing answers at this address: one poll takes two 0.5 s attempts.
  SwitchMonitor monitor(60, 0.5);
  monitor.add_switch("127.0.5.45");
  std::atomic<int> waiting{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 5; ++i) {
    callers.emplace_back([&] {
      ++waiting;
      while (waiting < 5) std::this_thread::yield();
      monitor.poll_now("127.0.5.45");
      // Whoever returns sees the finished poll's result.
      EXPECT_EQ(monitor.get_switch("127.0.5.45")->poll_status, "timeout");
      EXPECT_FALSE(monitor.is_polling("127.0.5.45"));
    });
  }
  EXPECT_TRUE(eventually([&] { return monitor.is_polling("127.0.5.45"); }));
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(log_->count("Polling 127.0.5.45..."), 1);

  // A removed switch releases the calls waiting on its poll.
  std::thread first([&] { monitor.poll_now("127.0.5.45"); });
  EXPECT_TRUE(eventually([&] { return monitor.is_polling("127.0.5.45"); }));
  monitor.remove_switch("127.0.5.45");
  monitor.poll_now("127.0.5.45");  // nothing to poll any more
  first.join();
  EXPECT_EQ(monitor.get_switch("127.0.5.45"), nullptr);
}

TEST_F(SwitchMonitorTest, PollThreadPausesBetweenCyclesAndStopsPromptly) {
  SimSwitches sims({{.address = "127.0.5.50", .records = small_switch("loop")}});
  SwitchMonitor monitor(0.4, 0.3);
  monitor.add_switch("127.0.5.50");
  monitor.add_switch("127.0.5.51");  // silent: about 0.6 s per poll
  monitor.start_polling();
  monitor.start_polling();  // already running: no second thread
  ASSERT_TRUE(eventually([&] { return log_->count("Polling 127.0.5.50...") >= 3; }));
  monitor.stop_polling();
  const auto stopped = std::chrono::steady_clock::now();
  EXPECT_FALSE(monitor.polling());
  EXPECT_EQ(log_->count("Background polling started (interval=0.4s)"), 1);

  // Each cycle starts a full pause after the previous one ended (the silent
  // switch's poll), not a period after it started.
  const auto fast = log_->times_of("Polling 127.0.5.50...");
  const auto slow = log_->times_of("Polling 127.0.5.51...");
  ASSERT_GE(slow.size(), 2u);
  for (std::size_t i = 0; i + 1 < fast.size() && i < slow.size(); ++i) {
    const std::chrono::duration<double> gap = fast[i + 1] - slow[i];
    EXPECT_GE(gap.count(), 0.6 + 0.4 - 0.05) << "cycle " << i;
  }
  // No cycle begins after stop_polling (one already under way may finish).
  std::this_thread::sleep_for(1500ms);
  for (const auto& time : log_->times_of("Polling 127.0.5.50...")) EXPECT_LT(time, stopped);
}

TEST_F(SwitchMonitorTest, EmptyLoopKeepsLookingAndNewIntervalAppliesAtTheNextSleep) {
  SimSwitches sims({{.address = "127.0.5.60", .records = small_switch("late")}});
  SwitchMonitor monitor(0.1, 0.5);
  monitor.start_polling();
  std::this_thread::sleep_for(300ms);
  monitor.add_switch("127.0.5.60");
  ASSERT_TRUE(eventually([&] { return monitor.get_switch("127.0.5.60")->poll_status == "ok"; }));

  monitor.set_poll_interval(30);
  EXPECT_EQ(log_->count("Poll interval updated to 30s"), 1);
  // A sleep under way keeps its 0.1 s, so at most one more cycle begins;
  // the sleep after it lasts 30 s.
  const int at_change = log_->count("Polling 127.0.5.60...");
  std::this_thread::sleep_for(700ms);
  const int settled = log_->count("Polling 127.0.5.60...");
  EXPECT_LE(settled, at_change + 1);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(log_->count("Polling 127.0.5.60..."), settled);
  const auto before_stop = std::chrono::steady_clock::now();
  monitor.stop_polling();
  monitor.start_polling();  // waits for the stopped thread, then starts anew
  EXPECT_LT(std::chrono::steady_clock::now() - before_stop, 5s);  // the 30 s sleep was cut short
  monitor.stop_polling();
}

// Model and serial numbers are read at the first poll and then once a day:
// a chassis swapped an hour ago shows at the next daily read.
TEST_F(SwitchMonitorTest, ReadsTheEntityTableOnceADay) {
  auto chassis = [](const std::string& model) {
    return small_switch("core") + "1.3.6.1.2.1.47.1.1.1.1.5.1|2|3\n1.3.6.1.2.1.47.1.1.1.1.13.1|4|" +
           model + "\n";
  };
  SimSwitches sims({{.address = "127.0.5.70", .records = chassis("WS-C3850-24T")}});
  test::ManualClock clock;
  SwitchMonitor monitor(60, 1, nullptr, clock);
  monitor.add_switch("127.0.5.70");
  monitor.poll_now("127.0.5.70");
  EXPECT_EQ(monitor.get_switch("127.0.5.70")->hardware.model, "WS-C3850-24T");

  sims.set_records(0, chassis("C9300-24T"));
  sims.restart();
  clock.advance(23h);
  monitor.poll_now("127.0.5.70");
  const auto kept = monitor.get_switch("127.0.5.70");
  ASSERT_EQ(kept->poll_status, "ok");
  EXPECT_EQ(kept->hardware.model, "WS-C3850-24T");

  clock.advance(2h);
  monitor.poll_now("127.0.5.70");
  EXPECT_EQ(monitor.get_switch("127.0.5.70")->hardware.model, "C9300-24T");
}

}  // namespace
}  // namespace quelmo
