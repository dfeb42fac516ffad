/*
 * Builds an SNMP v2c GetRequest in BER by hand, sends it once from a UDP socket of its own, and
 * polls until a deadline for any reply. ber_length and tlv supply the length and framing for the
 * community and for the whole message, and UdpSocket closes the descriptor on every return.
 */
#include "diagnostics/snmp_probe.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>

#include "common/socket_address.h"

namespace quelmo::diagnostics {
namespace {

// A BER definite length: one byte below 128, else 0x80 + the count of
// length bytes followed by the length, most significant byte first.
std::string ber_length(std::size_t length) {
  // For example, 300 gives the byte 0x82 followed by 0x01 0x2C.
  if (length < 128) return std::string(1, static_cast<char>(length));
  std::string bytes;
  for (std::size_t rest = length; rest > 0; rest >>= 8) {
    // Each lower byte is inserted in front, so the most significant byte comes first.
    bytes.insert(bytes.begin(), static_cast<char>(rest & 0xff));
  }
  return static_cast<char>(0x80 | bytes.size()) + bytes;
}

std::string tlv(unsigned char tag, const std::string& content) {
  return static_cast<char>(tag) + ber_length(content.size()) + content;
}

// Closes the descriptor on every way out.
class UdpSocket {
 public:
  // SOCK_CLOEXEC keeps the descriptor out of programs started through exec.
  explicit UdpSocket(int family) : fd_(socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  ~UdpSocket() {
    if (fd_ >= 0) close(fd_);
  }
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::string snmp_probe_datagram(const std::string& community) {
  using namespace std::string_literals;
  // GetRequest-PDU: request-id 1, error-status 0, error-index 0, one binding
  // of 1.3.6.1.2.1.1 to NULL.
  const std::string pdu =
      "\xA0\x1A"
      "\x02\x04\x00\x00\x00\x01"
      "\x02\x01\x00"
      "\x02\x01\x00"
      "\x30\x0C\x30\x0A\x06\x06\x2B\x06\x01\x02\x01\x01\x05\x00"s;
  const std::string version = "\x02\x01\x01"s;
  // The outer SEQUENCE (0x30) wraps the version, the community as an OCTET STRING (0x04) and the
  // PDU, with each length encoded by ber_length.
  return tlv(0x30, version + tlv(0x04, community) + pdu);
}

bool snmp_probe_answers(const std::string& ip, const std::string& community, double wait_seconds,
                        int port) {
  const auto target = socket_address(ip, static_cast<std::uint16_t>(port));
  if (!target) return false;
  UdpSocket sock(target->family());
  if (sock.fd() < 0) return false;
  const std::string datagram = snmp_probe_datagram(community);
  // A partial send counts as no answer.
  if (sendto(sock.fd(), datagram.data(), datagram.size(), 0, target->get(), target->length) !=
      static_cast<ssize_t>(datagram.size())) {
    return false;
  }
  // The deadline is fixed before polling, so a retry after EINTR does not extend the wait.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(wait_seconds));
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The time left is cut to whole milliseconds: the default 0.8 s gives a first poll of 800 ms,
    // and less than 1 ms left ends the wait.
    if (left.count() <= 0) return false;
    pollfd waiting{sock.fd(), POLLIN, 0};
    const int ready = poll(&waiting, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char reply[256];
    const ssize_t received = recv(sock.fd(), reply, sizeof reply, 0);
    // Any datagram counts, whatever its content and even when empty.
    if (received >= 0) return true;
    if (errno != EINTR) return false;  // an ICMP error reported on the socket
  }
}

}  // namespace quelmo::diagnostics
