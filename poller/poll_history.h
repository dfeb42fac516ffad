// The short-term history of every polled switch, kept in memory only (lost
// on restart): CPU, memory and poll duration of the last 24 hours, and each
// interface's traffic rates of the last 6 hours, one point per poll, in
// ring buffers of fixed size.
//
// The buffers are sized for the shortest poll interval (60 s): 1,440 switch
// points and 360 traffic points. Polls made on demand in between add points
// too, so a busy switch's buffer may cover a little less than its span; a
// point older than its span is never returned. Rates are stored in 16 bits
// on a logarithmic scale (within 0.04 % of the measured rate), so that 1,000
// switches of 48 interfaces keep their 6 hours in about 70 MB.
//
// Thread-safety: every method may be called from any thread; one mutex
// guards all histories and is held only while one is read or written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/time_text.h"
#include "poller/switch_data.h"

namespace quelmo {

inline constexpr int SWITCH_HISTORY_HOURS = 24;
inline constexpr int TRAFFIC_HISTORY_HOURS = 6;
inline constexpr int SHORTEST_POLL_INTERVAL_SECONDS = 60;
inline constexpr std::size_t SWITCH_HISTORY_POINTS =
    SWITCH_HISTORY_HOURS * 3600 / SHORTEST_POLL_INTERVAL_SECONDS;
inline constexpr std::size_t TRAFFIC_HISTORY_POINTS =
    TRAFFIC_HISTORY_HOURS * 3600 / SHORTEST_POLL_INTERVAL_SECONDS;
// Points of the CPU trend that each switch record carries (sparklines).
inline constexpr std::size_t CPU_TREND_POINTS = 48;

// A buffer of the last `capacity` values pushed, oldest first. The storage
// is taken whole at the first push, so a full buffer costs no more than a
// filling one.
template <typename T>
class RingBuffer {
 public:
  explicit RingBuffer(std::size_t capacity) : capacity_(capacity) {}

  void push(const T& value) {
    if (capacity_ == 0) return;
    if (values_.empty()) values_.reserve(capacity_);
    if (values_.size() < capacity_) {
      values_.push_back(value);
    } else {
      values_[start_] = value;
      start_ = (start_ + 1) % capacity_;
    }
  }
  std::size_t size() const { return values_.size(); }
  std::size_t capacity() const { return capacity_; }
  // The `i`-th oldest value. REQUIRES: i < size().
  const T& operator[](std::size_t i) const { return values_[(start_ + i) % values_.size()]; }

 private:
  std::size_t capacity_;
  std::size_t start_ = 0;  // index of the oldest value once full
  std::vector<T> values_;
};

// A rate in bits per second as 16 bits: 0 for zero, 0xFFFF for "unknown",
// else 1024 steps per doubling from 2^-16 bit/s to 2^48 bit/s.
std::uint16_t encode_rate(std::optional<double> bits_per_second);
std::optional<double> decode_rate(std::uint16_t code);

class PollHistory {
 public:
  explicit PollHistory(const Clock& clock = system_clock());
  ~PollHistory();
  PollHistory(const PollHistory&) = delete;
  PollHistory& operator=(const PollHistory&) = delete;

  // Adds the points of one finished poll (good or failed) of `record.ip`,
  // time-stamped now.
  void record(const SwitchData& record);
  // The last CPU_TREND_POINTS five-minute CPU loads of `ip`, oldest first,
  // NaN for failed polls.
  std::vector<float> cpu_trend(const std::string& ip) const;
  // Drops the history of `ip` (a switch removed from the inventory).
  void forget(const std::string& ip);
  // Drops every history whose address is not in `keep`.
  void keep_only(const std::vector<std::string>& keep);

  // The history of `ip` as the API answers it: {"ip", "switch": {"time",
  // "cpu_5min", "mem_pct", "poll_ms"}, "traffic": {"time", "interfaces":
  // [{"index", "description", "in_bps", "out_bps"}]}}, times in Unix
  // seconds, oldest first, null for what a poll did not measure; empty lists
  // for a switch not polled yet. Only the interface `interface` when given;
  // nothing when it is not in the history.
  std::optional<nlohmann::json> to_json(const std::string& ip,
                                        std::optional<std::int64_t> interface) const;

 private:
  struct SwitchHistory;

  const Clock& clock_;
  mutable std::mutex mutex_;
  std::map<std::string, std::unique_ptr<SwitchHistory>> switches_;
};

}  // namespace quelmo
