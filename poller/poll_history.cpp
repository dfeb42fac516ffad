/*
 * Keeps each switch's recent polls in fixed-size ring buffers and returns them as JSON. `record`
 * stamps every finished poll with the clock's time and passes it to that switch's SwitchHistory.
 * SwitchHistory appends one switch point and one traffic point, and keeps every interface's rate
 * buffers in step with the shared traffic timestamps. The readers (`to_json`, `cpu_trend`) take
 * the same mutex and turn stored "unknown" codes back into null or NaN, while `forget` and
 * `keep_only` drop whole switches.
 */
#include "poller/poll_history.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace quelmo {
namespace {

// Markers for "not measured". Each lies outside what the encoders produce: rates clamp to 65534,
// CPU to 254, and memory tenths reach at most 1000.
constexpr std::uint16_t UNKNOWN_RATE = 0xFFFF;
constexpr double RATE_STEPS_PER_DOUBLING = 1024;
constexpr double RATE_SCALE_OFFSET = 16;  // code 1 is about 2^-16 bit/s
constexpr std::uint8_t UNKNOWN_CPU = 0xFF;
constexpr std::uint16_t UNKNOWN_MEM = 0xFFFF;
constexpr std::uint32_t UNKNOWN_POLL_MS = 0xFFFFFFFF;

std::uint32_t unix_seconds(TimePoint t) {
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

// Null for the unknown code, a whole number from 10 bit/s up, else two decimals; e.g. a decoded
// 3.14159 gives 3.14 and 1234.56 gives 1235.
nlohmann::json rate_json(std::uint16_t code) {
  const auto rate = decode_rate(code);
  if (!rate) return nullptr;
  // Whole bits per second: the stored value is only that exact anyway.
  return *rate >= 10 ? std::round(*rate) : std::round(*rate * 100) / 100;
}

}  // namespace

// Missing and NaN map to the unknown code, zero and negatives to 0. Otherwise the code is
// round((log2(r) + 16) * 1024): 1 bit/s gives 16384, and 1e9 bit/s gives round(45.8974 * 1024) =
// 46999. The clamp keeps every code between 1 and 65534, so neither special code is produced.
std::uint16_t encode_rate(std::optional<double> bits_per_second) {
  if (!bits_per_second || std::isnan(*bits_per_second)) return UNKNOWN_RATE;
  if (*bits_per_second <= 0) return 0;
  const double code =
      std::round((std::log2(*bits_per_second) + RATE_SCALE_OFFSET) * RATE_STEPS_PER_DOUBLING);
  return static_cast<std::uint16_t>(std::clamp(code, 1.0, double{UNKNOWN_RATE - 1}));
}

// Inverse of encode_rate: 46999 decodes to 2^(45.8976 - 16), about 1.00014e9, so rounding costs at
// most half a step, a factor of 2^(1/2048).
std::optional<double> decode_rate(std::uint16_t code) {
  if (code == UNKNOWN_RATE) return std::nullopt;
  if (code == 0) return 0.0;
  return std::exp2(code / RATE_STEPS_PER_DOUBLING - RATE_SCALE_OFFSET);
}

// `points` and `traffic_times` grow by one per recorded poll, and each interface's `in`/`out` hold
// one code per traffic time, so index i of every rate buffer belongs to traffic_times[i].
struct PollHistory::SwitchHistory {
  struct SwitchPoint {
    std::uint32_t time;
    std::uint32_t poll_ms;
    std::uint16_t mem_tenths;
    std::uint8_t cpu;
  };
  struct InterfaceRates {
    std::int64_t index;
    std::string description;
    RingBuffer<std::uint16_t> in{TRAFFIC_HISTORY_POINTS};
    RingBuffer<std::uint16_t> out{TRAFFIC_HISTORY_POINTS};
    std::size_t polls_missing = 0;  // traffic points since it was last seen
  };

  RingBuffer<SwitchPoint> points{SWITCH_HISTORY_POINTS};
  RingBuffer<std::uint32_t> traffic_times{TRAFFIC_HISTORY_POINTS};
  std::vector<InterfaceRates> interfaces;  // ascending index

