// The events timeline: what the switches said (traps, syslog) and what
// Quelmo did (alerts, recoveries, backups), in the SQLite database
// "events.db" of the data directory (WAL), with full-text search (FTS5) over
// the event texts. This module is the database's only user.
//
// Threads: `append` may be called from any thread and never waits for the
// disk: events go to a bounded queue that one writer thread drains in
// transactions; when the queue is full the oldest queued event is dropped
// and counted. The writer thread also enforces the retention (age and
// size). `query` may be called from any thread; it reads through a
// connection of its own, so searches never wait for the writer.
//
// Life: the constructor touches nothing; `open` opens the database and
// starts the writer (the program calls it once it holds its port, so a
// second process never touches the file). Events appended before `open`
// wait in the queue; a query before it finds nothing.
//
// Order: each event's id carries its time (milliseconds << ID_TIME_SHIFT,
// plus a sequence within the millisecond), so id order is (time, arrival)
// order; pages are cut by id, newest first, and full-text matches come out
// already in time order.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/sqlite_db.h"
#include "common/time_text.h"

namespace quelmo::events {

inline constexpr const char* EVENTS_DATABASE_FILE = "events.db";
// Bits of an id below its millisecond: 2,048 events per millisecond, ids
// below 2^53 (exact in JavaScript) until the year 2109.
inline constexpr int ID_TIME_SHIFT = 11;

struct Event {
  std::int64_t id = 0;       // given by the store; ignored by `append`
  std::int64_t time_ms = 0;  // milliseconds since the epoch
  std::string switch_ip;     // "" for events of Quelmo itself
  std::string kind;          // "trap", "syslog", "alert", "recovery", "config_change", ...
  int severity = 6;          // 0 (emergency) to 7 (debug), the syslog scale
  std::string text;
  nlohmann::json data = nlohmann::json::object();  // what else the source said

  bool operator==(const Event&) const = default;
};

// What `query` selects; every member that is set must match.
struct EventFilter {
  std::string switch_ip;                  // "" for any
  bool quelmo_only = false;               // only Quelmo's own events (no switch)
  std::vector<std::string> kinds;         // empty for any
  std::optional<int> max_severity;        // at most this number (more severe)
  std::string text;                       // words that must all appear; "" for any
  std::optional<std::int64_t> since_ms;   // at or after
  std::optional<std::int64_t> until_ms;   // before
  std::size_t limit = 100;                // clamped to 1..MAX_PAGE
  std::optional<std::int64_t> before_id;  // the cursor: older than this event
};

inline constexpr std::size_t MAX_PAGE = 1000;

struct EventPage {
  std::vector<Event> events;         // newest first
  std::optional<std::int64_t> next;  // the cursor of the next page; none at the end
};

// A search text with nothing to search for (only punctuation).
class EventQueryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct EventStoreSettings {
  int retention_days = 30;
  std::int64_t max_bytes = std::int64_t{1} << 30;
  std::size_t queue_capacity = 100'000;  // events waiting for the writer
  std::chrono::milliseconds prune_interval = std::chrono::minutes(10);
};

struct PruneCounts {
  std::int64_t by_age = 0;
  std::int64_t by_size = 0;
};

class EventStore {
 public:
  // Called on the writer thread with each batch once it is committed.
  using Listener = std::function<void(const std::vector<Event>&)>;

  EventStore(std::filesystem::path file, const Clock& clock, EventStoreSettings settings = {});
  // Writes what is still queued, then stops the writer thread.
  ~EventStore();
  EventStore(const EventStore&) = delete;
  EventStore& operator=(const EventStore&) = delete;

  // Opens or creates the database and starts the writer thread. Throws
  // sqlite::SqliteError when the database cannot be opened.
  // REQUIRES: called once.
  void open();
  bool is_open() const { return opened_; }

  // Queues `event` for the writer; never blocks on the disk. A full queue
  // drops its oldest event (counted by `dropped`).
  void append(Event event);
  // Waits until everything appended before the call is committed (returns
  // at once before `open`).
  void flush();
  // Events dropped because the queue was full, since the start.
  std::uint64_t dropped() const;

  // REQUIRES: set before the first `append`.
  void set_listener(Listener listener) { listener_ = std::move(listener); }

  // One page of matching events, newest first. Throws EventQueryError for a
  // search text without words.
  EventPage query(const EventFilter& filter) const;

  // Drops events older than the retention, then the oldest tenth at a time
  // while the database holds more than the size bound. The writer thread
  // calls this every prune interval; tests call it directly.
  PruneCounts prune();

  // New bounds, used from the next prune on.
  void set_retention(int days, std::int64_t max_bytes);

  std::int64_t count() const;
  // Bytes the database's pages hold (free pages not counted).
  std::int64_t used_bytes() const;

 private:
  void run_writer();
  // prune, with a failure logged rather than thrown.
  void prune_logged();
  void write_batch(std::vector<Event>& batch);
  std::int64_t next_id(std::int64_t time_ms);

  const std::filesystem::path file_;
  const Clock& clock_;
  const EventStoreSettings settings_;
  std::atomic<bool> opened_{false};
  std::atomic<int> retention_days_;
  std::atomic<std::int64_t> max_bytes_;
  Listener listener_;

  // Guards the writer connection and last_id_ (the writer thread and prune).
  std::mutex writer_mutex_;
  std::optional<sqlite::Database> writer_;
  std::int64_t last_id_ = 0;

  mutable std::mutex reader_mutex_;
  mutable std::optional<sqlite::Database> reader_;

  // Guards the queue and the counters below.
  mutable std::mutex queue_mutex_;
  std::condition_variable queue_changed_;
  std::condition_variable written_;
  std::deque<Event> queue_;
  std::uint64_t appended_ = 0;  // events accepted into the queue, ever
  std::uint64_t settled_ = 0;   // events written or dropped, ever
  std::uint64_t dropped_ = 0;
  bool stopping_ = false;
  std::thread writer_thread_;
};

}  // namespace quelmo::events
