// Server-Sent Events for the dashboard: an `EventHub` that fans published
// events out to a bounded number of subscribers (MAX_SUBSCRIBERS in all,
// MAX_PER_ACCOUNT for one account, so that one account's tabs or scripts
// cannot take every stream), and the route
// "/api/events" that streams them to a logged-in browser.
//
// A stream lasts at most STREAM_LIFETIME (then the browser's EventSource
// reconnects by itself, after the "retry" the stream announced) and sends
// a comment every KEEP_ALIVE so that idle connections stay open. Each
// subscriber queues at most MAX_QUEUED events; one that falls further behind
// (a stalled client) has its stream ended, and fetches the whole state again
// when it reconnects.
//
// Thread-safety: every method may be called from any thread. A subscription
// keeps the hub's shared state alive, so the hub may go before its streams.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quelmo {

class WebServer;

class EventHub {
 public:
  static constexpr std::size_t MAX_SUBSCRIBERS = 16;
  static constexpr std::size_t MAX_PER_ACCOUNT = 4;
  static constexpr std::size_t MAX_QUEUED = 2000;
  static constexpr std::chrono::seconds STREAM_LIFETIME{50};
  static constexpr std::chrono::seconds KEEP_ALIVE{15};

  class Subscription {
   public:
    ~Subscription();
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    // The next event as its text on the stream ("event: …\ndata: …\n\n"),
    // waiting up to `wait`; nothing on time-out or once the stream must end
    // (`ended`).
    std::optional<std::string> next(std::chrono::milliseconds wait);
    // The hub closed, or this subscriber fell too far behind.
    bool ended() const;

   private:
    friend class EventHub;
    struct Queue;
    struct State;
    Subscription(std::shared_ptr<State> state, std::shared_ptr<Queue> queue);
    std::shared_ptr<State> state_;
    std::shared_ptr<Queue> queue_;
  };

  explicit EventHub(std::size_t max_subscribers = MAX_SUBSCRIBERS);
  ~EventHub();
  EventHub(const EventHub&) = delete;
  EventHub& operator=(const EventHub&) = delete;

  // A new subscriber for `account`, or null when MAX_SUBSCRIBERS are open,
  // MAX_PER_ACCOUNT of them for `account`, or the hub is closed.
  std::unique_ptr<Subscription> subscribe(const std::string& account);
  // Sends event `name` with `data` (one line of JSON) to every subscriber.
  void publish(std::string_view name, std::string_view data);
  // True while anyone listens: publishers may skip making their data.
  bool has_subscribers() const;
  // Ends every stream and refuses new ones (shutdown).
  void close();

 private:
  std::shared_ptr<Subscription::State> state_;
};

// GET "/api/events" (login gate): the event stream of the logged-in
// account; 503 with a clear error beyond the hub's bounds.
void register_event_routes(WebServer& web, EventHub& hub);

}  // namespace quelmo
