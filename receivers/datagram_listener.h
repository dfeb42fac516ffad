// The UDP port a receiver listens on and the thread that reads it: the
// socket bound unshared (bind_receiver_socket), the receiver's standard
// port falling back to another when it cannot be had (with a warning that
// says why), every datagram read in arrival order and handed to the
// receiver's handler, and a stop that ends the wait at once.
//
// Thread-safety: open, start and stop from the owner's thread; the handler
// runs on the listening thread, one datagram after another, and an
// exception from it drops only that datagram (logged).
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "common/log.h"

namespace quelmo {

class DatagramListener {
 public:
  struct Names {
    const char* what;   // "Syslog", "SNMP trap": the subject of the log lines
    int standard_port;  // the port that falls back
    int fallback_port;
    const char* usual_holder;  // who else may hold the standard port: "another syslog server"
  };
  using Handler = std::function<void(std::string_view datagram, const sockaddr_storage& sender,
                                     socklen_t sender_length)>;

  DatagramListener(Names names, std::shared_ptr<spdlog::logger> logger);
  ~DatagramListener();
  DatagramListener(const DatagramListener&) = delete;
  DatagramListener& operator=(const DatagramListener&) = delete;

  // Binds host:port (0: an ephemeral port); false, logged, when no port
  // could be bound.
  bool open(const std::string& host, int port);
  // The bound socket, for answers. REQUIRES: open succeeded.
  int socket() const { return socket_fd_; }
  // Starts the listening thread. REQUIRES: open succeeded.
  void start(Handler handler);
  // Ends the thread at once (datagrams not yet read are dropped) and closes
  // the socket.
  void stop();

  bool running() const { return running_; }
  // The bound port; 0 before open.
  int port() const { return port_; }

 private:
  void listen();

  const Names names_;
  const std::shared_ptr<spdlog::logger> logger_;
  Handler handler_;
  int socket_fd_ = -1;
  int wake_fd_ = -1;  // an eventfd that ends the thread's wait
  int port_ = 0;
  std::atomic<bool> running_{false};
  std::thread thread_;
};

}  // namespace quelmo
