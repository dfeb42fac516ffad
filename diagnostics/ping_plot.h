// Ping plot sessions: a session traces the path to a host once, then pings
// every hop that has an address once per round, rounds a pause apart, until
// its count is reached or it is stopped; the dashboard reads its per-hop
// statistics while it runs. Sessions live in memory: at most MAX_RUNNING run
// at once and the last KEPT_FINISHED finished ones are kept.
//
// Each session runs on a thread of its own. One lock guards the table and
// every record; it is never held while a ping or the trace command runs, so
// readers always get a consistent view quickly. Safe to use from any thread.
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
#include <thread>
#include <vector>

#include "diagnostics/reverse_dns.h"

namespace quelmo::diagnostics {

struct PingPlotOptions {
  double round_pause_seconds = 1;
  int trace_wait_seconds = 2;  // per probe of the trace
  double trace_timeout_seconds = 30;
  std::chrono::steady_clock::duration name_wait = std::chrono::seconds(5);
};

// {"hostname", "location"} of the monitored switch at an address, or null.
using SwitchInfoLookup = std::function<nlohmann::json(const std::string& ip)>;

class PingPlots {
 public:
  static constexpr std::size_t MAX_RUNNING = 10;
  static constexpr std::size_t KEPT_FINISHED = 50;
  static constexpr int MAX_COUNT = 500;
  static constexpr std::size_t KEPT_RTTS = 200;

  PingPlots(ReverseResolver& resolver, SwitchInfoLookup switch_info, PingPlotOptions options = {});
  // Stops every session and waits for their threads.
  ~PingPlots();
  PingPlots(const PingPlots&) = delete;
  PingPlots& operator=(const PingPlots&) = delete;

  // Starts a session of `count` rounds (capped at MAX_COUNT, at least 0);
  // its id, or none when MAX_RUNNING sessions run already.
  // REQUIRES: `destination` is an address or host name, never an option.
  std::optional<std::string> start(const std::string& destination, int count,
                                   const std::string& start_time_text);
  // The status of session `id`; none for an unknown id.
  std::optional<nlohmann::json> status(const std::string& id) const;
  // Stops session `id` at once (its run ends after the round under way);
  // nothing for an unknown id.
  void stop(const std::string& id);
  // One summary per kept session, oldest first.
  nlohmann::json history() const;

 private:
  struct HopState {
    int hop = 0;
    std::string ip;
    std::string hostname;
    nlohmann::json sw_info;
    std::deque<double> rtts;
    int sent = 0;
    int lost = 0;
  };
  struct Session {
    std::string id;
    std::string destination;
    std::string label;
    int count = 0;
    int sent = 0;
    std::vector<HopState> hops;  // in the order of the trace lines
    bool running = true;
    // True until the session's thread has left the session for good (a
    // stopped session may still be in its last round).
    bool thread_active = true;
    std::optional<std::string> error;
    std::thread thread;
  };

  void run(Session& session);
  void run_rounds(Session& session);
  // Waits `seconds` or until the table shuts down; false when it did.
  bool pause(double seconds);
  void forget_old_sessions();

  ReverseResolver& resolver_;
  const SwitchInfoLookup switch_info_;
  const PingPlotOptions options_;

  mutable std::mutex mutex_;  // guards the table and every record in it
  std::condition_variable shutting_down_;
  bool shutdown_ = false;
  std::deque<std::unique_ptr<Session>> sessions_;  // in the order of creation
};

}  // namespace quelmo::diagnostics
