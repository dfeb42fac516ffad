// Sweeps and discoveries as jobs: a job probes the hosts of one network on
// the shared probe pool and keeps each host's result in address order as it
// arrives, so the dashboard can show results filling in, leave, and come
// back to a job by its id. Jobs live in memory only; a bounded number run at
// once and the last finished ones are kept. Safe to use from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace quelmo::diagnostics {

class ProbeJob {
 public:
  // `results_key` names the list in the job's status ("results", "found").
  ProbeJob(std::string id, std::string network, std::size_t total, std::string results_key,
           std::chrono::steady_clock::duration name_wait);

  const std::string& id() const { return id_; }

  // Host `index` is probed; `result` is its entry, or none when the host
  // gives no entry. With `name_pending`, the entry waits for `set_name`.
  void finish_probe(std::size_t index, std::optional<nlohmann::json> result,
                    bool name_pending = false);
  // The host name of entry `index` ("hostname"), unless the job has stopped
  // waiting for names.
  void set_name(std::size_t index, const std::string& name);

  // Calls `done` once, on the thread of the last probe, when every probe is
  // done (at once when they are all done already).
  void on_probes_done(std::function<void()> done);

  // Every probe done and every name in, or the wait for names over.
  bool complete() const;
  // Blocks until `complete`.
  void wait() const;

  // The entries so far, in address order.
  nlohmann::json entries() const;
  // {"job_id", "network", "running", "done", "total", "<results_key>": entries,
  //  and "alive" when the entries carry it}.
  nlohmann::json status() const;

 private:
  bool complete_locked(std::chrono::steady_clock::time_point now) const;

  const std::string id_;
  const std::string network_;
  const std::string results_key_;
  const std::chrono::steady_clock::duration name_wait_;

  mutable std::mutex mutex_;  // guards everything below
  mutable std::condition_variable changed_;
  std::vector<std::optional<nlohmann::json>> slots_;
  std::size_t done_ = 0;
  std::size_t names_pending_ = 0;
  std::function<void()> probes_done_;
  // Set when the last probe is done: names arriving later are dropped.
  std::optional<std::chrono::steady_clock::time_point> names_deadline_;
};

class ProbeJobs {
 public:
  static constexpr std::size_t MAX_RUNNING = 8;
  static constexpr std::size_t KEPT_FINISHED = 20;

  // Registers a job for `total` hosts; none when MAX_RUNNING jobs are
  // still running.
  std::shared_ptr<ProbeJob> create(const std::string& network, std::size_t total,
                                   const std::string& results_key,
                                   std::chrono::steady_clock::duration name_wait);
  // The job with `id` of the kind `results_key`, if it is still kept.
  std::shared_ptr<ProbeJob> find(const std::string& id, const std::string& results_key) const;

 private:
  struct Entry {
    std::string results_key;
    std::shared_ptr<ProbeJob> job;
  };
  mutable std::mutex mutex_;  // guards jobs_
  std::deque<Entry> jobs_;    // oldest first
};

}  // namespace quelmo::diagnostics
