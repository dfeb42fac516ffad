// The one pool that runs the probes of every ping sweep and SNMP discovery:
// a fixed number of threads, so however many sweeps and discoveries run at
// once, no more than that many probes (ping commands, probe sockets) are
// under way in the process. Safe to call from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace quelmo::diagnostics {

inline constexpr std::size_t PROBE_THREADS = 50;

class ProbePool {
 public:
  explicit ProbePool(std::size_t threads = PROBE_THREADS);
  // Lets the probes under way finish and drops those still waiting.
  ~ProbePool();
  ProbePool(const ProbePool&) = delete;
  ProbePool& operator=(const ProbePool&) = delete;

  // Queues `probe` to run on one of the pool's threads; probes run in the
  // order they were queued.
  void post(std::function<void()> probe);

 private:
  struct Threads;
  std::unique_ptr<Threads> threads_;
};

}  // namespace quelmo::diagnostics
