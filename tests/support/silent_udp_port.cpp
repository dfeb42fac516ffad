/*
 * Binds a UDP socket and runs a reader thread that stores each datagram under mutex_ and never
 * replies; received() copies that store under the same lock. close() sets stopping_, joins the
 * reader and only then closes the descriptor, so the thread never polls a closed one. A second
 * close(), or the destructor after close(), returns at once because fd_ is then -1.
 */
#include "support/silent_udp_port.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "common/socket_address.h"

namespace quelmo::test {

SilentUdpPort::SilentUdpPort(const std::string& address, int port) {
  const auto local = socket_address(address, static_cast<std::uint16_t>(port));
  if (!local) throw std::runtime_error("not an address: " + address);
  fd_ = ::socket(local->family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0 || ::bind(fd_, local->get(), local->length) != 0) {
    const std::string why = std::strerror(errno);
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("cannot bind " + address + ":" + std::to_string(port) + ": " + why);
  }
  SocketAddress bound;
  // getsockname takes the buffer size in length and writes back the actual size; reading the port
  // back gives the system's choice when 0 was asked for.
  bound.length = sizeof bound.storage;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound.storage), &bound.length);
  port_ = bound.port();
  reader_ = std::thread([this] {
    while (!stopping_) {
      pollfd waiting{fd_, POLLIN, 0};
      // The 50 ms poll bounds how long close() waits for the reader to notice stopping_.
      if (::poll(&waiting, 1, 50) <= 0) continue;
      char buffer[65536];
      const ssize_t size = ::recv(fd_, buffer, sizeof buffer, 0);
      if (size < 0) continue;
      std::lock_guard lock(mutex_);
      received_.emplace_back(buffer, static_cast<std::size_t>(size));
    }
  });
}

SilentUdpPort::~SilentUdpPort() { close(); }

std::vector<std::string> SilentUdpPort::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

void SilentUdpPort::close() {
  if (fd_ < 0) return;
  stopping_ = true;
  reader_.join();
  ::close(fd_);
  fd_ = -1;
}

}  // namespace quelmo::test
