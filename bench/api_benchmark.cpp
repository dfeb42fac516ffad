// Serves GET /api/switches and /api/summary for 1,000 switches (records made
// in memory, 48 interfaces with traffic and a few syslog entries each, and a
// full day of short-term history: a poll a minute for 24 hours) and loads
// them from a second process, wrk, on loopback. Prints the resident memory,
// requests per second and the 99th-percentile latency of each route, and the
// time of "/metrics" scrapes (one after every record was replaced as well)
// and of one switch's history.
#include <fmt/format.h>
#include <httplib.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include "app/app.h"
#include "common/json_file.h"
#include "common/random.h"
#include "common/utf8_text.h"
#include "poller/prometheus_text.h"

namespace {

using quelmo::SwitchData;

// A clock the benchmark moves on by hand, to lay down a day of history.
class SteppedClock final : public quelmo::Clock {
 public:
  explicit SteppedClock(quelmo::TimePoint start) : now_(start) {}
  quelmo::TimePoint now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void advance(std::chrono::seconds by) {
    std::lock_guard lock(mutex_);
    now_ += by;
  }

 private:
  mutable std::mutex mutex_;
  quelmo::TimePoint now_;
};

std::shared_ptr<SwitchData> make_record(const std::string& ip, int n) {
  auto sw = std::make_shared<SwitchData>();
  sw->ip = ip;
  sw->hostname = fmt::format("access-sw{:04d}", n);
  sw->description = "Cisco IOS Software, C2960X Software (C2960X-UNIVERSALK9-M), Version 15.2(7)E4";
  sw->location = fmt::format("Building {}, floor {}", n / 40, n % 8);
  sw->contact = "noc@example.net";
  sw->uptime_ticks = 123456789;
  sw->uptime_str = "14d 6h 56m 7s";
  sw->cpu_1min = n % 30;
  sw->cpu_5min = n % 25;
  sw->mem_used = 120'000'000;
  sw->mem_free = 80'000'000;
  sw->mem_pct = 60.0;
  for (int i = 1; i <= 48; ++i) {
    quelmo::InterfaceInfo interface;
    interface.index = 10100 + i;
    interface.description = fmt::format("GigabitEthernet1/0/{}", i);
    interface.admin_status = "up";
    interface.oper_status = i % 5 ? "up" : "down";
    interface.speed_mbps = 1000;
    interface.counter_bits = 64;
    interface.in_octets = 1'000'000'000ull * static_cast<unsigned>(i);
    interface.out_octets = 7'000'000ull * static_cast<unsigned>(i);
    interface.in_bps = 1e6 * i;
    interface.out_bps = 2e5 * i;
    interface.util_pct = 0.1 * i;
    sw->interfaces.push_back(interface);
  }
  for (int i = 0; i < 5; ++i) {
    quelmo::SyslogEntry entry;
    entry.index = i;
    entry.severity = 4 + i % 3;
    entry.severity_name = "Error";
    entry.message = "%LINK-3-UPDOWN: Interface GigabitEthernet1/0/5, changed state to down";
    sw->syslog_entries.push_back(entry);
  }
  sw->last_poll = "2026-12-15 08:00:00";
  sw->poll_status = "ok";
  sw->poll_ms = 180;
  return sw;
}

double resident_mb() { return quelmo::resident_memory_bytes() / 1024 / 1024; }

// Milliseconds of one GET of `path`, with the given extra headers.
double timed_get(httplib::Client& client, const std::string& path, const httplib::Headers& headers,
                 std::size_t* bytes = nullptr) {
  const auto started = std::chrono::steady_clock::now();
  auto answer = client.Get(path, headers);
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  if (!answer || answer->status != 200) return -1;
  if (bytes) *bytes = answer->body.size();
  return ms;
}

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
  ::pclose(pipe);
  return out;
}

std::string line_with(const std::string& text, const std::string& needle) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line))
    if (line.find(needle) != std::string::npos) return quelmo::utf8::trim(line);
  return "(missing)";
}

}  // namespace

