// The events store under load: how many syslog-like messages per second go
// in through `append` (the writer thread committing them), whether a steady
// 20,000 per second loses any, and how long a text search takes over what is
// stored.
//
//   events_benchmark [--messages N] [--dir FOLDER]
//
// N defaults to 1,000,000 (use 10000000 for the full figure); the database
// is made in a fresh folder under /tmp (or FOLDER) and removed at the end.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "events/event_store.h"

namespace {

using namespace quelmo;
using namespace quelmo::events;
using Steady = std::chrono::steady_clock;

double seconds_since(Steady::time_point start) {
  return std::chrono::duration<double>(Steady::now() - start).count();
}

// Messages as Catalyst switches send them: interfaces, users, addresses and
// session ids give the index many distinct words, as real logs do.
class MessageMaker {
 public:
  Event next(std::int64_t time_ms) {
    Event event;
    event.time_ms = time_ms;
    const int sw = pick(200);
    event.switch_ip = "127.1." + std::to_string(sw / 100) + "." + std::to_string(sw % 100 + 1);
    event.kind = "syslog";
    const std::string port =
        "GigabitEthernet" + std::to_string(pick(4) + 1) + "/0/" + std::to_string(pick(48) + 1);
    const std::string state = pick(2) ? "up" : "down";
    switch (pick(10)) {
      case 0:
      case 1:
      case 2:
        event.severity = 3;
        event.text = "%LINK-3-UPDOWN: Interface " + port + ", changed state to " + state;
        break;
      case 3:
      case 4:
      case 5:
        event.severity = 5;
        event.text = "%LINEPROTO-5-UPDOWN: Line protocol on Interface " + port +
                     ", changed state to " + state;
        break;
      case 6:
        event.severity = 5;
        event.text = "%SYS-5-CONFIG_I: Configured from console by " + user() + " on vty" +
                     std::to_string(pick(16)) + " (127.2." + std::to_string(pick(256)) + "." +
                     std::to_string(pick(256)) + ")";
        break;
      case 7:
        event.severity = 5;
        event.text = "%SEC_LOGIN-5-LOGIN_SUCCESS: Login Success [user: " + user() +
                     "] [Source: 127.2." + std::to_string(pick(256)) + "." +
                     std::to_string(pick(256)) + "] [localport: 22]";
        break;
      default:
        event.severity = 5;
        event.text = "%DOT1X-5-FAIL: Authentication failed for client (" + hex(4) + "." + hex(4) +
                     "." + hex(4) + ") on Interface " + port + " AuditSessionID " + hex(24);
        break;
    }
    event.data = {{"facility", "LOCAL7"}, {"sequence", ++sequence_}};
    return event;
  }

 private:
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }
  std::string user() { return "user" + std::to_string(pick(500)); }
  std::string hex(int digits) {
    static const char* const DIGITS = "0123456789abcdef";
    std::string text;
    for (int i = 0; i < digits; ++i) text += DIGITS[pick(16)];
    return text;
  }
  std::mt19937_64 random_{27};
  std::int64_t sequence_ = 0;
};

struct Search {
  const char* name;
  EventFilter filter;
};

}  // namespace

