/*
 * Exercises EventStore directly against a database file in a temporary directory, with a manual
 * clock so that age pruning is reproducible. The StoreTest fixture opens a store before each test.
 * Tests append events, call flush so the queued writes land, then read them back through query
 * with an EventFilter, feeding EventPage::next into before_id to page. The cases cover filters and
 * text search, id order within a millisecond, reopening a file, pruning by age and size, and the
 * append queue with its commit listener.
 */
#include "events/event_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <set>

#include "events/event_search_text.h"
#include "test_app.h"

namespace quelmo::events {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t T0 = 1'800'000'000'000;  // ms
constexpr std::int64_t MINUTE = 60'000;
const std::string SW1 = "127.0.245.1";
const std::string SW2 = "127.0.245.2";

// Builds an Event in member order: id, time, switch, kind, severity, text, data. The id is 0 and
// data an empty JSON object, so a stored event with its id reset compares equal.
Event event_of(std::int64_t time_ms, std::string switch_ip, std::string kind, int severity,
               std::string text) {
  return {0,        time_ms,         std::move(switch_ip),    std::move(kind),
          severity, std::move(text), nlohmann::json::object()};
}

std::vector<std::string> texts_of(const EventPage& page) {
  std::vector<std::string> texts;
  for (const Event& event : page.events) texts.push_back(event.text);
  return texts;
}

struct StoreTest : ::testing::Test {
  // store is declared after dir and clock, so both already exist when its constructor takes the
  // path and the clock. open runs before every test body.
  explicit StoreTest(EventStoreSettings settings = {})
      : store(dir.path() / EVENTS_DATABASE_FILE, clock, settings) {
    store.open();
  }
  test::TempDir dir;
  // The clock stands one hour after T0, so events stamped at T0 lie in the past. RetentionTest
  // counts ages from this same instant.
  test::ManualClock clock{TimePoint{std::chrono::milliseconds(T0 + 60 * MINUTE)}};
  EventStore store;
};

using EventStoreFilters = StoreTest;

TEST_F(EventStoreFilters, EachFilterAndTheirCombinationsSelectExactlyTheMatchingEvents) {
  store.append(event_of(T0 + 0 * MINUTE, SW1, "syslog", 5,
                        "%LINK-3-UPDOWN: Interface GigabitEthernet1/0/1, changed state to down"));
  store.append(event_of(T0 + 1 * MINUTE, SW1, "trap", 2, "linkDown GigabitEthernet1/0/10"));
  store.append(
      event_of(T0 + 2 * MINUTE, SW2, "syslog", 3, "%SYS-5-CONFIG_I: Configured from console"));
  store.append(event_of(T0 + 3 * MINUTE, SW2, "alert", 1, "Port GigabitEthernet1/0/1 down"));
  store.append(event_of(T0 + 4 * MINUTE, "", "backup", 6, "Backup of access-2 stored"));
  store.append(event_of(T0 + 5 * MINUTE, SW1, "recovery", 6, "Port GigabitEthernet1/0/1 up"));
  store.flush();

  struct Case {
    const char* name;
    EventFilter filter;
    std::vector<std::string> texts;  // newest first
  };
  const auto f = [](auto adjust) {
    EventFilter filter;
    adjust(filter);
    return filter;
  };
  // Six events one minute apart, oldest first, index 0 to 5. Severity at most 2 keeps the trap (2)
  // and the alert (1). The combined case starts from SW1's 0, 1 and 5, drops the trap by kind and
  // the recovery by severity 6, and leaves 0. The time-range search matches "Port" at 3 and 5
  // regardless of case, and until T0+5 min, being exclusive, removes 5.
  const std::vector<Case> cases = {
      {"switch",
       f([](EventFilter& x) { x.switch_ip = SW2; }),
       {"Port GigabitEthernet1/0/1 down", "%SYS-5-CONFIG_I: Configured from console"}},
      {"one kind",
       f([](EventFilter& x) { x.kinds = {"trap"}; }),
       {"linkDown GigabitEthernet1/0/10"}},
      {"two kinds",
       f([](EventFilter& x) {
         x.kinds = {"alert", "recovery"};
       }),
       {"Port GigabitEthernet1/0/1 up", "Port GigabitEthernet1/0/1 down"}},
      {"severity at most 2",
       f([](EventFilter& x) { x.max_severity = 2; }),
       {"Port GigabitEthernet1/0/1 down", "linkDown GigabitEthernet1/0/10"}},
      {"since is inclusive, until exclusive",
       f([](EventFilter& x) {
         x.since_ms = T0 + 1 * MINUTE;
         x.until_ms = T0 + 3 * MINUTE;
       }),
       {"%SYS-5-CONFIG_I: Configured from console", "linkDown GigabitEthernet1/0/10"}},
      {"text",
       f([](EventFilter& x) { x.text = "GigabitEthernet1/0/1"; }),
       {"Port GigabitEthernet1/0/1 up", "Port GigabitEthernet1/0/1 down",
        "%LINK-3-UPDOWN: Interface GigabitEthernet1/0/1, changed state to down"}},
      {"text with switch, kind and severity",
       f([](EventFilter& x) {
         x.text = "GigabitEthernet1/0/1";
         x.switch_ip = SW1;
         x.kinds = {"syslog", "recovery"};
         x.max_severity = 5;
       }),
       {"%LINK-3-UPDOWN: Interface GigabitEthernet1/0/1, changed state to down"}},
      {"text of Quelmo's own events",
       f([](EventFilter& x) {
         x.text = "stored";
         x.quelmo_only = true;
       }),
       {"Backup of access-2 stored"}},
      {"the index's filter tokens are no words of the text",
       f([](EventFilter& x) { x.text = "v6"; }),
       {}},
      {"text with a time range",
       f([](EventFilter& x) {
         x.text = "port";
         x.until_ms = T0 + 5 * MINUTE;
       }),
       {"Port GigabitEthernet1/0/1 down"}},
      {"nothing matches", f([](EventFilter& x) { x.kinds = {"flapping"}; }), {}},
      {"limit",
       f([](EventFilter& x) { x.limit = 2; }),
       {"Port GigabitEthernet1/0/1 up", "Backup of access-2 stored"}},
  };
  for (const Case& c : cases) EXPECT_EQ(texts_of(store.query(c.filter)), c.texts) << c.name;

  // Every member comes back as it went in.
  EventFilter newest;
  newest.limit = 1;
  Event stored = store.query(newest).events.at(0);
  EXPECT_EQ(stored.time_ms, T0 + 5 * MINUTE);
  // The id holds the event's millisecond above its low ID_TIME_SHIFT bits, so shifting right gives
  // the time back. Zeroing the id lets the whole event be compared.
  EXPECT_EQ(stored.id >> ID_TIME_SHIFT, T0 + 5 * MINUTE);
  stored.id = 0;
  EXPECT_EQ(stored, event_of(T0 + 5 * MINUTE, SW1, "recovery", 6, "Port GigabitEthernet1/0/1 up"));
}

TEST_F(StoreTest, SearchWordsWithQuerySyntaxOrPunctuationAreMatchedAsText) {
  const std::vector<std::string> texts = {
      "%LINK-3-UPDOWN: Interface GigabitEthernet1/0/1, changed state to down",
      "%LINK-3-UPDOWN: Interface GigabitEthernet1/0/10, changed state to up",
      "%SYS-5-CONFIG_I: Configured from console by admin on vty0 (127.0.245.9)",
      "user \"ops\" said NEAR(a b) OR c* AND text:x ^start -minus"};
  // Times run from T0+0 to T0+3 ms, so a later index is newer and comes first.
  for (std::size_t i = 0; i < texts.size(); ++i)
    store.append(event_of(T0 + static_cast<std::int64_t>(i), SW1, "syslog", 5, texts[i]));
  store.flush();
  struct Case {
    std::string q;
    std::vector<std::size_t> matches;  // indexes into texts, newest first
  };
  // Every word of the search must occur: "%LINK-3-UPDOWN up" drops the down message, and "vty0
  // missing-word" finds nothing. Words match whole and regardless of case, so GigabitEthernet1/0/1
  // misses 1/0/10. Query operators, quotes, brackets and a leading minus are read as plain text.
  const std::vector<Case> cases = {
      {"GigabitEthernet1/0/1", {0}},
      {"gigabitethernet1/0/10", {1}},
      {"%LINK-3-UPDOWN", {1, 0}},
      {"%LINK-3-UPDOWN up", {1}},
      {"CONFIG_I 127.0.245.9", {2}},
      {"(127.0.245.9)", {2}},
      {"\"ops\"", {3}},
      {"\"ops", {3}},
      {"NEAR(a b)", {3}},
      {"c* OR", {3}},
      {"text:x", {3}},
      {"^start", {3}},
      {"-minus", {3}},
      {"AND", {3}},
      {"vty0 missing-word", {}},
  };
  for (const Case& c : cases) {
    EventFilter filter;
    filter.text = c.q;
    std::vector<std::string> expected;
    for (std::size_t i : c.matches) expected.push_back(texts[i]);
    EXPECT_EQ(texts_of(store.query(filter)), expected) << c.q;
  }
  EventFilter punctuation_only;
  punctuation_only.text = " %% / -- ";
  // A search made only of punctuation has no word to look for and is refused with EventQueryError.
  EXPECT_THROW(store.query(punctuation_only), EventQueryError);
  // Each word is wrapped in double quotes with any inner quote doubled. A word of punctuation
  // alone, here %, is left out.
  EXPECT_EQ(fts_query_of("a\"b  %  x"), "\"a\"\"b\" \"x\"");
}

// Events arrive out of order and many share a millisecond; paging through
// with the cursor must give each exactly once, newest first, latest arrival
// first within a millisecond, with and without a search.
TEST_F(StoreTest, PagingWithTheCursorGivesEveryEventOnceInOrderEvenWithEqualTimes) {
  struct Sent {
    std::int64_t time_ms;
    int arrival;
  };
  std::vector<Sent> sent;
  for (int i = 0; i < 230; ++i) {
    // Five milliseconds, the third one arriving late (older than the rest).
    const std::int64_t time_ms = i < 200 ? T0 + 10 + (i % 4) : T0 + 5;
    sent.push_back({time_ms, i});
    store.append(event_of(time_ms, i % 2 ? SW1 : SW2, "syslog", 5,
                          "message " + std::to_string(i) + (i % 3 == 0 ? " tagged" : "")));
  }
  store.flush();
  std::sort(sent.begin(), sent.end(), [](const Sent& a, const Sent& b) {
    return a.time_ms != b.time_ms ? a.time_ms > b.time_ms : a.arrival > b.arrival;
  });
  // Every third arrival carries "tagged", so the search pass expects the same order restricted to
  // those 77.
  for (const std::string q : {"", "tagged"}) {
    std::vector<std::string> expected;
    for (const Sent& s : sent) {
      if (q.empty() || s.arrival % 3 == 0)
        expected.push_back("message " + std::to_string(s.arrival) +
                           (s.arrival % 3 ? "" : " tagged"));
    }
    std::vector<std::string> seen;
    std::set<std::int64_t> ids;
    EventFilter filter;
    filter.text = q;
    filter.limit = 7;
    // Seven per page gives 33 pages for 230 events. The bound of 100 only ends a cursor that never
    // runs out. Each page's next becomes the following before_id.
    for (int pages = 0; pages < 100; ++pages) {
      const EventPage page = store.query(filter);
      for (const Event& event : page.events) {
        seen.push_back(event.text);
        EXPECT_TRUE(ids.insert(event.id).second) << "id given twice: " << event.id;
      }
      if (!page.next) break;
      filter.before_id = page.next;
    }
    EXPECT_EQ(seen, expected) << "search " << q;
  }
}

TEST(EventStoreLife, EventsOutliveTheStoreAndLaterOnesOfTheSameMillisecondSortAfter) {
  test::TempDir dir;
  test::ManualClock clock{TimePoint{std::chrono::milliseconds(T0)}};
  {
    EventStore store(dir.path() / EVENTS_DATABASE_FILE, clock);
    store.open();
    store.append(event_of(T0, SW1, "syslog", 5, "first"));
  }  // the destructor writes what is queued
  EventStore store(dir.path() / EVENTS_DATABASE_FILE, clock);
  store.open();
  // The clock has not moved, so "second" shares the millisecond of "first". It comes back first,
  // which shows the reopened store numbers on after the stored id instead of reusing it.
  store.append(event_of(T0, SW1, "syslog", 5, "second"));
  store.flush();
  EXPECT_EQ(texts_of(store.query({})), (std::vector<std::string>{"second", "first"}));
}

// More events in one millisecond than an id has room for spill into the
// next millisecond, keeping their order; a late older one still fits.
TEST_F(StoreTest, ABurstBeyondOneMillisecondsIdsKeepsItsOrder) {
  // With S = 1 << ID_TIME_SHIFT ids per millisecond, 2S + 5 events at T0 need three milliseconds
  // of ids.
  const int burst = 2 * (1 << ID_TIME_SHIFT) + 5;
  for (int i = 0; i < burst; ++i) store.append(event_of(T0, SW1, "syslog", 5, std::to_string(i)));
  // late sits at T0 - 1, older than every burst id, and must still come out last.
  store.append(event_of(T0 - 1, SW1, "syslog", 5, "late"));
  store.flush();
  std::vector<std::string> seen;
  EventFilter filter;
  filter.limit = MAX_PAGE;
  for (;;) {
    const EventPage page = store.query(filter);
    for (const Event& event : page.events) seen.push_back(event.text);
    if (!page.next) break;
    filter.before_id = page.next;
  }
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(burst + 1));
  // Newest first means the last one appended, i = burst - 1, is at index 0, and i = 0 comes just
  // before late.
  for (int i = 0; i < burst; ++i) EXPECT_EQ(seen[burst - 1 - i], std::to_string(i));
  EXPECT_EQ(seen.back(), "late");
}

