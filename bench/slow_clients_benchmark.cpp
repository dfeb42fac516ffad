// GET /login while 1,100 connections have sent one byte and stopped and 200
// uploads trickle a byte a second (tests/support/slow_clients.h, from
// 127.0.173.1 to .30), against the same request on the idle server. Prints
// the latency of each (median and slowest of 20 requests, each on a new
// connection) and their ratio; the target is an answer within 1 s under
// that load.
#include <fmt/format.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <thread>
#include <vector>

#include "app/app.h"
#include "common/random.h"
#include "slow_clients.h"

namespace {

struct Latency {
  double median_ms = 0;
  double slowest_ms = 0;
  int failures = 0;
};

Latency measure_login(int port) {
  std::vector<double> times;
  int failures = 0;
  for (int i = 0; i < 20; ++i) {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(10, 0);
    client.set_read_timeout(10, 0);
    const auto started = std::chrono::steady_clock::now();
    auto answer = client.Get("/login");
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
            .count();
    if (!answer || answer->status != 200) {
      ++failures;
    } else {
      times.push_back(ms);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  Latency latency;
  latency.failures = failures;
  if (!times.empty()) {
    std::sort(times.begin(), times.end());
    latency.median_ms = times[times.size() / 2];
    latency.slowest_ms = times.back();
  }
  return latency;
}

}  // namespace

int main() {
  // Both ends of every connection live in this process.
  if (quelmo::test::raise_open_file_limit() < 3000) {
    std::cerr << "too few file descriptors (3,000 needed)\n";
    return 1;
  }
  const auto home =
      std::filesystem::temp_directory_path() / ("quelmo-bench-" + quelmo::random_hex(6));
  std::filesystem::create_directories(home);
  {
    quelmo::AppOptions options;
    options.home = home;
    options.http_host = "127.0.0.1";
    options.http_port = 0;
    options.poll_interval = 3600;
    options.tftp_address = "127.0.0.1";
    options.tftp_port = 0;
    quelmo::App app(options);
    std::ostringstream banner;
    app.start(banner);
    app.serve_in_background();
    const int port = app.http_port();
    // The listener is bound already; wait until its thread accepts.
    for (int i = 0; i < 200 && !httplib::Client("127.0.0.1", port).Get("/favicon.svg"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));

    const Latency idle = measure_login(port);
    std::cout << fmt::format("GET /login, idle server: median {:.1f} ms, slowest {:.1f} ms\n",
                             idle.median_ms, idle.slowest_ms)
              << std::flush;
    Latency loaded;
    std::size_t opened = 0;
    {
      quelmo::test::SlowClients crowd(port, 1100, 200, "127.0.173.", 30);
      opened = crowd.opened();
      std::this_thread::sleep_for(std::chrono::seconds(1));
      loaded = measure_login(port);
    }
    std::cout << fmt::format(
        "GET /login with {} slow clients: median {:.1f} ms, slowest {:.1f} ms, {} of 20 failed\n",
        opened, loaded.median_ms, loaded.slowest_ms, loaded.failures);
    if (idle.median_ms > 0)
      std::cout << fmt::format("loaded / idle (median): {:.2f}\n",
                               loaded.median_ms / idle.median_ms);
    std::cout << "target: every request answered within 1000 ms under load: "
              << (loaded.failures == 0 && loaded.slowest_ms < 1000 ? "met" : "NOT met") << "\n";
    app.stop();
  }
  std::filesystem::remove_all(home);
  return 0;
}
