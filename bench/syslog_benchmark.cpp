// Syslog ingest: messages parsed a second on one core, and messages the
// receiver takes on loopback from one sender, paced at 20,000/s (what is
// lost) and as fast as the sender can send, against a bare recvfrom loop
// reading the same flood (the peer: the kernel's and the socket's own cost);
// then the whole ingest path: 125 switches sending 160 messages a second
// each (20,000/s, below the per-source limit of 200/s) to the receiver with
// its default limits, every message appended to an events store, and what
// reached the database counted.
//
//   build/bench/syslog_benchmark [seconds of each run, default 5]
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/socket_address.h"
#include "events/event_store.h"
#include "receivers/syslog_message.h"
#include "receivers/syslog_receiver.h"

using namespace quelmo;
using Steady = std::chrono::steady_clock;

namespace {

const std::vector<std::string> DATAGRAMS = {
    "<189>24: 000021: *Mar  1 00:12:34.567 UTC: %LINEPROTO-5-UPDOWN: Line protocol on Interface "
    "GigabitEthernet1/0/1, changed state to down",
    "<13>Dec 16 20:30:00 relay 53: sw1: .Mar  1 00:00:45: %SYS-5-CONFIG_I: Configured from "
    "console by vty0 (127.0.0.1)",
    "<165>1 2003-10-11T22:14:15.003Z mymachine.example.com evntslog - ID47 [exampleSDID@32473 "
    "iut=\"3\" eventSource=\"Application\" eventID=\"1011\"] An application event log entry",
    "<34>Oct 11 22:14:15 mymachine su[230]: 'su root' failed for lonvick on /dev/pts/8",
};

const char* RECEIVER = "127.0.241.10";
const char* SENDER = "127.0.241.11";

double seconds_since(Steady::time_point start) {
  return std::chrono::duration<double>(Steady::now() - start).count();
}

void parse_run(double seconds) {
  const auto received = std::chrono::system_clock::now();
  std::size_t count = 0, bytes = 0;
  const auto start = Steady::now();
  while (seconds_since(start) < seconds) {
    for (int i = 0; i < 1000; ++i, ++count) {
      bytes += parse_syslog(DATAGRAMS[count % DATAGRAMS.size()], received).text.size();
    }
  }
  std::printf("parse:               %10.0f messages/s (one core; %zu text bytes)\n",
              static_cast<double>(count) / seconds_since(start), bytes);
}

// Sends DATAGRAMS in turn to `port` from SENDER: `rate` a second for
// `seconds`, or as fast as it can with a rate of 0. The number sent.
std::size_t send_flood(int port, double rate, double seconds) {
  const auto from = socket_address(SENDER, 0);
  const auto to = socket_address(RECEIVER, static_cast<std::uint16_t>(port));
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (::bind(fd, from->get(), from->length) != 0) std::abort();
  std::size_t sent = 0;
  const auto start = Steady::now();
  for (int tick = 0; seconds_since(start) < seconds; ++tick) {
    // Paced in 1 ms steps; unpaced in steps of 1,000.
    const std::size_t due =
        rate > 0 ? static_cast<std::size_t>(rate * (tick + 1) / 1000.0) : sent + 1000;
    for (; sent < due; ++sent) {
      const std::string& datagram = DATAGRAMS[sent % DATAGRAMS.size()];
      ::sendto(fd, datagram.data(), datagram.size(), 0, to->get(), to->length);
    }
    if (rate > 0) std::this_thread::sleep_until(start + std::chrono::milliseconds(tick + 1));
  }
  ::close(fd);
  return sent;
}

void receiver_run(const char* name, double rate, double seconds) {
  std::atomic<std::size_t> delivered{0};
  SyslogReceiver receiver(
      {.host = RECEIVER, .port = 0, .rate = 1e9, .burst = 1e9},
      [](const std::string& ip) { return ip == SENDER; },
      [&](ReceivedSyslog&&) { delivered.fetch_add(1, std::memory_order_relaxed); });
  receiver.start();
  if (!receiver.running()) std::abort();
  const auto start = Steady::now();
  const std::size_t sent = send_flood(receiver.port(), rate, seconds);
  const double sending = seconds_since(start);
  // What the kernel has queued is still read: wait until nothing more comes.
  for (std::size_t before = ~std::size_t{0}; before != delivered.load();) {
    before = delivered.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  const auto counters = receiver.counters();
  std::printf("receiver %-10s %10.0f messages/s taken (%zu sent in %.1f s, %llu taken, %zu lost)\n",
              name, static_cast<double>(counters.accepted) / sending, sent, sending,
              static_cast<unsigned long long>(counters.accepted), sent - counters.accepted);
}

// The peer: a bare recvfrom loop on its own thread reading the same flood.
void bare_run(double seconds) {
  const auto at = socket_address(RECEIVER, 0);
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int size = 8 * 1024 * 1024;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  if (::bind(fd, at->get(), at->length) != 0) std::abort();
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
  std::atomic<bool> done{false};
  std::atomic<std::size_t> read{0};
  std::thread reader([&] {
    std::string buffer(65536, '\0');
    while (!done) {
      pollfd waiting{fd, POLLIN, 0};
      if (::poll(&waiting, 1, 200) <= 0) continue;
      while (::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT) >= 0) ++read;
    }
  });
  const auto start = Steady::now();
  const std::size_t sent = send_flood(ntohs(bound.sin_port), 0, seconds);
  const double sending = seconds_since(start);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  done = true;
  reader.join();
  ::close(fd);
  std::printf("bare recvfrom flood  %10.0f messages/s read (%zu sent, %zu lost)\n",
              static_cast<double>(read) / sending, sent, sent - read.load());
}

// 125 sources of 127.0.244.x, 160 messages a second each, into the
// receiver with its default per-source limits and on into an events store.
void ingest_run(double seconds) {
  constexpr int SOURCES = 125;
  constexpr double PER_SOURCE = 160;
  char folder[] = "/tmp/quelmo-syslog-bench-XXXXXX";
  if (!::mkdtemp(folder)) std::abort();
  std::size_t sent = 0;
  SyslogCounters counters;
  std::int64_t stored = 0;
  double sending = 0, settled = 0;
  {
    events::EventStore store(std::filesystem::path(folder) / events::EVENTS_DATABASE_FILE,
                             system_clock());
    store.open();
    SyslogReceiver receiver(
        {.host = RECEIVER, .port = 0},
        [](const std::string& ip) { return ip.starts_with("127.0.244."); },
        [&](ReceivedSyslog&& received) {
          events::Event event;
          event.time_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                              received.received.time_since_epoch())
                              .count();
          event.switch_ip = std::move(received.source);
          event.kind = "syslog";
          event.severity = received.message.severity;
          event.text = std::move(received.message.text);
          store.append(std::move(event));
        });
    receiver.start();
    if (!receiver.running()) std::abort();
    const auto to = socket_address(RECEIVER, static_cast<std::uint16_t>(receiver.port()));
    std::vector<int> sockets;
    for (int i = 0; i < SOURCES; ++i) {
      const auto from = socket_address("127.0.244." + std::to_string(i + 1), 0);
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (::bind(fd, from->get(), from->length) != 0) std::abort();
      sockets.push_back(fd);
    }
    const auto start = Steady::now();
    for (int tick = 0; seconds_since(start) < seconds; ++tick) {
      // Each millisecond every source's share, the sources in turn.
      const auto due = static_cast<std::size_t>(SOURCES * PER_SOURCE * (tick + 1) / 1000.0);
      for (; sent < due; ++sent) {
        const std::string& datagram = DATAGRAMS[sent % DATAGRAMS.size()];
        ::sendto(sockets[sent % SOURCES], datagram.data(), datagram.size(), 0, to->get(),
                 to->length);
      }
      std::this_thread::sleep_until(start + std::chrono::milliseconds(tick + 1));
    }
    sending = seconds_since(start);
    for (std::uint64_t before = ~std::uint64_t{0}; before != receiver.counters().received;) {
      before = receiver.counters().received;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    store.flush();
    settled = seconds_since(start);
    counters = receiver.counters();
    stored = store.count();
    receiver.stop();
    for (int fd : sockets) ::close(fd);
  }
  std::filesystem::remove_all(folder);
  std::printf(
      "ingest into the store %8.0f messages/s (%d sources x %.0f/s; %zu sent in %.1f s, %llu "
      "over the rate, %lld stored %.1f s after the start, %zu lost)\n",
      static_cast<double>(stored) / sending, SOURCES, PER_SOURCE, sent, sending,
      static_cast<unsigned long long>(counters.dropped_rate), static_cast<long long>(stored),
      settled, sent - static_cast<std::size_t>(stored));
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 5;
  parse_run(seconds);
  receiver_run("20000/s", 20000, seconds);
  receiver_run("flood", 0, seconds);
  bare_run(seconds);
  ingest_run(seconds);
  return 0;
}
