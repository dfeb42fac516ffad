// Plain TCP clients on loopback for what an HTTP library hides: a chosen
// source address, a request sent in pieces, the raw answer. And a crowd of
// slow clients (the load that must not keep an ordinary client waiting),
// shared by the engine tests and bench/slow_clients_benchmark.cpp.
#pragma once

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quelmo::test {

// A socket connected from `source` (a 127.x address) to 127.0.0.1:`port`,
// whose receives give up after `receive_timeout`; -1 when it cannot connect.
int connect_from(const std::string& source, int port,
                 std::chrono::milliseconds receive_timeout = std::chrono::seconds(5));
bool send_all(int fd, std::string_view text);
// What the peer sends until `marker` has arrived (empty: until it closes),
// or until a receive times out.
std::string receive_until(int fd, std::string_view marker = {});
// True when the peer has closed (or reset) the connection within `wait`.
bool closed_within(int fd, std::chrono::milliseconds wait);
// Raises the soft limit of open files to the hard one; returns it.
rlim_t raise_open_file_limit();

// `one_byte` connections that send "G" and nothing more, and `trickling`
// that send the head of a POST to `path` with a 1,000-byte body and then
// one byte of the body a second, spread over source addresses
// `network`1 … `network``addresses` (such as "127.0.170."). Closes them all
// when destroyed.
class SlowClients {
 public:
  SlowClients(int port, int one_byte, int trickling, const std::string& network, int addresses,
              const std::string& path = "/login");
  ~SlowClients();
  SlowClients(const SlowClients&) = delete;
  SlowClients& operator=(const SlowClients&) = delete;

  // How many connections were opened and sent their first bytes.
  std::size_t opened() const { return one_byte_.size() + trickling_.size(); }

 private:
  std::vector<int> one_byte_;
  std::vector<int> trickling_;
  std::atomic<bool> stop_{false};
  std::thread trickle_;
};

}  // namespace quelmo::test
