/*
 * Reads address text with inet_pton, lists a network's hosts by counting up from the masked
 * network number, and orders address texts by numeric value. IPv4 uses a 32-bit number in host
 * byte order. IPv6 uses 16 big-endian bytes, stepped one at a time with a carry. cidr_hosts tries
 * IPv4 first and IPv6 second.
 */
#include "common/ip_network.h"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <optional>

namespace quelmo {
namespace {

using Bytes16 = std::array<unsigned char, 16>;

std::optional<std::uint32_t> parse_ipv4(const std::string& text) {
  in_addr address{};
  if (inet_pton(AF_INET, text.c_str(), &address) != 1) return std::nullopt;
  // Converting to host byte order makes arithmetic and the < comparison follow numeric address
  // order.
  return ntohl(address.s_addr);
}

std::optional<Bytes16> parse_ipv6(const std::string& text) {
  Bytes16 bytes{};
  if (inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) return std::nullopt;
  return bytes;
}

std::string ipv4_text(std::uint32_t value) {
  in_addr address{};
  address.s_addr = htonl(value);
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

std::string ipv6_text(const Bytes16& bytes) {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, bytes.data(), text, sizeof text);
  return text;
}

std::vector<std::string> ipv4_hosts(std::uint32_t address, int prefix, std::size_t limit) {
  if (prefix < 0 || prefix > 32) return {};
  // 64-bit arithmetic lets a /0 hold 2^32 addresses without overflow.
  const std::uint64_t size = std::uint64_t{1} << (32 - prefix);
  const std::uint32_t first = static_cast<std::uint32_t>(address & ~(size - 1));
  std::uint64_t begin = first;
  std::uint64_t end = first + size;  // one past the last address
  // A /31 (size 2) or /32 (size 1) keeps every address.
  if (size > 2) {
    begin += 1;  // the network address
    end -= 1;    // the broadcast address
  }
  std::vector<std::string> hosts;
  for (std::uint64_t value = begin; value < end && hosts.size() < limit; ++value) {
    hosts.push_back(ipv4_text(static_cast<std::uint32_t>(value)));
  }
  return hosts;
}

// Adds `step` (< 2^32) to the 128-bit big-endian number in `bytes`.
void add_to(Bytes16& bytes, std::uint32_t step) {
  std::uint64_t carry = step;
  // The loop stops once no carry is left. For example, ...00ff plus 1 becomes ...0100.
  for (int i = 15; i >= 0 && carry != 0; --i) {
    carry += bytes[i];
    bytes[i] = static_cast<unsigned char>(carry & 0xff);
    carry >>= 8;
  }
}

std::vector<std::string> ipv6_hosts(Bytes16 address, int prefix, std::size_t limit) {
  if (prefix < 0 || prefix > 128) return {};
  for (int bit = prefix; bit < 128; ++bit) {
    // Clears every bit after the prefix, which gives the network address.
    address[bit / 8] &= static_cast<unsigned char>(~(0x80u >> (bit % 8)));
  }
  const int host_bits = 128 - prefix;
  // How many addresses the network holds, capped well above any limit.
  const std::uint64_t size =
      host_bits >= 32 ? (std::uint64_t{1} << 32) : (std::uint64_t{1} << host_bits);
  std::uint64_t count = size;
  if (host_bits >= 2) {
    add_to(address, 1);  // the network address itself is no host
    count -= 1;
  }
  std::vector<std::string> hosts;
  for (std::uint64_t i = 0; i < count && hosts.size() < limit; ++i) {
    hosts.push_back(ipv6_text(address));
    add_to(address, 1);
  }
  return hosts;
}

}  // namespace

std::vector<std::string> cidr_hosts(const std::string& network, int prefix, std::size_t limit) {
  if (const auto v4 = parse_ipv4(network)) return ipv4_hosts(*v4, prefix, limit);
  if (const auto v6 = parse_ipv6(network)) return ipv6_hosts(*v6, prefix, limit);
  return {};
}

bool address_less(const std::string& a, const std::string& b) {
  const auto a4 = parse_ipv4(a);
  const auto b4 = parse_ipv4(b);
  if (a4 && b4) return *a4 < *b4;
  // Any IPv4 address sorts before anything else.
  if (a4 || b4) return a4.has_value();
  const auto a6 = parse_ipv6(a);
  const auto b6 = parse_ipv6(b);
  // std::array compares byte by byte, and for big-endian bytes that matches numeric order.
  if (a6 && b6) return *a6 < *b6;
  if (a6 || b6) return a6.has_value();
  // Text that is not an address sorts after all addresses, in plain string order.
  return a < b;
}

}  // namespace quelmo
