/*
 * Opens raw loopback TCP connections and drives them by hand: connect_from binds a chosen source
 * address and connects, send_all and receive_until move bytes, and closed_within watches for the
 * peer to close. SlowClients builds a crowd on these helpers. It opens every connection in its
 * constructor and starts a thread that feeds the trickling ones until the destructor stops it,
 * joins it and closes the sockets.
 */
#include "slow_clients.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quelmo::test {

int connect_from(const std::string& source, int port, std::chrono::milliseconds receive_timeout) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(static_cast<std::uint16_t>(port));
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
    ::close(fd);
    return -1;
  }
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(receive_timeout).count();
  // The timeout is split into whole seconds and leftover microseconds, so 1500 ms becomes 1 s and
  // 500000 µs.
  timeval limit{static_cast<time_t>(micros / 1000000), static_cast<suseconds_t>(micros % 1000000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

bool send_all(int fd, std::string_view text) {
  while (!text.empty()) {
    // MSG_NOSIGNAL turns a send to a closed peer into an error instead of SIGPIPE; a partial send
    // drops the part already sent and loops.
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string receive_until(int fd, std::string_view marker) {
  std::string text;
  char buffer[4096];
  // With an empty marker, only a close, an error or a receive timeout ends the loop; the search
  // covers all text so far, so a marker split across two reads is still found.
  while (marker.empty() || text.find(marker) == std::string::npos) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

bool closed_within(int fd, std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    // Data that arrives is read and discarded; only end of stream or a hard error such as a reset
    // counts as closed.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
  }
}

rlim_t raise_open_file_limit() {
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  return files.rlim_cur;
}

SlowClients::SlowClients(int port, int one_byte, int trickling, const std::string& network,
                         int addresses, const std::string& path) {
  int next = 0;
  // Sources cycle through the addresses: with addresses 3, connections come from network+"1", "2",
  // "3", then "1" again.
  auto source = [&] { return network + std::to_string(1 + next++ % addresses); };
  for (int i = 0; i < one_byte; ++i) {
    const int fd = connect_from(source(), port);
    // The first connection that fails ends this batch, so opened() can be below the requested
    // count.
    if (fd < 0) break;
    if (send_all(fd, "G"))
      one_byte_.push_back(fd);
    else
      ::close(fd);
  }
  const std::string head = "POST " + path +
                           " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                           "application/x-www-form-urlencoded\r\nContent-Length: 1000\r\n\r\n";
  for (int i = 0; i < trickling; ++i) {
    const int fd = connect_from(source(), port);
    if (fd < 0) break;
    if (send_all(fd, head))
      trickling_.push_back(fd);
    else
      ::close(fd);
  }
  // Each round sends one byte to every trickling socket without blocking, then sleeps in 100 ms
  // steps so that stop_ is seen quickly.
  trickle_ = std::thread([this] {
    while (!stop_) {
      for (int fd : trickling_) ::send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      for (int i = 0; i < 10 && !stop_; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
}

SlowClients::~SlowClients() {
  stop_ = true;
  // Joining before closing keeps the thread from sending on a closed descriptor.
  trickle_.join();
  for (int fd : one_byte_) ::close(fd);
  for (int fd : trickling_) ::close(fd);
}

}  // namespace quelmo::test
