#include "events/event_store.h"

#include <algorithm>
#include <limits>
#include <string_view>

#include "common/log.h"
#include "events/event_search_text.h"

namespace quelmo::events {
namespace {

using sqlite::Database;
using sqlite::Statement;
using sqlite::Transaction;

auto logger() {
  static auto instance = log::get("events.store");
  return instance;
}

constexpr auto BATCH_GATHERING = std::chrono::milliseconds(50);
constexpr std::size_t BATCH_TARGET = 5000;

constexpr std::int64_t IDS_PER_MS = std::int64_t{1} << ID_TIME_SHIFT;
// The largest millisecond an id can carry.
constexpr std::int64_t MAX_TIME_MS = std::numeric_limits<std::int64_t>::max() / IDS_PER_MS - 1;

std::int64_t first_id_of(std::int64_t time_ms) {
  return std::clamp<std::int64_t>(time_ms, 0, MAX_TIME_MS) * IDS_PER_MS;
}

// Incremental vacuum must be chosen before the first table exists. The
// text index holds no copy of the texts (external content), kept in step by
// triggers; rows are never updated. Its second column, `facets`, exists
// only in the index (nothing ever reads it back): one token each for the
// switch, the kind and the severity, so that a search with those filters
// is answered by the index alone instead of checking every row that holds
// the words (a common word within one switch over ten million events).
constexpr const char* SCHEMA = R"sql(
PRAGMA auto_vacuum = INCREMENTAL;
PRAGMA journal_mode = WAL;
PRAGMA synchronous = NORMAL;
CREATE TABLE IF NOT EXISTS events (
  id INTEGER PRIMARY KEY,
  switch TEXT NOT NULL,
  kind TEXT NOT NULL,
  severity INTEGER NOT NULL,
  text TEXT NOT NULL,
  data TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS events_by_switch ON events (switch, id);
CREATE INDEX IF NOT EXISTS events_by_kind ON events (kind, id);
CREATE VIRTUAL TABLE IF NOT EXISTS events_text USING fts5 (
  text, facets, content = 'events', content_rowid = 'id');
CREATE TRIGGER IF NOT EXISTS events_text_insert AFTER INSERT ON events BEGIN
  INSERT INTO events_text (rowid, text, facets) VALUES (new.id, new.text,
    's' || hex(new.switch) || ' k' || hex(new.kind) || ' v' || new.severity);
END;
CREATE TRIGGER IF NOT EXISTS events_text_delete AFTER DELETE ON events BEGIN
  INSERT INTO events_text (events_text, rowid, text, facets) VALUES ('delete', old.id, old.text,
    's' || hex(old.switch) || ' k' || hex(old.kind) || ' v' || old.severity);
END;
)sql";

// The facet token of a value, as the triggers write it: the letter and the
// value's bytes in upper-case hex (one token whatever the value holds).
std::string facet_token(char letter, std::string_view value) {
  static constexpr char DIGITS[] = "0123456789ABCDEF";
  std::string token(1, letter);
  for (unsigned char c : value) {
    token += DIGITS[c >> 4];
    token += DIGITS[c & 15];
  }
  return token;
}

// The full-text query of `filter`: its words in the text column, and its
// switch, kinds and severity as facets.
std::string match_of(const std::string& search, const EventFilter& filter) {
  std::string match = "text : (" + search + ")";
  if (!filter.switch_ip.empty() || filter.quelmo_only)
    match += " AND facets : " + facet_token('s', filter.switch_ip);
  if (!filter.kinds.empty()) {
    match += " AND (";
    for (std::size_t i = 0; i < filter.kinds.size(); ++i)
      match += (i == 0 ? "facets : " : " OR facets : ") + facet_token('k', filter.kinds[i]);
    match += ")";
  }
  if (filter.max_severity && *filter.max_severity < 7) {
    match += " AND (";
    for (int severity = 0; severity <= *filter.max_severity; ++severity)
      match += (severity == 0 ? "facets : v" : " OR facets : v") + std::to_string(severity);
    match += ")";
  }
  return match;
}

std::int64_t used_bytes_of(Database& db) {
  return (db.scalar("PRAGMA page_count") - db.scalar("PRAGMA freelist_count")) *
         db.scalar("PRAGMA page_size");
}

}  // namespace

EventStore::EventStore(std::filesystem::path file, const Clock& clock, EventStoreSettings settings)
    : file_(std::move(file)),
      clock_(clock),
      settings_(settings),
      retention_days_(settings.retention_days),
      max_bytes_(settings.max_bytes) {}

void EventStore::set_retention(int days, std::int64_t max_bytes) {
  retention_days_ = days;
  max_bytes_ = max_bytes;
}

void EventStore::open() {
  {
    std::lock_guard writer_lock(writer_mutex_);
    std::lock_guard reader_lock(reader_mutex_);
    writer_.emplace(file_);
    writer_->exec(SCHEMA);
    // The text index merges its segments as it grows; with SQLite's default
    // 2 MB cache each merge goes back to the disk.
    writer_->exec("PRAGMA cache_size = -65536");
    writer_->exec("INSERT INTO events_text (events_text, rank) VALUES ('automerge', 16)");
    writer_->exec("INSERT INTO events_text (events_text, rank) VALUES ('crisismerge', 64)");
    writer_->exec("INSERT INTO events_text (events_text, rank) VALUES ('pgsz', 4050)");
    reader_.emplace(file_);
    reader_->exec("PRAGMA cache_size = -32768");
    last_id_ = writer_->scalar("SELECT coalesce(max(id), 0) FROM events");
  }
  opened_ = true;
  writer_thread_ = std::thread([this] { run_writer(); });
}

EventStore::~EventStore() {
  {
    std::lock_guard lock(queue_mutex_);
    stopping_ = true;
  }
  queue_changed_.notify_all();
  if (writer_thread_.joinable()) writer_thread_.join();
}

void EventStore::append(Event event) {
  {
    std::lock_guard lock(queue_mutex_);
    if (queue_.size() >= std::max<std::size_t>(settings_.queue_capacity, 1)) {
      queue_.pop_front();
      ++dropped_;
      ++settled_;
    }
    queue_.push_back(std::move(event));
    ++appended_;
  }
  queue_changed_.notify_one();
}

void EventStore::flush() {
  if (!opened_) return;
  std::unique_lock lock(queue_mutex_);
  const std::uint64_t target = appended_;
  queue_changed_.notify_one();
  written_.wait(lock, [&] { return settled_ >= target; });
}

std::uint64_t EventStore::dropped() const {
  std::lock_guard lock(queue_mutex_);
  return dropped_;
}

void EventStore::run_writer() {
  // Pruned before the first batch too, so that a program restarted often
  // still keeps its bounds; only what was committed before can go.
  prune_logged();
  auto next_prune = std::chrono::steady_clock::now() + settings_.prune_interval;
  std::vector<Event> batch;
  for (;;) {
    bool stop = false;
    {
      std::unique_lock lock(queue_mutex_);
      queue_changed_.wait_until(lock, next_prune, [&] { return stopping_ || !queue_.empty(); });
      // Each commit leaves a segment in the text index that later merges
      // rewrite: a short wait for more makes fewer, larger commits when
      // messages stream in, at the cost of a few milliseconds of delay.
      if (!queue_.empty() && !stopping_) {
        queue_changed_.wait_for(lock, BATCH_GATHERING,
                                [&] { return stopping_ || queue_.size() >= BATCH_TARGET; });
      }
      batch.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
      queue_.clear();
      stop = stopping_;
    }
    if (!batch.empty()) {
      bool written = false;
      try {
        write_batch(batch);
        written = true;
      } catch (const std::exception& e) {
        // A full disk or a broken file: the batch is lost, later ones may
        // still go in.
        logger()->error("{} events not stored: {}", batch.size(), e.what());
      }
      if (written && listener_) {
        try {
          listener_(batch);
        } catch (const std::exception& e) {
          logger()->error("Event listener failed: {}", e.what());
        }
      }
      {
        std::lock_guard lock(queue_mutex_);
        settled_ += batch.size();
      }
      written_.notify_all();
      batch.clear();
    }
    if (std::chrono::steady_clock::now() >= next_prune) {
      prune_logged();
      next_prune = std::chrono::steady_clock::now() + settings_.prune_interval;
    }
    if (stop) {
      std::lock_guard lock(queue_mutex_);
      if (queue_.empty()) return;
    }
  }
}

void EventStore::prune_logged() {
  try {
    prune();
  } catch (const std::exception& e) {
    logger()->error("Pruning the events failed: {}", e.what());
  }
}

std::int64_t EventStore::next_id(std::int64_t time_ms) {
  std::int64_t first = first_id_of(time_ms);
  if (first > last_id_) return last_id_ = first;
  // The newest stored millisecond again (the usual burst): the next id,
  // spilling into the next millisecond when this one is full.
  if (last_id_ < first + IDS_PER_MS) return ++last_id_;
  // An event no newer than the newest stored: the next free id of its
  // millisecond, or of the next one that has room.
  Statement newest_in =
      writer_->prepare("SELECT max(id) FROM events WHERE id >= ?1 AND id < ?1 + ?2");
  for (;;) {
    newest_in.bind(1, first).bind(2, IDS_PER_MS);
    newest_in.step();
    const std::int64_t id = newest_in.is_null(0) ? first : newest_in.integer(0) + 1;
    newest_in.reset();
    if (id < first + IDS_PER_MS) {
      last_id_ = std::max(last_id_, id);
      return id;
    }
    first += IDS_PER_MS;
  }
}

void EventStore::write_batch(std::vector<Event>& batch) {
  std::lock_guard lock(writer_mutex_);
  Transaction transaction(*writer_);
  Statement insert = writer_->prepare(
      "INSERT INTO events (id, switch, kind, severity, text, data) VALUES (?1, ?2, ?3, ?4, ?5, "
      "?6)");
  for (Event& event : batch) {
    event.id = next_id(event.time_ms);
    event.time_ms = event.id >> ID_TIME_SHIFT;
    if (!event.data.is_object()) event.data = nlohmann::json::object();
    insert.bind(1, event.id)
        .bind(2, event.switch_ip)
        .bind(3, event.kind)
        .bind(4, std::int64_t{std::clamp(event.severity, 0, 7)})
        .bind(5, event.text)
        .bind(6, event.data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    insert.run();
  }
  transaction.commit();
}

EventPage EventStore::query(const EventFilter& filter) const {
  std::string search;
  if (!filter.text.empty()) {
    search = fts_query_of(filter.text);
    if (search.empty()) throw EventQueryError("The search text has no letters or digits");
  }
  std::int64_t low = filter.since_ms ? first_id_of(*filter.since_ms) : 0;
  std::int64_t high =
      filter.until_ms ? first_id_of(*filter.until_ms) : std::numeric_limits<std::int64_t>::max();
  if (filter.before_id) high = std::min(high, *filter.before_id);
  const std::size_t limit = std::clamp<std::size_t>(filter.limit, 1, MAX_PAGE);

  // With a search the text index leads: its matches come out newest first
  // and the rows are looked up by id. Without, the table itself (or the
  // index of the switch) is read newest first.
  std::string sql =
      search.empty() ? "SELECT e.id, e.switch, e.kind, e.severity, e.text, e.data FROM events e "
                       "WHERE e.id >= ?1 AND e.id < ?2"
                     : "SELECT e.id, e.switch, e.kind, e.severity, e.text, e.data FROM events_text "
                       "CROSS JOIN events e ON e.id = events_text.rowid WHERE events_text MATCH ?3 "
                       "AND events_text.rowid >= ?1 AND events_text.rowid < ?2";
  if (!filter.switch_ip.empty()) sql += " AND e.switch = ?4";
  if (filter.quelmo_only) sql += " AND e.switch = ''";
  if (filter.max_severity) sql += " AND e.severity <= ?5";
  if (!filter.kinds.empty()) {
    sql += " AND e.kind IN (";
    for (std::size_t i = 0; i < filter.kinds.size(); ++i)
      sql += (i == 0 ? "?" : ", ?") + std::to_string(7 + i);
    sql += ")";
  }
  sql +=
      search.empty() ? " ORDER BY e.id DESC LIMIT ?6" : " ORDER BY events_text.rowid DESC LIMIT ?6";

  std::lock_guard lock(reader_mutex_);
  if (!reader_) return {};
  Statement select = reader_->prepare(sql);
  select.bind(1, low).bind(2, high);
  if (!search.empty()) select.bind(3, match_of(search, filter));
  if (!filter.switch_ip.empty()) select.bind(4, filter.switch_ip);
  if (filter.max_severity) select.bind(5, std::int64_t{*filter.max_severity});
  // One more than the page, to know whether another page follows.
  select.bind(6, static_cast<std::int64_t>(limit + 1));
  for (std::size_t i = 0; i < filter.kinds.size(); ++i)
    select.bind(static_cast<int>(7 + i), filter.kinds[i]);

  EventPage page;
  while (select.step()) {
    if (page.events.size() == limit) {
      page.next = page.events.back().id;
      break;
    }
    Event event;
    event.id = select.integer(0);
    event.time_ms = event.id >> ID_TIME_SHIFT;
    event.switch_ip = select.text(1);
    event.kind = select.text(2);
    event.severity = static_cast<int>(select.integer(3));
    event.text = select.text(4);
    event.data = nlohmann::json::parse(select.text(5), nullptr, false);
    if (!event.data.is_object()) event.data = nlohmann::json::object();
    page.events.push_back(std::move(event));
  }
  return page;
}

PruneCounts EventStore::prune() {
  std::lock_guard lock(writer_mutex_);
  PruneCounts counts;
  if (!writer_) return counts;
  Database& writer = *writer_;
  const std::int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now().time_since_epoch())
          .count();
  {
    Transaction transaction(writer);
    Statement old = writer.prepare("DELETE FROM events WHERE id < ?1");
    old.bind(1, first_id_of(now_ms - std::int64_t{retention_days_.load()} * 86'400'000));
    old.run();
    counts.by_age = writer.changes();
    transaction.commit();
  }
  bool shrunk = counts.by_age > 0;
  while (used_bytes_of(writer) > max_bytes_.load()) {
    const std::int64_t rows = writer.scalar("SELECT count(*) FROM events");
    if (rows == 0) break;
    Transaction transaction(writer);
    Statement oldest = writer.prepare(
        "DELETE FROM events WHERE id IN (SELECT id FROM events ORDER BY id LIMIT ?1)");
    oldest.bind(1, std::max<std::int64_t>(rows / 10, 1));
    oldest.run();
    counts.by_size += writer.changes();
    // Deleted entries leave the text index only when its segments merge;
    // without this the file would not shrink and every row would go.
    writer.exec("INSERT INTO events_text (events_text) VALUES ('optimize')");
    transaction.commit();
    writer.exec("PRAGMA incremental_vacuum");
    shrunk = true;
  }
  if (shrunk) {
    writer.exec("PRAGMA incremental_vacuum");
    writer.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  return counts;
}

std::int64_t EventStore::count() const {
  std::lock_guard lock(reader_mutex_);
  return reader_ ? reader_->scalar("SELECT count(*) FROM events") : 0;
}

std::int64_t EventStore::used_bytes() const {
  std::lock_guard lock(reader_mutex_);
  return reader_ ? used_bytes_of(*reader_) : 0;
}

}  // namespace quelmo::events