int main(int argc, char** argv) {
  std::int64_t messages = 1'000'000;
  std::filesystem::path dir;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--messages") {
      messages = std::atoll(argv[i + 1]);
    } else if (option == "--dir") {
      dir = argv[i + 1];
    } else {
      std::fprintf(stderr, "usage: %s [--messages N] [--dir FOLDER]\n", argv[0]);
      return 2;
    }
  }
  if (dir.empty()) {
    char name[] = "/tmp/quelmo-events-bench-XXXXXX";
    if (!mkdtemp(name)) return 1;
    dir = name;
  } else {
    std::filesystem::create_directories(dir);
  }
  const auto now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(system_clock().now().time_since_epoch())
          .count();
  MessageMaker maker;
  {
    // A size bound above what the run stores: every message stays.
    EventStoreSettings settings;
    settings.max_bytes = std::int64_t{64} << 30;
    EventStore store(dir / EVENTS_DATABASE_FILE, system_clock(), settings);
    store.open();

    // Bulk: as fast as the writer commits. The producer hands over chunks
    // no larger than the queue and waits for each, so nothing is dropped
    // and the figure is the writer's sustained rate.
    const std::int64_t span_ms = 29LL * 24 * 3600 * 1000;  // inside the retention
    const std::int64_t chunk = 50'000;
    const auto start = Steady::now();
    for (std::int64_t i = 0; i < messages; ++i) {
      store.append(maker.next(now_ms - span_ms + span_ms * i / messages));
      if ((i + 1) % chunk == 0) store.flush();
    }
    store.flush();
    const double bulk_seconds = seconds_since(start);
    std::printf("ingest: %lld messages in %.1f s = %.0f messages/s (dropped %llu)\n",
                static_cast<long long>(messages), bulk_seconds, messages / bulk_seconds,
                static_cast<unsigned long long>(store.dropped()));

    // Steady: 20,000 per second for 5 s, in 1 ms steps, from one thread.
    const std::uint64_t dropped_before = store.dropped();
    const int rate = 20'000, seconds = 5;
    const auto paced_start = Steady::now();
    for (int ms = 0; ms < seconds * 1000; ++ms) {
      const auto time_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                               system_clock().now().time_since_epoch())
                               .count();
      for (int k = 0; k < rate / 1000; ++k) store.append(maker.next(time_ms));
      std::this_thread::sleep_until(paced_start + std::chrono::milliseconds(ms + 1));
    }
    const double append_seconds = seconds_since(paced_start);
    store.flush();
    std::printf(
        "steady: %d messages/s for %d s: appended in %.2f s, all committed %.2f s after the "
        "start, dropped %llu\n",
        rate, seconds, append_seconds, seconds_since(paced_start),
        static_cast<unsigned long long>(store.dropped() - dropped_before));

    std::printf("database: %.0f MB for %lld events\n", store.used_bytes() / 1e6,
                static_cast<long long>(store.count()));

    const auto with = [](auto adjust) {
      EventFilter filter;
      adjust(filter);
      return filter;
    };
    const std::vector<Search> searches = {
        {"newest page, no filter", {}},
        {"one switch", with([](EventFilter& f) { f.switch_ip = "127.1.1.7"; })},
        {"text: two words", with([](EventFilter& f) { f.text = "user123 vty3"; })},
        {"text: one interface", with([](EventFilter& f) { f.text = "GigabitEthernet3/0/17"; })},
        {"text: one user", with([](EventFilter& f) { f.text = "user123"; })},
        {"text: common (%LINK-3-UPDOWN)", with([](EventFilter& f) { f.text = "%LINK-3-UPDOWN"; })},
        {"text: absent word", with([](EventFilter& f) { f.text = "nosuchword"; })},
        {"text + switch + severity", with([](EventFilter& f) {
           f.text = "GigabitEthernet3/0/17";
           f.switch_ip = "127.1.1.7";
           f.max_severity = 3;
         })},
        {"text: one interface, second week back", with([&](EventFilter& f) {
           f.text = "GigabitEthernet3/0/17 down";
           f.until_ms = now_ms - 14LL * 24 * 3600 * 1000;
         })},
    };
    std::printf("search over %lld events, page of 100, median and worst of 15 runs:\n",
                static_cast<long long>(store.count()));
    for (const Search& search : searches) {
      std::vector<double> times;
      std::size_t found = 0;
      for (int run = 0; run < 15; ++run) {
        const auto start_query = Steady::now();
        found = store.query(search.filter).events.size();
        times.push_back(seconds_since(start_query) * 1000);
      }
      std::sort(times.begin(), times.end());
      std::printf("  %-40s %8.2f ms  %8.2f ms  (%zu found)\n", search.name, times[times.size() / 2],
                  times.back(), found);
    }
  }
  std::filesystem::remove_all(dir);
  return 0;
}
