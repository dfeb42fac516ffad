// Per-source token buckets: each sender may send `rate` messages a second
// on average and `burst` at once; what is over is refused, never queued.
//
// Not thread-safe: one owner (the receiving thread) calls it. Time comes
// in as an argument, so tests step it without waiting.
#pragma once

#include <chrono>
#include <string>
#include <unordered_map>

namespace quelmo {

class SourceRateLimiter {
 public:
  using Time = std::chrono::steady_clock::time_point;

  // REQUIRES: rate > 0, burst >= 1.
  SourceRateLimiter(double rate, double burst);

  // True when `source` may send one more message at `now` (a token is then
  // taken), false when its bucket is empty. Buckets that have filled up
  // again are forgotten now and then, so the table holds only senders of
  // the last minute or so.
  bool allow(const std::string& source, Time now);

  std::size_t tracked_sources() const { return buckets_.size(); }

 private:
  struct Bucket {
    double tokens;
    Time updated;
  };
  void forget_full_buckets(Time now);

  const double rate_;
  const double burst_;
  std::unordered_map<std::string, Bucket> buckets_;
  Time last_sweep_{};
};

}  // namespace quelmo
