/*
 * Implements the ping plot table. start creates a session record and its thread. run and
 * run_rounds do one trace, one batch of switch and name lookups, then the rounds of pings. status
 * and history read the records under the same mutex. Records sit behind unique_ptr in a deque, so
 * a thread's reference to its record stays valid while other records are added or erased. A
 * session counts against MAX_RUNNING until run clears thread_active as its last step; only then
 * may forget_old_sessions join and erase it.
 */
#include "diagnostics/ping_plot.h"

#include <algorithm>
#include <numeric>

#include "common/random.h"
#include "common/rounding.h"
#include "diagnostics/ping_probe.h"
#include "diagnostics/traceroute.h"

namespace quelmo::diagnostics {
namespace {

nlohmann::json rounded_or_null(std::optional<double> value) {
  return value ? nlohmann::json(round_half_even(*value, 2)) : nlohmann::json(nullptr);
}

}  // namespace

PingPlots::PingPlots(ReverseResolver& resolver, SwitchInfoLookup switch_info,
                     PingPlotOptions options)
    : resolver_(resolver), switch_info_(std::move(switch_info)), options_(options) {}

PingPlots::~PingPlots() {
  // Threads are moved out under the lock and joined after it is released, because each thread
  // takes the same mutex as its last step.
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    shutdown_ = true;
    for (auto& session : sessions_) {
      session->running = false;
      if (session->thread.joinable()) threads.push_back(std::move(session->thread));
    }
  }
  // Wakes sessions sleeping in pause, so they see shutdown_ and return at once.
  shutting_down_.notify_all();
  for (auto& thread : threads) thread.join();
}

std::optional<std::string> PingPlots::start(const std::string& destination, int count,
                                            const std::string& start_time_text) {
  std::lock_guard lock(mutex_);
  if (shutdown_) return std::nullopt;
  // Counted by thread_active, not running, so a stopped session still in its last round keeps its
  // slot.
  const auto running = std::count_if(sessions_.begin(), sessions_.end(),
                                     [](const auto& session) { return session->thread_active; });
  if (static_cast<std::size_t>(running) >= MAX_RUNNING) return std::nullopt;
  auto session = std::make_unique<Session>();
  // A new id is drawn until it differs from the id of every kept session.
  do {
    session->id = random_hex(4);
  } while (std::any_of(sessions_.begin(), sessions_.end(),
                       [&](const auto& s) { return s->id == session->id; }));
  session->destination = destination;
  session->count = std::clamp(count, 0, MAX_COUNT);
  session->label = destination + " @ " + start_time_text;
  // The reference stays valid after the move, since only the unique_ptr moves. The thread starts
  // while the lock is held, so its first locked step waits until start returns.
  Session& record = *session;
  sessions_.push_back(std::move(session));
  record.thread = std::thread([this, &record] { run(record); });
  // Trimming happens on each start, so finished sessions beyond the limit stay until the next
  // start.
  forget_old_sessions();
  return record.id;
}

void PingPlots::forget_old_sessions() {
  std::size_t finished = std::count_if(sessions_.begin(), sessions_.end(),
                                       [](const auto& session) { return !session->thread_active; });
  // The oldest finished sessions are erased first, until KEPT_FINISHED remain. With 52 finished,
  // the first two in creation order go, and running ones are skipped.
  for (auto it = sessions_.begin(); it != sessions_.end() && finished > KEPT_FINISHED;) {
    Session& session = **it;
    if (!session.thread_active) {
      // The thread has nothing left to do but return.
      if (session.thread.joinable()) session.thread.join();
      it = sessions_.erase(it);
      --finished;
    } else {
      ++it;
    }
  }
}

// An exception from the rounds becomes the session's error. Both flags are cleared in every case,
// and clearing thread_active lets forget_old_sessions join and erase the record.
void PingPlots::run(Session& session) {
  try {
    run_rounds(session);
  } catch (const std::exception& e) {
    std::lock_guard lock(mutex_);
    session.error = e.what();
  }
  std::lock_guard lock(mutex_);
  session.running = false;
  session.thread_active = false;
}

