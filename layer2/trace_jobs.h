// Layer-2 path traces as jobs: a trace over many switches can take minutes,
// so it runs on a thread of its own while the dashboard reads its progress
// by id, and it can be cancelled. Jobs live in memory only: at most
// MAX_RUNNING run at once and the last KEPT_FINISHED finished ones are kept.
//
// One lock guards the table and every job's outcome; it is never held while
// a switch is read. Each job's thread is owned here and joined before the
// job is forgotten, and the destructor cancels every job and waits for its
// thread, so no trace outlives this object. Safe to use from any thread.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "layer2/path_trace.h"
#include "poller/switch_data.h"

namespace quelmo::layer2 {

class TraceJobs {
 public:
  static constexpr std::size_t MAX_RUNNING = 4;
  static constexpr std::size_t KEPT_FINISHED = 10;

  // `options` (time-outs, parallel reads) serve every trace; tests shorten
  // the time-outs.
  explicit TraceJobs(TraceOptions options = {});
  // Cancels every running trace and waits for their threads.
  ~TraceJobs();
  TraceJobs(const TraceJobs&) = delete;
  TraceJobs& operator=(const TraceJobs&) = delete;

  // Starts a trace from `src_ip` to `dst_ip` over `switches` (l2_trace),
  // leaving `left_out` VLANs unread; its id, or none when MAX_RUNNING traces
  // run already.
  std::optional<std::string> start(const std::string& src_ip, const std::string& dst_ip,
                                   std::vector<SwitchData> switches, LeftOutVlans left_out = {});

  // {"job_id", "state": "running" | "done" | "cancelled" | "failed",
  //  "running", "phase", "switches_read", "switches_known",
  //  "result": the trace's answer once done, else null,
  //  "error": the failure's text once failed, else null};
  // none for an id not kept. A trace asked to stop stays "running" (phase
  // "Cancelling") until its reads under way have ended.
  std::optional<nlohmann::json> status(const std::string& id) const;

  enum class CancelOutcome {
    unknown,     // no such job kept
    cancelling,  // the trace stops: no further read starts
    ended,       // it had ended already; its state stays
  };
  CancelOutcome cancel(const std::string& id);

 private:
  struct Job {
    std::string id;
    TraceProgress progress;
    // Guarded by mutex_:
    std::string state = "running";
    nlohmann::json result = nullptr;
    nlohmann::json error = nullptr;
    std::thread thread;
    // A job is forgotten only once its trace has ended; the join is then quick.
    ~Job() {
      if (thread.joinable()) thread.join();
    }
  };

  void run(Job& job, const std::string& src_ip, const std::string& dst_ip,
           const std::vector<SwitchData>& switches, const LeftOutVlans& left_out);

  const TraceOptions options_;
  mutable std::mutex mutex_;               // guards jobs_ and each job's outcome
  std::deque<std::unique_ptr<Job>> jobs_;  // oldest first
};

}  // namespace quelmo::layer2
