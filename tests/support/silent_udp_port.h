// A UDP port that takes every datagram and answers none: a name server or
// an SNMP agent gone quiet, so that a client's time-out is what ends its
// wait, and a record of what was sent there (a community in a probe, say).
// Bound from construction until close() or destruction; a datagram sent
// after close() is refused by the kernel at once.
//
// One test thread owns an instance; received() may be called from any thread.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quelmo::test {

class SilentUdpPort {
 public:
  // Binds `address`:`port` (port 0: any free port). Throws
  // std::runtime_error when it cannot.
  SilentUdpPort(const std::string& address, int port);
  ~SilentUdpPort();
  SilentUdpPort(const SilentUdpPort&) = delete;
  SilentUdpPort& operator=(const SilentUdpPort&) = delete;

  // The bound port (the one chosen by the system when 0 was asked for).
  int port() const { return port_; }
  // Every datagram received so far, in arrival order.
  std::vector<std::string> received() const;
  // Stops reading and unbinds the port.
  void close();

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;  // guards received_
  std::vector<std::string> received_;
  std::thread reader_;
};

}  // namespace quelmo::test
