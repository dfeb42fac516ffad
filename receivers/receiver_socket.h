// The UDP sockets of the receivers (syslog, traps): bound unshared, with a
// deep kernel queue, and the sender's address as the inventory writes it.
//
// Plain functions, safe from any thread.
#pragma once

#include <sys/socket.h>

#include <string>
#include <utility>

namespace quelmo {

// A UDP socket bound to host:port (an IPv6 host takes IPv4 senders too), or
// -1 with the errno of the failure. Never with SO_REUSEADDR or
// SO_REUSEPORT: a port we hold must not be shared with another program,
// which would then read what the switches send, and one that another
// program holds must not be shared either.
std::pair<int, int> bind_receiver_socket(const std::string& host, int port);

// The port `fd` is bound to, or -1.
int bound_port(int fd);

// The sender's address as numeric text: an IPv4 sender on a dual-stack
// socket as dotted decimal, not as "::ffff:a.b.c.d".
std::string sender_address_text(const sockaddr_storage& address);

}  // namespace quelmo
