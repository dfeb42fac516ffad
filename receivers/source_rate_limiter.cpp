/*
 * Refills each source's bucket lazily on every call from the time since its last update, capped at
 * `burst_`, then takes one token if a whole one is there; at most about once a minute it drops
 * buckets that would be full again.
 */
#include "receivers/source_rate_limiter.h"

#include <algorithm>

namespace quelmo {

namespace {
constexpr auto SWEEP_INTERVAL = std::chrono::minutes(1);
}

SourceRateLimiter::SourceRateLimiter(double rate, double burst) : rate_(rate), burst_(burst) {}

bool SourceRateLimiter::allow(const std::string& source, Time now) {
  if (now - last_sweep_ >= SWEEP_INTERVAL) forget_full_buckets(now);
  auto [entry, added] = buckets_.try_emplace(source, Bucket{burst_, now});
  Bucket& bucket = entry->second;
  if (!added) {
    const std::chrono::duration<double> elapsed = now - bucket.updated;
    // With rate 200 and burst 400, an empty bucket 0.5 s later holds 0 + 0.5 × 200 = 100 tokens; a
    // `now` earlier than `updated` adds none.
    bucket.tokens = std::min(burst_, bucket.tokens + std::max(0.0, elapsed.count()) * rate_);
    bucket.updated = std::max(bucket.updated, now);
  }
  if (bucket.tokens < 1) return false;
  bucket.tokens -= 1;
  return true;
}

void SourceRateLimiter::forget_full_buckets(Time now) {
  last_sweep_ = now;
  std::erase_if(buckets_, [&](const auto& entry) {
    const std::chrono::duration<double> elapsed = now - entry.second.updated;
    // A bucket refilled to `burst_` acts like a new one from try_emplace, so forgetting it changes
    // no answer.
    return entry.second.tokens + elapsed.count() * rate_ >= burst_;
  });
}

}  // namespace quelmo
