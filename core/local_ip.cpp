#include "core/local_ip.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quelmo {

std::string get_local_ip(const std::string& probe_address) {
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(80);
  if (::inet_pton(AF_INET, probe_address.c_str(), &target.sin_addr) != 1) return "127.0.0.1";
  const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return "127.0.0.1";
  std::string result = "127.0.0.1";
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::connect(sock, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0 &&
      ::getsockname(sock, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
    char text[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text)) result = text;
  }
  ::close(sock);
  return result;
}

}  // namespace quelmo
