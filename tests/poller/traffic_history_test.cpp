// Traffic rates from octet counters, the short-term history's ring buffers,
// and both through the monitor against a simulated switch whose counters
// run.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <thread>

#include "poller/poll_history.h"
#include "poller/switch_monitor.h"
#include "poller/traffic_rates.h"
#include "sim_switch.h"
#include "test_app.h"

namespace quelmo {
namespace {

using namespace std::chrono_literals;
// The largest value a 32-bit counter can hold.
constexpr std::uint64_t MAX32 = 0xFFFFFFFFull;

// A max_octets of 0 sets no bound; otherwise a wrapped delta larger than it is read as a reset.
TEST(CounterDelta, CountsWrapsAndRefusesResets) {
  struct Case {
    const char* what;
    std::uint64_t before, after;
    int bits;
    double max_octets;
    std::optional<std::uint64_t> expected;
  } cases[] = {
      {"counting", 1000, 5000, 64, 0, 4000},
      {"unchanged", 7, 7, 32, 0, 0},
      {"32-bit wrap", MAX32 - 99, 400, 32, 0, 500},
      {"32-bit wrap within the line rate", MAX32 - 99, 400, 32, 1000, 500},
      {"32-bit 'wrap' beyond the line rate is a reset", MAX32 - 99, 400, 32, 499, std::nullopt},
      {"64-bit counter going back is a reset", 1ull << 40, 5, 64, 0, std::nullopt},
      {"a 32-bit counter above 32 bits is no wrap", 1ull << 33, 5, 32, 0, std::nullopt},
  };
  // Example: from MAX32 - 99 to 400 the wrap gives 99 + 1 + 400 = 500, so a bound of 1000 accepts
  // it and one of 499 refuses it.
  for (const auto& c : cases)
    EXPECT_EQ(counter_delta(c.before, c.after, c.bits, c.max_octets), c.expected) << c.what;
}

// Two polls of one interface, 10 s apart, 1 Gbit/s.
struct TwoPolls {
  // Both snapshots share every field except the uptime, read time and counters, so each case
  // changes only what it tests.
  SwitchData previous, current;
  TwoPolls(std::uint64_t in_before, std::uint64_t in_after, int bits = 64) {
    const TimePoint t0 = std::chrono::system_clock::now();
    for (SwitchData* sw : {&previous, &current}) {
      sw->ip = "127.0.160.1";
      sw->poll_status = "ok";
      // 1,000 ticks at a hundredth of a second each are the same 10 s as the clock gap, so no
      // restart is seen.
      sw->uptime_ticks = sw == &previous ? 100000 : 101000;
      sw->counters_read_at = sw == &previous ? t0 : t0 + 10s;
      InterfaceInfo info;
      info.index = 1;
      info.speed_mbps = 1000;
      info.counter_bits = bits;
      info.in_octets = sw == &previous ? in_before : in_after;
      info.out_octets = sw == &previous ? 0 : 12500000;  // 10 Mbit/s
      sw->interfaces.push_back(info);
    }
  }
  // compute_traffic_rates fills in the rates on `current`, using `previous` as the earlier poll.
  const InterfaceInfo& result() {
    compute_traffic_rates(previous, current);
    return current.interfaces.front();
  }
};

TEST(TrafficRates, BitsPerSecondAndUtilisation) {
  // 1e9 octets × 8 / 10 s = 800 Mbit/s, which is 80% of 1000 Mbit/s; the output side, 12,500,000
  // octets × 8 / 10 s, is 10 Mbit/s.
  TwoPolls polls(1000, 1000 + 1000000000);  // 800 Mbit/s in
  const auto& info = polls.result();
  EXPECT_EQ(info.in_bps, 800e6);
  EXPECT_EQ(info.out_bps, 10e6);
  EXPECT_EQ(info.util_pct, 80.0);
}

TEST(TrafficRates, ThirtyTwoBitWrapCounts) {
  // (MAX32 - before) + 1 + after = 1,249,999 + 1 + 11,250,000 = 12,500,000 octets, so 12,500,000 ×
  // 8 / 10 s = 10 Mbit/s.
  TwoPolls polls(MAX32 - 1249999, 11250000, 32);  // 12,500,000 octets across the wrap
  EXPECT_EQ(polls.result().in_bps, 10e6);
}

TEST(TrafficRates, NoRatesWhereTheIntervalSaysNothing) {
  struct Case {
    const char* what;
    void (*change)(TwoPolls&);
  } cases[] = {
      {"switch restarted (uptime back)", [](TwoPolls& p) { p.current.uptime_ticks = 500; }},
      {"64-bit counter went back", [](TwoPolls& p) { p.current.interfaces[0].in_octets = 5; }},
      {"counter width changed", [](TwoPolls& p) { p.current.interfaces[0].counter_bits = 32; }},
      {"no counters", [](TwoPolls& p) { p.current.interfaces[0].counter_bits = 0; }},
      {"time did not move",
       [](TwoPolls& p) { p.current.counters_read_at = p.previous.counters_read_at; }},
      {"previous poll failed", [](TwoPolls& p) { p.previous.poll_status = "timeout"; }},
      {"new interface", [](TwoPolls& p) { p.current.interfaces[0].index = 2; }},
  };
  for (const auto& c : cases) {
    // Each case starts from a valid pair with a 1,000-octet delta, so a missing rate comes only
    // from the change made.
    TwoPolls polls(1000, 2000);
    c.change(polls);
    const auto& info = polls.result();
    EXPECT_FALSE(info.in_bps.has_value()) << c.what;
    EXPECT_FALSE(info.out_bps.has_value()) << c.what;
    EXPECT_FALSE(info.util_pct.has_value()) << c.what;
  }
}

TEST(TrafficRates, UptimeWrapIsNoRestartAndUnknownSpeedHasNoUtilisation) {
  TwoPolls polls(0, 1250000);
  // From 4294967000 up to 4294967295 is 295 ticks, plus 1 for the wrap and 704 after it, giving
  // 1,000 ticks, the same 10 s as the clock gap.
  polls.previous.uptime_ticks = 4294967000;  // sysUpTime wraps after 497 days
  polls.current.uptime_ticks = 704;
  polls.current.interfaces[0].speed_mbps = 0;
  const auto& info = polls.result();
  // 1,250,000 octets × 8 / 10 s = 1 Mbit/s; with speed 0 no percentage can be formed.
  EXPECT_EQ(info.in_bps, 1e6);
  EXPECT_FALSE(info.util_pct.has_value());
}

TEST(RingBuffer, KeepsTheLastValuesOldestFirst) {
  // With capacity 4, pushing 1 to 10 keeps 7, 8, 9, 10, and index 0 is always the oldest kept
  // value.
  RingBuffer<int> ring(4);
  for (int i = 1; i <= 3; ++i) ring.push(i);
  EXPECT_EQ(ring.size(), 3u);
  EXPECT_EQ(ring[0], 1);
  for (int i = 4; i <= 10; ++i) ring.push(i);
  ASSERT_EQ(ring.size(), 4u);
  EXPECT_EQ(ring[0], 7);
  EXPECT_EQ(ring[3], 10);
}

TEST(PollHistory, RatesSurviveTheirSixteenBitForm) {
  EXPECT_EQ(decode_rate(encode_rate(std::nullopt)), std::nullopt);
  EXPECT_EQ(decode_rate(encode_rate(0.0)), 0.0);
  for (const double rate : {0.13, 1.0, 999.0, 1e6, 8.4e8, 1e11, 4e12}) {
    const double back = *decode_rate(encode_rate(rate));
    // The tolerance is 0.04% of each rate, from 0.13 up to 4e12.
    EXPECT_NEAR(back, rate, rate * 0.0004) << rate;
  }
}

// One successful poll of a single interface with index 3, whose input rate and CPU value a test
// sets.
SwitchData polled(double cpu, double in_bps) {
  SwitchData sw;
  sw.ip = "127.0.160.1";
  sw.poll_status = "ok";
  sw.cpu_5min = static_cast<std::int64_t>(cpu);
  sw.mem_pct = 42.5;
  sw.poll_ms = 120;
  InterfaceInfo info;
  info.index = 3;
  info.description = "Gi1/0/3";
  info.in_bps = in_bps;
  info.out_bps = 0.0;
  sw.interfaces.push_back(info);
  return sw;
}

TEST(PollHistory, BuffersAreBoundedAndOldPointsLeave) {
  test::ManualClock clock;
  PollHistory history(clock);
  // A day and a half of polls a minute apart.
  for (int minute = 0; minute < 36 * 60; ++minute) {
    history.record(polled(minute % 100, 1000.0 * minute));
    clock.advance(60s);
  }
  const auto all = *history.to_json("127.0.160.1", std::nullopt);
  EXPECT_EQ(all["switch"]["time"].size(), SWITCH_HISTORY_POINTS);
  EXPECT_EQ(all["switch"]["cpu_5min"].size(), SWITCH_HISTORY_POINTS);
  ASSERT_EQ(all["traffic"]["time"].size(), TRAFFIC_HISTORY_POINTS);
  const auto& port = all["traffic"]["interfaces"][0];
  EXPECT_EQ(port["description"], "Gi1/0/3");
  ASSERT_EQ(port["in_bps"].size(), TRAFFIC_HISTORY_POINTS);
  // The newest point is the last poll's.
  EXPECT_NEAR(port["in_bps"].back().get<double>(), 1000.0 * (36 * 60 - 1), 1000.0);
  EXPECT_EQ(all["switch"]["mem_pct"].back(), 42.5);

  // Quiet for 7 hours: the traffic span (6 h) is empty, the day is not.
  clock.advance(7h);
  // Seven hours past the last point, the traffic lists come back empty while the longer switch
  // history keeps its points.
  const auto later = *history.to_json("127.0.160.1", 3);
  EXPECT_TRUE(later["traffic"]["time"].empty());
  EXPECT_TRUE(later["traffic"]["interfaces"][0]["in_bps"].empty());
  EXPECT_FALSE(later["switch"]["time"].empty());
  // An unknown interface gives no JSON at all, whereas an unknown address (below) gives empty
  // lists.
  EXPECT_FALSE(history.to_json("127.0.160.1", 99).has_value()) << "unknown interface";
}

TEST(PollHistory, FailedPollsAreGapsAndTheTrendIsTheLastPolls) {
  test::ManualClock clock;
  PollHistory history(clock);
  for (int i = 0; i < 60; ++i) {
    // Poll i reports CPU i, so a trend value shows which poll it came from.
    SwitchData sw = polled(i, 5.0);
    if (i == 59) {
      sw = SwitchData{};
      sw.ip = "127.0.160.1";
      sw.poll_status = "timeout";
      sw.poll_ms = 10000;
    }
    history.record(sw);
    clock.advance(60s);
  }
  const auto trend = history.cpu_trend("127.0.160.1");
  ASSERT_EQ(trend.size(), CPU_TREND_POINTS);
  // The trend holds the last CPU_TREND_POINTS polls, so its first value is 60 minus that count,
  // and the failed last poll appears as NaN.
  EXPECT_EQ(trend.front(), 60 - static_cast<int>(CPU_TREND_POINTS));
  EXPECT_TRUE(std::isnan(trend.back()));
  const auto json = *history.to_json("127.0.160.1", std::nullopt);
  EXPECT_TRUE(json["switch"]["cpu_5min"].back().is_null());
  // A failed poll still records how long it took, while its measurements are null.
  EXPECT_EQ(json["switch"]["poll_ms"].back(), 10000);
  EXPECT_TRUE(json["traffic"]["interfaces"][0]["in_bps"].back().is_null());
  // An address without history answers empty lists.
  const auto none = *history.to_json("127.0.160.9", std::nullopt);
  EXPECT_TRUE(none["switch"]["time"].empty());
  EXPECT_TRUE(history.cpu_trend("127.0.160.9").empty());
}

// One port with running 64-bit counters (1 Mbit/s in, 2 Mbit/s out) on a
// 10 Mbit/s port, and one with 32-bit counters only.
const std::string RUNNING_COUNTERS =
    "1.3.6.1.2.1.1.3.0|67|8640000\n"
    "1.3.6.1.2.1.1.5.0|4|counting-sw\n"
    "1.3.6.1.2.1.2.1.0|2|2\n"
    "1.3.6.1.2.1.2.2.1.2.1|4|Fa0/1\n"
    "1.3.6.1.2.1.2.2.1.2.2|4|Fa0/2\n"
    "1.3.6.1.2.1.2.2.1.5.1|66|10000000\n"
    "1.3.6.1.2.1.2.2.1.5.2|66|10000000\n"
    "1.3.6.1.2.1.2.2.1.7.1|2|1\n"
    "1.3.6.1.2.1.2.2.1.7.2|2|1\n"
    "1.3.6.1.2.1.2.2.1.8.1|2|1\n"
    "1.3.6.1.2.1.2.2.1.8.2|2|1\n"
    "1.3.6.1.2.1.2.2.1.10.1|65|5\n"
    "1.3.6.1.2.1.2.2.1.10.2|65:numeric|rate=250000,initial=1000\n"
    "1.3.6.1.2.1.2.2.1.16.1|65|5\n"
    "1.3.6.1.2.1.2.2.1.16.2|65:numeric|rate=125000,initial=9\n"
    "1.3.6.1.2.1.31.1.1.1.6.1|70:numeric|rate=125000,initial=1000000\n"
    "1.3.6.1.2.1.31.1.1.1.10.1|70:numeric|rate=250000,initial=77\n";

TEST(TrafficThroughTheMonitor, RatesAfterTheSecondPollAndAHistoryPoint) {
  test::SimSwitches sims({{.address = "127.0.160.2", .records = RUNNING_COUNTERS}});
  // A monitor of its own, with no App around it, so its polls can be started directly.
  SwitchMonitor monitor(60, 1);
  monitor.add_switch("127.0.160.2");
  monitor.poll_now("127.0.160.2");
  auto first = monitor.get_switch("127.0.160.2");
  ASSERT_EQ(first->poll_status, "ok");
  ASSERT_EQ(first->interfaces.size(), 2u);
  EXPECT_EQ(first->interfaces[0].counter_bits, 64);
  EXPECT_EQ(first->interfaces[1].counter_bits, 32);
  // The first poll has no earlier counters, so it gives no rate.
  EXPECT_FALSE(first->interfaces[0].in_bps.has_value()) << "one poll gives no rate";
  ASSERT_TRUE(first->poll_ms.has_value());

  // The wait lets the simulated counters advance between the two polls.
  std::this_thread::sleep_for(2s);
  monitor.poll_now("127.0.160.2");
  auto second = monitor.get_switch("127.0.160.2");
  const auto& hc = second->interfaces[0];
  const auto& low = second->interfaces[1];
  ASSERT_TRUE(hc.in_bps && hc.out_bps && hc.util_pct);
  // The agent counts by its own clock: allow for the time a poll takes.
  EXPECT_NEAR(*hc.in_bps, 1e6, 1e5);
  EXPECT_NEAR(*hc.out_bps, 2e6, 2e5);
  // 20% matches the busier direction: 2 of 10 Mbit/s out.
  EXPECT_NEAR(*hc.util_pct, 20, 2);
  ASSERT_TRUE(low.in_bps && low.out_bps);
  // The second port's rates come from its 32-bit counters alone.
  EXPECT_NEAR(*low.in_bps, 2e6, 2e5);
  EXPECT_NEAR(*low.out_bps, 1e6, 1e5);
  EXPECT_EQ(second->cpu_trend.size(), 2u);

  const auto history = *monitor.history().to_json("127.0.160.2", 1);
  ASSERT_EQ(history["traffic"]["time"].size(), 2u);
  // Two polls give two history points; the first has a null rate because that poll had none.
  EXPECT_TRUE(history["traffic"]["interfaces"][0]["in_bps"][0].is_null());
  EXPECT_NEAR(history["traffic"]["interfaces"][0]["in_bps"][1].get<double>(), *hc.in_bps,
              *hc.in_bps * 0.001);
  // Removing the switch also drops its history.
  monitor.remove_switch("127.0.160.2");
  EXPECT_TRUE(
      monitor.history().to_json("127.0.160.2", std::nullopt)->at("switch").at("time").empty());
}

}  // namespace
}  // namespace quelmo