  // Only a poll with status "ok" supplies CPU, memory and interface rates; a failed one keeps its
  // duration when known and adds a traffic point of unknowns. Memory is stored in tenths of a
  // percent, e.g. 45.67 % becomes 457.
  void add(const SwitchData& record, std::uint32_t now) {
    const bool good = record.poll_status == "ok";
    SwitchPoint point{now, UNKNOWN_POLL_MS, UNKNOWN_MEM, UNKNOWN_CPU};
    if (record.poll_ms) point.poll_ms = static_cast<std::uint32_t>(std::lround(*record.poll_ms));
    if (good) {
      point.cpu = static_cast<std::uint8_t>(std::clamp<std::int64_t>(record.cpu_5min, 0, 254));
      point.mem_tenths =
          static_cast<std::uint16_t>(std::lround(std::clamp(record.mem_pct, 0.0, 100.0) * 10));
    }
    points.push(point);
    add_traffic(good ? &record : nullptr, now);
  }

  // `before` is the count of traffic points before this push, so an interface first seen now is
  // padded with that many unknowns and lines up with traffic_times; the ring caps the padding at
  // its capacity. `seen` runs parallel to `interfaces` and gets an entry inserted at the same
  // position for every added interface.
  void add_traffic(const SwitchData* record, std::uint32_t now) {
    const std::size_t before = traffic_times.size();
    traffic_times.push(now);
    std::vector<bool> seen(interfaces.size(), false);
    if (record) {
      for (const InterfaceInfo& info : record->interfaces) {
        auto at =
            std::lower_bound(interfaces.begin(), interfaces.end(), info.index,
                             [](const InterfaceRates& r, std::int64_t i) { return r.index < i; });
        if (at == interfaces.end() || at->index != info.index) {
          // New interface: unknown for the points it missed.
          const auto position = at - interfaces.begin();
          at = interfaces.insert(at, InterfaceRates{info.index, info.description});
          seen.insert(seen.begin() + position, false);
          for (std::size_t i = 0; i < before; ++i) {
            at->in.push(UNKNOWN_RATE);
            at->out.push(UNKNOWN_RATE);
          }
        }
        const auto position = static_cast<std::size_t>(at - interfaces.begin());
        if (seen[position]) continue;  // a repeated index counts once
        seen[position] = true;
        at->description = info.description;
        at->in.push(encode_rate(info.in_bps));
        at->out.push(encode_rate(info.out_bps));
        at->polls_missing = 0;
      }
    }
    // Interfaces absent from this poll (all of them on a failed poll) get an unknown point, so
    // their buffers keep the length of traffic_times.
    for (std::size_t i = 0; i < interfaces.size(); ++i) {
      if (seen[i]) continue;
      interfaces[i].in.push(UNKNOWN_RATE);
      interfaces[i].out.push(UNKNOWN_RATE);
      ++interfaces[i].polls_missing;
    }
    // Gone for the whole span (record == null: a failed poll, nothing gone).
    if (record) {
      // A count of missed polls at the buffer capacity means none of its remaining points is
      // known.
      std::erase_if(interfaces, [](const InterfaceRates& r) {
        return r.polls_missing >= TRAFFIC_HISTORY_POINTS;
      });
    }
  }
};

PollHistory::PollHistory(const Clock& clock) : clock_(clock) {}
PollHistory::~PollHistory() = default;

// The time is read before the lock is taken; a switch's history is created with its first record.
void PollHistory::record(const SwitchData& record) {
  const std::uint32_t now = unix_seconds(clock_.now());
  std::lock_guard lock(mutex_);
  auto& history = switches_[record.ip];
  if (!history) history = std::make_unique<SwitchHistory>();
  history->add(record, now);
}

// The newest min(size, 48) points: a switch with 10 points yields 10 values, and an address
// without history yields an empty vector.
std::vector<float> PollHistory::cpu_trend(const std::string& ip) const {
  std::lock_guard lock(mutex_);
  const auto found = switches_.find(ip);
  if (found == switches_.end()) return {};
  const auto& points = found->second->points;
  const std::size_t count = std::min(points.size(), CPU_TREND_POINTS);
  std::vector<float> trend;
  trend.reserve(count);
  for (std::size_t i = points.size() - count; i < points.size(); ++i) {
    trend.push_back(points[i].cpu == UNKNOWN_CPU ? std::numeric_limits<float>::quiet_NaN()
                                                 : static_cast<float>(points[i].cpu));
  }
  return trend;
}

void PollHistory::forget(const std::string& ip) {
  std::lock_guard lock(mutex_);
  switches_.erase(ip);
}

void PollHistory::keep_only(const std::vector<std::string>& keep) {
  std::lock_guard lock(mutex_);
  std::erase_if(switches_, [&](const auto& entry) {
    return std::find(keep.begin(), keep.end(), entry.first) == keep.end();
  });
}

// Switch points are filtered one by one against the 24-hour cutoff. Traffic starts at the first
// index within 6 hours, and that same index applies to every interface's buffers because they are
// aligned with traffic_times. An address without history reads the static empty one, giving empty
// lists.
std::optional<nlohmann::json> PollHistory::to_json(const std::string& ip,
                                                   std::optional<std::int64_t> interface) const {
  const std::uint32_t now = unix_seconds(clock_.now());
  const std::uint32_t switch_from = now - SWITCH_HISTORY_HOURS * 3600;
  const std::uint32_t traffic_from = now - TRAFFIC_HISTORY_HOURS * 3600;

  std::lock_guard lock(mutex_);
  static const SwitchHistory no_history;
  const auto found = switches_.find(ip);
  const SwitchHistory& history = found == switches_.end() ? no_history : *found->second;

  nlohmann::json time = nlohmann::json::array(), cpu = nlohmann::json::array(),
                 mem = nlohmann::json::array(), poll_ms = nlohmann::json::array();
  for (std::size_t i = 0; i < history.points.size(); ++i) {
    const auto& point = history.points[i];
    if (point.time < switch_from) continue;
    time.push_back(point.time);
    cpu.push_back(point.cpu == UNKNOWN_CPU ? nlohmann::json(nullptr) : nlohmann::json(point.cpu));
    mem.push_back(point.mem_tenths == UNKNOWN_MEM ? nlohmann::json(nullptr)
                                                  : nlohmann::json(point.mem_tenths / 10.0));
    poll_ms.push_back(point.poll_ms == UNKNOWN_POLL_MS ? nlohmann::json(nullptr)
                                                       : nlohmann::json(point.poll_ms));
  }

  std::size_t first = 0;
  while (first < history.traffic_times.size() && history.traffic_times[first] < traffic_from)
    ++first;
  nlohmann::json traffic_time = nlohmann::json::array();
  for (std::size_t i = first; i < history.traffic_times.size(); ++i)
    traffic_time.push_back(history.traffic_times[i]);
  nlohmann::json interfaces = nlohmann::json::array();
  for (const auto& rates : history.interfaces) {
    if (interface && rates.index != *interface) continue;
    nlohmann::json in = nlohmann::json::array(), out = nlohmann::json::array();
    for (std::size_t i = first; i < rates.in.size(); ++i) {
      in.push_back(rate_json(rates.in[i]));
      out.push_back(rate_json(rates.out[i]));
    }
    interfaces.push_back({{"index", rates.index},
                          {"description", rates.description},
                          {"in_bps", std::move(in)},
                          {"out_bps", std::move(out)}});
  }
  if (interface && interfaces.empty()) return std::nullopt;
  return nlohmann::json{
      {"ip", ip},
      {"switch", {{"time", time}, {"cpu_5min", cpu}, {"mem_pct", mem}, {"poll_ms", poll_ms}}},
      {"traffic", {{"time", traffic_time}, {"interfaces", interfaces}}}};
}

}  // namespace quelmo
