// Host names of addresses by reverse lookup, for the sweep, the traceroute
// and the ping plot. A lookup through an unreachable name server blocks its
// thread for about ten seconds and cannot be cancelled, so lookups run on a
// fixed set of threads of their own and callers wait only until a deadline
// of theirs: a late answer is dropped by the caller but still cached for the
// next one. Answers (names and failures) are cached for a while.
// Safe to call from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quelmo::diagnostics {

class ReverseResolver {
 public:
  using Callback = std::function<void(const std::string& name)>;

  // `threads` lookups at most at once; `max_queued` waiting lookups at most
  // (beyond that a lookup answers "" at once).
  explicit ReverseResolver(std::size_t threads = 16, std::size_t max_queued = 2048,
                           std::chrono::seconds cache_for = std::chrono::minutes(10));
  ~ReverseResolver();
  ReverseResolver(const ReverseResolver&) = delete;
  ReverseResolver& operator=(const ReverseResolver&) = delete;

  // Calls `done` with the name of `ip` ("" when there is none), on a thread
  // of the resolver or, for a cached answer, at once on the caller's.
  void lookup(const std::string& ip, Callback done);

  // The names of `ips` in their order; a name not found by `deadline` is "".
  std::vector<std::string> lookup_all(const std::vector<std::string>& ips,
                                      std::chrono::steady_clock::time_point deadline);

 private:
  struct Cached {
    std::string name;
    std::chrono::steady_clock::time_point expires;
  };

  void work();
  void finish(const std::string& ip, const std::string& name);

  const std::size_t max_queued_;
  const std::chrono::seconds cache_for_;
  std::mutex mutex_;  // guards everything below
  std::condition_variable queued_;
  std::deque<std::string> queue_;                         // addresses waiting for a thread
  std::map<std::string, std::vector<Callback>> waiting_;  // by address, queued or running
  std::map<std::string, Cached> cache_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// The name of `ip` by reverse lookup through the system's resolver, "" when
// there is none. Blocks for as long as the resolver takes.
std::string reverse_lookup(const std::string& ip);

}  // namespace quelmo::diagnostics
