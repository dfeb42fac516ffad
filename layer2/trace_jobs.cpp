/*
 * Runs each layer-2 trace on a thread of its own and keeps its outcome in a table of jobs, oldest
 * first. start admits a job, then forgets the oldest finished ones. run executes the trace
 * unlocked and records its outcome under the lock only at the end. status and cancel find a job by
 * id under the same lock.
 */
#include "layer2/trace_jobs.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "common/log.h"
#include "common/random.h"

namespace quelmo::layer2 {
namespace {

auto logger() {
  static auto instance = log::get("layer2.trace_jobs");
  return instance;
}

constexpr const char* RUNNING = "running";
constexpr const char* PHASE_CANCELLING = "Cancelling";

}  // namespace

TraceJobs::TraceJobs(TraceOptions options) : options_(std::move(options)) {}

TraceJobs::~TraceJobs() {
  std::deque<std::unique_ptr<Job>> ending;
  {
    std::lock_guard lock(mutex_);
    for (auto& job : jobs_) job->progress.cancel();
    // After the swap jobs_ is empty, so a status or cancel call made during shutdown finds no job.
    ending.swap(jobs_);
  }
  // Each trace takes the lock once more to record its end: join unlocked.
  ending.clear();
}

std::optional<std::string> TraceJobs::start(const std::string& src_ip, const std::string& dst_ip,
                                            std::vector<SwitchData> switches,
                                            LeftOutVlans left_out) {
  // Declared before the lock, so that forgotten jobs are joined after it is released.
  std::vector<std::unique_ptr<Job>> forgotten;
  std::lock_guard lock(mutex_);
  const auto running = std::count_if(jobs_.begin(), jobs_.end(),
                                     [](const auto& job) { return job->state == RUNNING; });
  // With MAX_RUNNING at 4, a fifth start while four run returns none before any job is added.
  if (static_cast<std::size_t>(running) >= MAX_RUNNING) return std::nullopt;

  std::string id;
  // The id is drawn again until no kept job has it.
  do {
    id = random_hex(4);
  } while (std::any_of(jobs_.begin(), jobs_.end(), [&](const auto& job) { return job->id == id; }));
  // The job is in the table before its thread starts; its thread keeps a reference to it, which
  // stays valid because the unique_ptr's target does not move when the deque changes.
  jobs_.push_back(std::make_unique<Job>());
  Job& job = *jobs_.back();
  job.id = id;
  try {
    job.thread = std::thread(
        [this, &job, src_ip, dst_ip, switches = std::move(switches),
         left_out = std::move(left_out)] { run(job, src_ip, dst_ip, switches, left_out); });
  } catch (...) {
    // Without the thread the entry would stay "running" for good; its Job has no joinable thread,
    // so removing it joins nothing.
    jobs_.pop_back();
    throw;
  }

  // Forget the oldest finished jobs beyond the number kept.
  std::size_t finished = static_cast<std::size_t>(std::count_if(
      jobs_.begin(), jobs_.end(), [](const auto& job) { return job->state != RUNNING; }));
  // The new job is running, so it is never pruned. With 11 finished jobs, only the oldest finished
  // one goes.
  for (auto it = jobs_.begin(); it != jobs_.end() && finished > KEPT_FINISHED;) {
    if ((*it)->state != RUNNING) {
      forgotten.push_back(std::move(*it));
      it = jobs_.erase(it);
      --finished;
    } else {
      ++it;
    }
  }
  return id;
}

void TraceJobs::run(Job& job, const std::string& src_ip, const std::string& dst_ip,
                    const std::vector<SwitchData>& switches, const LeftOutVlans& left_out) {
  // A copy per trace, so that each trace gets its own progress and left-out VLANs while options_
  // stays shared and unchanged.
  TraceOptions options = options_;
  options.progress = &job.progress;
  options.left_out = left_out;
  std::string state = "done";
  nlohmann::json result = nullptr;
  nlohmann::json error = nullptr;
  try {
    // The trace runs without the lock, so status can read its progress while switches are read.
    nlohmann::json answer = l2_trace(src_ip, dst_ip, switches, options);
    // A cancelled trace returns early with a partial answer: never shown.
    if (job.progress.cancelled()) {
      state = "cancelled";
    } else {
      result = std::move(answer);
    }
  } catch (const std::exception& e) {
    logger()->error("L2 trace error: {}", e.what());
    state = "failed";
    error = e.what();
  }
  // This is the only place a job leaves "running", so the job counts against MAX_RUNNING until
  // this point.
  std::lock_guard lock(mutex_);
  job.state = std::move(state);
  job.result = std::move(result);
  job.error = std::move(error);
}

std::optional<nlohmann::json> TraceJobs::status(const std::string& id) const {
  std::lock_guard lock(mutex_);
  const auto it =
      std::find_if(jobs_.begin(), jobs_.end(), [&](const auto& job) { return job->id == id; });
  if (it == jobs_.end()) return std::nullopt;
  const Job& job = **it;
  const bool running = job.state == RUNNING;
  const TraceProgress::Snapshot progress = job.progress.snapshot();
  return nlohmann::json{
      {"job_id", job.id},
      {"state", job.state},
      {"running", running},
      {"phase", running && job.progress.cancelled() ? PHASE_CANCELLING : progress.phase},
      {"switches_read", progress.switches_read},
      {"switches_known", progress.switches_known},
      {"result", job.result},
      {"error", job.error}};
}

TraceJobs::CancelOutcome TraceJobs::cancel(const std::string& id) {
  std::lock_guard lock(mutex_);
  const auto it =
      std::find_if(jobs_.begin(), jobs_.end(), [&](const auto& job) { return job->id == id; });
  if (it == jobs_.end()) return CancelOutcome::unknown;
  // A job that has ended keeps its state of done, cancelled or failed.
  if ((*it)->state != RUNNING) return CancelOutcome::ended;
  (*it)->progress.cancel();
  return CancelOutcome::cancelling;
}

}  // namespace quelmo::layer2
