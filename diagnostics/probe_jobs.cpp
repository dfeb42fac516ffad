/*
 * Keeps one job's per-host entries in slots indexed by host position, and tracks how many probes
 * are done and how many names are still awaited; one mutex guards all of it. Pool threads call
 * finish_probe, and sweeps may later call set_name. The last probe starts the wait for names and
 * fires the on_probes_done callback, and complete, wait and status all judge progress by the same
 * rule in complete_locked. ProbeJobs registers jobs, limits how many run at once and drops the
 * oldest finished ones.
 */
#include "diagnostics/probe_jobs.h"

#include <algorithm>

#include "common/random.h"

namespace quelmo::diagnostics {

// Every slot starts empty, so entries() skips hosts with no result yet and hosts that give no
// entry.
ProbeJob::ProbeJob(std::string id, std::string network, std::size_t total, std::string results_key,
                   std::chrono::steady_clock::duration name_wait)
    : id_(std::move(id)),
      network_(std::move(network)),
      results_key_(std::move(results_key)),
      name_wait_(name_wait),
      slots_(total) {}

void ProbeJob::finish_probe(std::size_t index, std::optional<nlohmann::json> result,
                            bool name_pending) {
  std::function<void()> done;
  {
    std::lock_guard lock(mutex_);
    // at() throws on an index outside the host list before any count changes.
    slots_.at(index) = std::move(result);
    ++done_;
    if (name_pending) ++names_pending_;
    // The last probe starts the name deadline and moves the callback out, so the callback runs at
    // most once.
    if (done_ == slots_.size()) {
      names_deadline_ = std::chrono::steady_clock::now() + name_wait_;
      done = std::move(probes_done_);
    }
  }
  // Notifying and calling back after the lock is released lets the callback re-enter the job
  // without deadlocking.
  changed_.notify_all();
  if (done) done();
}

void ProbeJob::on_probes_done(std::function<void()> done) {
  {
    std::lock_guard lock(mutex_);
    // While probes are outstanding the callback is stored for finish_probe; otherwise it runs at
    // once on this thread.
    if (done_ < slots_.size()) {
      probes_done_ = std::move(done);
      return;
    }
  }
  done();
}

void ProbeJob::set_name(std::size_t index, const std::string& name) {
  {
    std::lock_guard lock(mutex_);
    // Late names are dropped and are not counted down; by then completion rests on the deadline
    // alone.
    if (names_deadline_ && std::chrono::steady_clock::now() >= *names_deadline_) return;
    if (slots_.at(index)) (*slots_[index])["hostname"] = name;
    // The guard keeps the counter from wrapping when a name arrives for an entry that was not
    // marked pending.
    if (names_pending_ > 0) --names_pending_;
  }
  changed_.notify_all();
}

bool ProbeJob::complete_locked(std::chrono::steady_clock::time_point now) const {
  if (done_ < slots_.size()) return false;
  // With a zero name wait, the deadline is the moment of the last probe, so the job completes at
  // once.
  return names_pending_ == 0 || (names_deadline_ && now >= *names_deadline_);
}

bool ProbeJob::complete() const {
  std::lock_guard lock(mutex_);
  return complete_locked(std::chrono::steady_clock::now());
}

void ProbeJob::wait() const {
  std::unique_lock lock(mutex_);
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (complete_locked(now)) return;
    // wait_until is needed because nothing notifies when the deadline passes; a plain wait could
    // sleep past it.
    if (names_deadline_) {
      changed_.wait_until(lock, *names_deadline_);
    } else {
      changed_.wait(lock);
    }
  }
}

nlohmann::json ProbeJob::entries() const {
  std::lock_guard lock(mutex_);
  nlohmann::json list = nlohmann::json::array();
  for (const auto& slot : slots_) {
    if (slot) list.push_back(*slot);
  }
  return list;
}

nlohmann::json ProbeJob::status() const {
  std::lock_guard lock(mutex_);
  nlohmann::json list = nlohmann::json::array();
  std::size_t alive = 0;
  bool counts_alive = false;
  for (const auto& slot : slots_) {
    if (!slot) continue;
    list.push_back(*slot);
    if (const auto it = slot->find("alive"); it != slot->end()) {
      counts_alive = true;
      if (it->is_boolean() && it->get<bool>()) ++alive;
    }
  }
  nlohmann::json status = {{"job_id", id_},
                           {"network", network_},
                           {"running", !complete_locked(std::chrono::steady_clock::now())},
                           {"done", done_},
                           {"total", slots_.size()},
                           {results_key_, std::move(list)}};
  // Discovery entries carry no "alive" key, so a "results" job reports 0 before any entry arrives
  // while a discovery omits the key.
  if (counts_alive || results_key_ == "results") status["alive"] = alive;
  return status;
}

std::shared_ptr<ProbeJob> ProbeJobs::create(const std::string& network, std::size_t total,
                                            const std::string& results_key,
                                            std::chrono::steady_clock::duration name_wait) {
  std::lock_guard lock(mutex_);
  // Each complete() takes the job's own mutex inside this one, so the lock order is always
  // registry first, then job.
  const auto running = std::count_if(jobs_.begin(), jobs_.end(),
                                     [](const Entry& entry) { return !entry.job->complete(); });
  if (static_cast<std::size_t>(running) >= MAX_RUNNING) return nullptr;
  std::string id;
  // Four random hex characters, drawn again until no kept job has the same id.
  do {
    id = random_hex(4);
  } while (
      std::any_of(jobs_.begin(), jobs_.end(), [&](const Entry& e) { return e.job->id() == id; }));
  auto job = std::make_shared<ProbeJob>(id, network, total, results_key, name_wait);
  jobs_.push_back({results_key, job});
  // Forget the oldest finished jobs beyond the number kept.
  std::size_t finished = 0;
  for (auto it = jobs_.rbegin(); it != jobs_.rend(); ++it) {
    if (it->job->complete()) ++finished;
  }
  // Erases from the front, oldest first, skipping running jobs: with 22 finished jobs, the two
  // oldest finished ones go.
  for (auto it = jobs_.begin(); it != jobs_.end() && finished > KEPT_FINISHED;) {
    if (it->job->complete()) {
      it = jobs_.erase(it);
      --finished;
    } else {
      ++it;
    }
  }
  return job;
}

std::shared_ptr<ProbeJob> ProbeJobs::find(const std::string& id,
                                          const std::string& results_key) const {
  std::lock_guard lock(mutex_);
  for (const Entry& entry : jobs_) {
    // Matching the kind as well keeps a sweep id from fetching a discovery.
    if (entry.job->id() == id && entry.results_key == results_key) return entry.job;
  }
  return nullptr;
}

}  // namespace quelmo::diagnostics
