// IP networks as users type them: listing the host addresses of a network
// (IPv4 and IPv6) and ordering address texts by their numeric value.
// Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace quelmo {

// The host addresses of "`network`/`prefix`" in ascending order, at most
// `limit` of them. Host bits set in `network` are ignored (192.168.1.77/24
// is 192.168.1.0/24). IPv4: every address but the network and broadcast
// addresses; a /31 gives both of its addresses and a /32 its one. IPv6:
// every address but the network address; a /127 gives both, a /128 its one.
// An address or prefix that cannot be read gives an empty list. Never lists
// more than `limit` addresses, however large the network.
std::vector<std::string> cidr_hosts(const std::string& network, int prefix, std::size_t limit);

// True when `a` sorts before `b` by numeric value: IPv4 addresses octet by
// octet (10.0.0.9 before 10.0.0.10), then IPv6 addresses by their bytes,
// then any other text in byte order.
bool address_less(const std::string& a, const std::string& b);

}  // namespace quelmo