void PingPlots::run_rounds(Session& session) {
  const TraceRun trace =
      run_trace(session.destination, options_.trace_wait_seconds, options_.trace_timeout_seconds);
  // A trace that failed or timed out ends the session with an error and no hops.
  if (!trace.started || trace.timed_out) {
    std::lock_guard lock(mutex_);
    session.error = trace.timed_out ? "Trace timed out after " +
                                          seconds_text(options_.trace_timeout_seconds) + "s"
                                    : trace.error;
    return;
  }
  std::vector<HopState> hops;
  std::vector<std::string> addresses;
  for (const TraceHop& line : parse_trace_addresses(trace.output)) {
    HopState hop;
    hop.hop = line.hop;
    hop.ip = line.ip;
    // Switch info is looked up before the lock is taken; star hops get null.
    hop.sw_info = line.ip == "*" ? nlohmann::json(nullptr) : switch_info_(line.ip);
    if (line.ip != "*") addresses.push_back(line.ip);
    hops.push_back(std::move(hop));
  }
  // One lookup covers all addressed hops, and the names are handed out in the order the addresses
  // were collected.
  const auto names =
      resolver_.lookup_all(addresses, std::chrono::steady_clock::now() + options_.name_wait);
  for (std::size_t i = 0, named = 0; i < hops.size(); ++i) {
    if (hops[i].ip != "*") hops[i].hostname = names[named++];
  }
  // The hop list is published once and never resized, so the round loop may keep index i across
  // unlocked pings. The count is copied so the loop can read it without the lock.
  int count = 0;
  {
    std::lock_guard lock(mutex_);
    session.hops = std::move(hops);
    count = session.count;
  }
  for (int round = 1; round <= count; ++round) {
    std::size_t hop_count = 0;
    {
      std::lock_guard lock(mutex_);
      // A stop takes effect here, at the start of the next round.
      if (!session.running) return;
      hop_count = session.hops.size();
    }
    for (std::size_t i = 0; i < hop_count; ++i) {
      std::string ip;
      {
        std::lock_guard lock(mutex_);
        ip = session.hops[i].ip;
      }
      if (ip == "*") continue;
      const ProbeResult probe = ping_host(ip);  // no lock held
      std::lock_guard lock(mutex_);
      HopState& hop = session.hops[i];
      ++hop.sent;
      // A reply without a time counts as lost. Only the newest KEPT_RTTS times are kept, while
      // sent and lost count every probe.
      if (probe.alive && probe.rtt_ms) {
        hop.rtts.push_back(*probe.rtt_ms);
        if (hop.rtts.size() > KEPT_RTTS) hop.rtts.pop_front();
      } else {
        ++hop.lost;
      }
    }
    {
      std::lock_guard lock(mutex_);
      session.sent = round;
    }
    // The pause also follows the final round. It returns false only on shutdown; a stop does not
    // wake it.
    if (!pause(options_.round_pause_seconds)) return;
  }
}

bool PingPlots::pause(double seconds) {
  std::unique_lock lock(mutex_);
  shutting_down_.wait_for(lock, std::chrono::duration<double>(seconds),
                          [this] { return shutdown_; });
  return !shutdown_;
}

std::optional<nlohmann::json> PingPlots::status(const std::string& id) const {
  std::lock_guard lock(mutex_);
  const auto found = std::find_if(sessions_.begin(), sessions_.end(),
                                  [&](const auto& session) { return session->id == id; });
  if (found == sessions_.end()) return std::nullopt;
  const Session& session = **found;
  std::vector<const HopState*> ordered;
  for (const HopState& hop : session.hops) ordered.push_back(&hop);
  // A stable sort by hop number, so hops sharing a number keep their trace order.
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const HopState* a, const HopState* b) { return a->hop < b->hop; });
  nlohmann::json hops = nlohmann::json::array();
  for (const HopState* hop : ordered) {
    std::optional<double> avg, min, max, last;
    if (!hop->rtts.empty()) {
      avg = std::accumulate(hop->rtts.begin(), hop->rtts.end(), 0.0) / hop->rtts.size();
      min = *std::min_element(hop->rtts.begin(), hop->rtts.end());
      max = *std::max_element(hop->rtts.begin(), hop->rtts.end());
      last = hop->rtts.back();
    }
    // Averages and extremes cover only the kept times, while the loss uses every probe: 3 sent and
    // 1 lost give 33.3. A hop with no times has every RTT null.
    hops.push_back(
        {{"hop", hop->hop},
         {"ip", hop->ip},
         {"hostname", hop->hostname},
         {"sw_info", hop->sw_info},
         {"sent", hop->sent},
         {"lost", hop->lost},
         {"loss_pct", hop->sent == 0 ? 0.0 : round_half_even(100.0 * hop->lost / hop->sent, 1)},
         {"avg_rtt", rounded_or_null(avg)},
         {"min_rtt", rounded_or_null(min)},
         {"max_rtt", rounded_or_null(max)},
         {"last_rtt", rounded_or_null(last)},
         {"rtts", hop->rtts}});
  }
  return nlohmann::json{
      {"session_id", session.id},
      {"destination", session.destination},
      {"running", session.running},
      {"sent", session.sent},
      {"count", session.count},
      {"label", session.label},
      {"hops", std::move(hops)},
      {"error", session.error ? nlohmann::json(*session.error) : nlohmann::json(nullptr)}};
}

// The session stays listed with running false, and it still counts against MAX_RUNNING until its
// thread leaves.
void PingPlots::stop(const std::string& id) {
  std::lock_guard lock(mutex_);
  for (auto& session : sessions_) {
    if (session->id == id) session->running = false;
  }
}

// Oldest first, because sessions_ keeps creation order; hop data is left out.
nlohmann::json PingPlots::history() const {
  std::lock_guard lock(mutex_);
  nlohmann::json list = nlohmann::json::array();
  for (const auto& session : sessions_) {
    list.push_back({{"session_id", session->id},
                    {"label", session->label},
                    {"destination", session->destination},
                    {"running", session->running},
                    {"sent", session->sent},
                    {"count", session->count}});
  }
  return list;
}

}  // namespace quelmo::diagnostics