int main() {
  ::mallopt(M_MMAP_THRESHOLD, 1024 * 1024);  // as quelmo's main does
  const auto home =
      std::filesystem::temp_directory_path() / ("quelmo-bench-" + quelmo::random_hex(6));
  std::filesystem::create_directories(home);
  {
    SteppedClock clock(std::chrono::system_clock::now() - std::chrono::hours(24));
    quelmo::AppOptions options;
    options.home = home;
    options.http_host = "127.0.0.1";
    options.http_port = 0;
    options.poll_interval = 3600;
    options.clock = &clock;
    quelmo::App app(options);
    std::ostringstream banner;
    app.start(banner);
    app.monitor.stop_polling();
    const double start_mb = resident_mb();
    std::vector<std::shared_ptr<SwitchData>> records;
    for (int n = 0; n < 1000; ++n) {
      const std::string ip = fmt::format("127.1.{}.{}", n / 250, n % 250 + 1);
      app.monitor.add_switch(ip);
      records.push_back(make_record(ip, n));
    }
    // A day of polls a minute apart: every buffer full.
    const auto filling = std::chrono::steady_clock::now();
    for (int minute = 0; minute < 24 * 60; ++minute) {
      for (auto& record : records) {
        record->cpu_5min = (minute + record->interfaces.size()) % 60;
        for (auto& interface : record->interfaces) *interface.in_bps += 1000;
        app.monitor.history().record(*record);
      }
      clock.advance(std::chrono::seconds(60));
    }
    for (auto& record : records) {
      record->cpu_trend = app.monitor.history().cpu_trend(record->ip);
      app.monitor.store(record);
    }
    std::cout << "a day of history for 1000 switches x 48 interfaces laid down in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - filling)
                     .count()
              << " ms\n";
    std::cout << fmt::format(
        "resident memory: {:.1f} MB at start, {:.1f} MB with records and history\n", start_mb,
        resident_mb());
    app.serve_in_background();
    usleep(200000);

    httplib::Client client("127.0.0.1", app.http_port());
    const std::string password =
        quelmo::utf8::trim(quelmo::read_text_file(app.data_dir.file("initial_admin_password")));
    auto login =
        client.Post("/login", httplib::Params{{"username", "admin"}, {"password", password}});
    if (!login || login->status != 302) {
      std::cerr << "login failed\n";
      return 1;
    }
    const std::string set_cookie = login->get_header_value("Set-Cookie");
    const std::string cookie = set_cookie.substr(0, set_cookie.find(';'));
    auto sample = client.Get("/api/switches", {{"Cookie", cookie}});
    std::cout << "switches: 1000, /api/switches body " << (sample ? sample->body.size() : 0)
              << " bytes\n";

    // Two clients stand for a few dashboards refreshing at once, eight for a
    // crowd; wrk runs on one thread so that the server keeps a core.
    for (const int clients : {2, 8})
      for (const std::string path : {"/api/switches", "/api/summary"}) {
        const std::string command =
            fmt::format("wrk -t1 -c{} -d8s --latency -H 'Cookie: {}' http://127.0.0.1:{}{} 2>&1",
                        clients, cookie, app.http_port(), path);
        const std::string out = run(command);
        std::cout << clients << " clients " << path << ": " << line_with(out, "Requests/sec")
                  << ", p50 " << line_with(out, " 50% ") << ", p99 " << line_with(out, " 99% ")
                  << ", " << line_with(out, "Transfer/sec") << "\n";
        if (out.find("Non-2xx") != std::string::npos) {
          std::cout << "  answers were not 200: " << line_with(out, "Non-2xx") << "\n";
          return 1;
        }
      }

    // The exposition text alone, then scrapes: plain, and gzip as Prometheus
    // asks for.
    {
      const auto started = std::chrono::steady_clock::now();
      const auto text = quelmo::prometheus_text(app.monitor.get_all(), {});
      std::cout << fmt::format(
          "metrics text: {} bytes made in {:.0f} ms\n", text.size(),
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
              .count());
    }
    const std::string token = app.metrics_token.value();
    for (const bool gzip : {false, true}) {
      httplib::Headers headers{{"Authorization", "Bearer " + token}};
      if (gzip) headers.emplace("Accept-Encoding", "gzip");
      client.set_decompress(false);
      std::size_t bytes = 0;
      std::string times;
      for (int i = 0; i < 5; ++i)
        times +=
            fmt::format("{}{:.0f}", i ? ", " : "", timed_get(client, "/metrics", headers, &bytes));
      std::cout << "/metrics" << (gzip ? " (gzip)" : "") << ": " << bytes
                << " bytes, ms per scrape: " << times << "\n";
    }
    // Scrapes keep each switch's samples until a poll replaces its record:
    // after a whole poll cycle, every one is made again.
    for (const auto& record : app.monitor.get_all())
      app.monitor.store(std::make_shared<SwitchData>(*record));
    std::cout << fmt::format("/metrics after every switch was polled again: {:.0f} ms\n",
                             timed_get(client, "/metrics", {{"Authorization", "Bearer " + token}}));
    std::size_t history_bytes = 0;
    const double history_ms =
        timed_get(client, "/api/switch/127.1.0.1/history", {{"Cookie", cookie}}, &history_bytes);
    std::cout << fmt::format("/api/switch/<ip>/history: {} bytes in {:.1f} ms\n", history_bytes,
                             history_ms);
    std::cout << fmt::format("resident memory at the end: {:.1f} MB\n", resident_mb());
    app.stop();
  }
  std::filesystem::remove_all(home);
  return 0;
}