struct RetentionTest : StoreTest {
  // By the checks below, 30 is the age limit in days, 256 kB is the file bound and 100'000 is the
  // queue length, as QueueTest's 100 shows.
  RetentionTest() : StoreTest(EventStoreSettings{30, 256 * 1024, 100'000, 1h}) {}
};

TEST_F(RetentionTest, OldEventsGoByAgeAndTheOldestGoWhenTheFileOutgrowsItsBound) {
  const std::int64_t now = T0 + 60 * MINUTE;
  const std::int64_t day = 24 * 60 * MINUTE;
  store.append(event_of(now - 31 * day, SW1, "syslog", 5, "older than thirty days"));
  store.append(event_of(now - 29 * day, SW1, "syslog", 5, "twenty-nine days"));
  store.flush();
  PruneCounts pruned = store.prune();
  EXPECT_EQ(pruned.by_age, 1);
  EXPECT_EQ(pruned.by_size, 0);
  EXPECT_EQ(texts_of(store.query({})), std::vector<std::string>{"twenty-nine days"});

  // About 1.5 MB of texts against a bound of 256 kB.
  const int total = 5000;
  for (int i = 0; i < total; ++i) {
    // Times run from now-5000 to now-1 ms, with each text over 300 bytes.
    store.append(event_of(now - total + i, SW2, "syslog", 6,
                          "event " + std::to_string(i) + " " + std::string(300, 'x')));
  }
  store.flush();
  ASSERT_GT(store.used_bytes(), 1'000'000);
  pruned = store.prune();
  EXPECT_GT(pruned.by_size, 0);
  EXPECT_LE(store.used_bytes(), 256 * 1024);
  const std::int64_t left = store.count();
  EXPECT_GT(left, 0);
  // All 5001 rows are young enough to survive by age, so what size pruning removed plus what is
  // left must be every row. That includes the twenty-nine days event, the oldest.
  EXPECT_EQ(left + pruned.by_size, total + 1);
  // What is left is the newest, without a gap.
  EventFilter all;
  all.limit = MAX_PAGE;
  const EventPage page = store.query(all);
  ASSERT_FALSE(page.events.empty());
  EXPECT_EQ(page.events.front().text.substr(0, 10), "event 4999");
  EventFilter search;
  search.text = "twenty-nine";
  EXPECT_TRUE(store.query(search).events.empty()) << "the text index still finds a pruned event";
}

struct QueueTest : StoreTest {
  // A 1 GiB bound keeps size pruning out of the way, and the queue holds 100.
  QueueTest() : StoreTest(EventStoreSettings{30, std::int64_t{1} << 30, 100, 1h}) {}
};

// The writer is held inside the listener; appends go on without waiting,
// the queue keeps the newest 100 and counts the rest as dropped.
TEST_F(QueueTest, AFullQueueDropsItsOldestAndCountsThemWhileAppendsNeverWait) {
  std::promise<void> writer_inside;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<std::int64_t> committed_ids;
  bool visible_when_told = true;
  bool first = true;
  // The listener gets each committed batch. Querying each event's own millisecond from inside it
  // checks that the rows are already readable when the listener runs.
  store.set_listener([&](const std::vector<Event>& batch) {
    for (const Event& event : batch) {
      committed_ids.push_back(event.id);
      EventFilter filter;
      filter.since_ms = event.time_ms;
      filter.until_ms = event.time_ms + 1;
      visible_when_told = visible_when_told && !store.query(filter).events.empty();
    }
    // std::exchange returns true only for the first batch. That call signals writer_inside and
    // then blocks the writer until release is set.
    if (std::exchange(first, false)) {
      writer_inside.set_value();
      released.wait();
    }
  });
  store.append(event_of(T0, SW1, "syslog", 5, "held"));
  writer_inside.get_future().wait();
  // These 1000 appends meet a writer that cannot take from the queue, so only the last 100, queued
  // 900 to 999, stay.
  for (int i = 0; i < 1000; ++i)
    store.append(event_of(T0 + 1 + i, SW1, "syslog", 5, "queued " + std::to_string(i)));
  EXPECT_EQ(store.dropped(), 900u);
  // Release must come before flush, because flush waits for queued writes that the held writer
  // cannot make.
  release.set_value();
  store.flush();

  // 101 is held plus the 100 kept. Newest first, queued 999 is index 0, queued 900 is index 99 and
  // held is index 100.
  EXPECT_EQ(store.count(), 101);
  EventFilter all;
  all.limit = MAX_PAGE;
  const auto texts = texts_of(store.query(all));
  ASSERT_EQ(texts.size(), 101u);
  EXPECT_EQ(texts.front(), "queued 999");
  EXPECT_EQ(texts[100 - 1], "queued 900");
  EXPECT_EQ(texts.back(), "held");
  EXPECT_EQ(committed_ids.size(), 101u);
  EXPECT_TRUE(visible_when_told) << "the listener ran before the commit";
}

}  // namespace
}  // namespace quelmo::events
