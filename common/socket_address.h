// Socket addresses from address texts: the one place where an IPv4 or IPv6
// address text, or a host name where the caller accepts one, becomes what
// sockets (and the SNMP library's transports) are given. Safe from any
// thread; a name lookup blocks for as long as the system's resolver takes.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>

namespace quelmo {

// An IPv4 or IPv6 socket address with its length, as sendto, bind, connect
// and getnameinfo take it.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  int family() const { return storage.ss_family; }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  // The address as numeric text: "192.0.2.1", "2001:db8::1".
  std::string host() const;
  std::uint16_t port() const;
};

enum class HostNames { refused, resolved };

// `text` with `port`: an IPv4 address in dotted decimal or an IPv6 address
// as it is written; a host name only with HostNames::resolved, through the
// system's resolver, its first IPv4 address when it has one (as net-snmp's
// own UDP transport resolves), else its first IPv6 address. None for any
// other text, or a name that does not resolve.
std::optional<SocketAddress> socket_address(const std::string& text, std::uint16_t port,
                                            HostNames names = HostNames::refused);

}  // namespace quelmo
