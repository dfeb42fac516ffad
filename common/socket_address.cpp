/*
 * Turns an address text and a port into a SocketAddress. Numeric IPv4 or IPv6 text is parsed
 * directly; only otherwise, and only when the caller allows it, is the text looked up as a name
 * with getaddrinfo. Both paths fill zeroed storage, set the length for the family and store the
 * port in network byte order. host() and port() read the same fields back.
 */
#include "common/socket_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstring>

namespace quelmo {
namespace {

std::optional<SocketAddress> numeric_address(const std::string& text, std::uint16_t port) {
  SocketAddress address;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
  // IPv4 is tried first. Both attempts write into the same zeroed storage, so any fields not set
  // stay zero.
  if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    address.length = sizeof(sockaddr_in);
    return address;
  }
  if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    address.length = sizeof(sockaddr_in6);
    return address;
  }
  return std::nullopt;
}

std::optional<SocketAddress> resolved_address(const std::string& name, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;  // one entry per address, not one per socket type
  addrinfo* found = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) return std::nullopt;
  const addrinfo* chosen = nullptr;
  // The first IPv4 entry wins at once; an IPv6 entry is held only until an IPv4 one turns up.
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET) {
      chosen = entry;
      break;
    }
    if (entry->ai_family == AF_INET6 && chosen == nullptr) chosen = entry;
  }
  std::optional<SocketAddress> address;
  // The length check keeps memcpy inside the storage. The port is set after the copy because the
  // lookup was given no service.
  if (chosen != nullptr && chosen->ai_addrlen <= sizeof(sockaddr_storage)) {
    address.emplace();
    std::memcpy(&address->storage, chosen->ai_addr, chosen->ai_addrlen);
    address->length = chosen->ai_addrlen;
    if (chosen->ai_family == AF_INET) {
      reinterpret_cast<sockaddr_in*>(&address->storage)->sin_port = htons(port);
    } else {
      reinterpret_cast<sockaddr_in6*>(&address->storage)->sin6_port = htons(port);
    }
  }
  ::freeaddrinfo(found);
  return address;
}

}  // namespace

std::string SocketAddress::host() const {
  char text[INET6_ADDRSTRLEN] = {};
  const void* bytes =
      family() == AF_INET6
          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr)
          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr);
  // Only the choice of address field treats every non-IPv6 family as IPv4. inet_ntop still
  // receives the stored family, so an address that was never set gives an empty text.
  if (::inet_ntop(family(), bytes, text, sizeof text) == nullptr) return "";
  return text;
}

std::uint16_t SocketAddress::port() const {
  return family() == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port)
                              : ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
}

std::optional<SocketAddress> socket_address(const std::string& text, std::uint16_t port,
                                            HostNames names) {
  if (auto address = numeric_address(text, port)) return address;
  // An empty text or one holding a NUL byte would name this host, or another.
  if (names == HostNames::refused || text.empty() || text.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  return resolved_address(text, port);
}

}  // namespace quelmo
