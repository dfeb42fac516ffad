// Syslog ingest: messages parsed a second on one core, and messages the
// receiver takes on loopback from one sender, paced at 20,000/s (what is
// lost) and as fast as the sender can send, against a bare recvfrom loop
// reading the same flood (the peer: the kernel's and the socket's own cost).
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
#include <string>
#include <thread>
#include <vector>

#include "common/socket_address.h"
#include "receivers/syslog_message.h"
#include "receivers/syslog_receiver.h"

using namespace quelmo;
using Clock = std::chrono::steady_clock;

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

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void parse_run(double seconds) {
  const auto received = std::chrono::system_clock::now();
  std::size_t count = 0, bytes = 0;
  const auto start = Clock::now();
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
  const auto start = Clock::now();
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
  const auto start = Clock::now();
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
  const auto start = Clock::now();
  const std::size_t sent = send_flood(ntohs(bound.sin_port), 0, seconds);
  const double sending = seconds_since(start);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  done = true;
  reader.join();
  ::close(fd);
  std::printf("bare recvfrom flood  %10.0f messages/s read (%zu sent, %zu lost)\n",
              static_cast<double>(read) / sending, sent, sent - read.load());
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 5;
  parse_run(seconds);
  receiver_run("20000/s", 20000, seconds);
  receiver_run("flood", 0, seconds);
  bare_run(seconds);
  return 0;
}
