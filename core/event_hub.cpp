/*
 * Fans published Server-Sent Event texts out to per-subscriber queues held in one shared State
 * under one mutex and condition variable. subscribe adds a Queue to State, publish appends to each
 * queue and wakes every waiter, next waits on its own queue, and a Subscription's destructor
 * removes its queue. Because subscriptions hold State by shared_ptr, the hub can be destroyed
 * while streams still drain. The route turns one subscription into an httplib chunked stream.
 */
#include "core/event_hub.h"

#include <httplib.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "core/web_server.h"

namespace quelmo {

struct EventHub::Subscription::Queue {
  explicit Queue(std::string owner) : account(std::move(owner)) {}
  const std::string account;
  std::deque<std::shared_ptr<const std::string>> events;
  // Set once the queue reaches MAX_QUEUED; the queue is then emptied and receives nothing more.
  bool overflowed = false;
};

struct EventHub::Subscription::State {
  explicit State(std::size_t max) : max_subscribers(max) {}
  const std::size_t max_subscribers;
  mutable std::mutex mutex;  // guards everything below
  std::condition_variable changed;
  std::vector<std::shared_ptr<Queue>> queues;
  bool closed = false;
};

EventHub::Subscription::Subscription(std::shared_ptr<State> state, std::shared_ptr<Queue> queue)
    : state_(std::move(state)), queue_(std::move(queue)) {}

EventHub::Subscription::~Subscription() {
  std::lock_guard lock(state_->mutex);
  // Removing the queue frees its slot for both the per-account and the total limit.
  std::erase(state_->queues, queue_);
}

std::optional<std::string> EventHub::Subscription::next(std::chrono::milliseconds wait) {
  std::unique_lock lock(state_->mutex);
  const bool ready = state_->changed.wait_for(
      lock, wait, [&] { return state_->closed || queue_->overflowed || !queue_->events.empty(); });
  // A closed hub ends the stream even with events still queued.
  if (!ready || state_->closed || queue_->overflowed) return std::nullopt;
  auto event = std::move(queue_->events.front());
  queue_->events.pop_front();
  return *event;
}

bool EventHub::Subscription::ended() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed || queue_->overflowed;
}

EventHub::EventHub(std::size_t max_subscribers)
    : state_(std::make_shared<Subscription::State>(max_subscribers)) {}

EventHub::~EventHub() { close(); }

std::unique_ptr<EventHub::Subscription> EventHub::subscribe(const std::string& account) {
  std::lock_guard lock(state_->mutex);
  if (state_->closed || state_->queues.size() >= state_->max_subscribers) return nullptr;
  // The per-account count is taken under the same lock as the push, so two concurrent subscribes
  // cannot both pass the limit.
  const auto own = std::count_if(state_->queues.begin(), state_->queues.end(),
                                 [&](const auto& queue) { return queue->account == account; });
  if (static_cast<std::size_t>(own) >= MAX_PER_ACCOUNT) return nullptr;
  auto queue = std::make_shared<Subscription::Queue>(account);
  state_->queues.push_back(queue);
  return std::unique_ptr<Subscription>(new Subscription(state_, std::move(queue)));
}

void EventHub::publish(std::string_view name, std::string_view data) {
  // The text is built once and shared by every queue through the pointer.
  auto text = std::make_shared<const std::string>("event: " + std::string(name) +
                                                  "\ndata: " + std::string(data) + "\n\n");
  {
    std::lock_guard lock(state_->mutex);
    for (auto& queue : state_->queues) {
      if (queue->overflowed) continue;
      if (queue->events.size() >= MAX_QUEUED) {
        queue->overflowed = true;
        queue->events.clear();
        continue;
      }
      queue->events.push_back(text);
    }
  }
  // Notified after the lock is released, so woken readers need not wait for it.
  state_->changed.notify_all();
}

bool EventHub::has_subscribers() const {
  std::lock_guard lock(state_->mutex);
  return !state_->queues.empty();
}

void EventHub::close() {
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
  }
  state_->changed.notify_all();
}

void register_event_routes(WebServer& web, EventHub& hub) {
  web.get("/api/events", [&hub](Request& request) {
    // The gate has let only a logged-in account this far.
    std::shared_ptr<EventHub::Subscription> subscription = hub.subscribe(request.user()->username);
    if (!subscription) return request.send_error(503, "Too many open event streams");
    auto& response = request.response();
    response.set_header("Cache-Control", "no-cache");
    response.set_header("X-Accel-Buffering", "no");
    const auto ends_at = std::chrono::steady_clock::now() + EventHub::STREAM_LIFETIME;
    bool greeted = false;
    response.set_chunked_content_provider(
        "text/event-stream",
        [subscription, ends_at, greeted](std::size_t, httplib::DataSink& sink) mutable {
          // The first call only sends the retry hint, so the browser reconnects 2000 ms after the
          // stream ends.
          if (!greeted) {
            greeted = true;
            static constexpr std::string_view HELLO = "retry: 2000\n\n";
            return sink.write(HELLO.data(), HELLO.size());
          }
          const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
              ends_at - std::chrono::steady_clock::now());
          if (left.count() <= 0 || subscription->ended()) {
            sink.done();
            return true;
          }
          // Each wait is at most KEEP_ALIVE and never past the lifetime: with 50 s, it waits 15,
          // 15, 15 and 5 s when nothing is published.
          const auto event = subscription->next(std::min<std::chrono::milliseconds>(
              left, std::chrono::duration_cast<std::chrono::milliseconds>(EventHub::KEEP_ALIVE)));
          if (event) return sink.write(event->data(), event->size());
          if (subscription->ended() || std::chrono::steady_clock::now() >= ends_at) {
            sink.done();
            return true;
          }
          static constexpr std::string_view KEEP_ALIVE = ": keep-alive\n\n";
          // A comment line keeps an idle connection open and is ignored by EventSource.
          return sink.write(KEEP_ALIVE.data(), KEEP_ALIVE.size());
        });
  });
}

}  // namespace quelmo
