/*
 * Finds this host's outward IPv4 address. It connects a UDP socket to the probe and reads back the
 * local address the kernel bound to it, falling back to the loopback text on any failure.
 */
#include "core/local_ip.h"

#include <sys/socket.h>
#include <unistd.h>

#include "common/socket_address.h"

namespace quelmo {

std::string get_local_ip(const std::string& probe_address) {
  const auto target = socket_address(probe_address, 80);
  // Only IPv4 targets are probed, because the socket is created AF_INET.
  if (!target || target->family() != AF_INET) return "127.0.0.1";
  const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return "127.0.0.1";
  std::string result = "127.0.0.1";
  SocketAddress local;
  local.length = sizeof local.storage;
  if (::connect(sock, target->get(), target->length) == 0 &&
      ::getsockname(sock, reinterpret_cast<sockaddr*>(&local.storage), &local.length) == 0) {
    if (const std::string text = local.host(); !text.empty()) result = text;
  }
  ::close(sock);
  return result;
}

}  // namespace quelmo
