// The built-in TFTP server (RFC 1350, octet transfers of 512-byte blocks in
// lock-step) through which switches upload their configuration to the
// backup folder and fetch one back from it.
//
// Nothing is served or accepted unless announced (tftp_grants.h): a write
// request only as the one upload a backup under way has announced, from an
// address of the switch it backs up; a read request only as the one fetch a
// restore under way has announced, from an address of its switch. Anything
// else is answered with ERROR 2 "Access violation" (also for a name that
// does not exist), logged at most once a minute per sender. An upload whose
// grant ended before its last block is discarded.
//
// At most MAX_TRANSFERS transfers run at once, on a fixed pool of threads;
// a request beyond gets ERROR 0 "Server busy" and keeps its grant. The
// listener only reads requests, checks them and hands them on.
//
// The listening port is not shared: no SO_REUSEADDR or SO_REUSEPORT, so no
// other process can bind it beside us and take the switches' uploads, and
// one that holds it already makes the bind fail (see `start`).
//
// An upload is written to a temporary name (which does not end in ".cfg"),
// synced and renamed into place before its last block is acknowledged, so
// a listing never shows half a file and an acknowledged upload is stored.
//
// Thread-safety: start and stop from one thread (the owner's); the
// listener and the transfers share only the grants (their own lock) and
// atomic counters.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "backup/tftp_grants.h"

namespace boost::asio {
class thread_pool;
}

namespace quelmo {

struct TftpTimings {
  double timeout = 5;  // seconds a transfer waits for the peer's next packet
  int max_sends = 3;   // sends of one DATA block before a read gives up
};

class TftpServer {
 public:
  static constexpr int DEFAULT_PORT = 69;
  static constexpr int FALLBACK_PORT = 6969;
  static constexpr int MAX_TRANSFERS = 16;

  // Creates `root` (the backup folder) when missing. Port 0 takes an
  // ephemeral port (tests).
  TftpServer(std::filesystem::path root, TftpGrants& grants, std::string host = "0.0.0.0",
             int port = DEFAULT_PORT, TftpTimings timings = {});
  ~TftpServer();
  TftpServer(const TftpServer&) = delete;
  TftpServer& operator=(const TftpServer&) = delete;

  // Binds the listening socket, unshared, and starts the listener. Port 69
  // falls back to 6969 when it cannot be had, with a warning that says why
  // (no privilege, or another program holds it). A failed bind is logged
  // and leaves the server down.
  void start();
  // Ends the listener within about a second; transfers under way finish
  // (the destructor waits for them).
  void stop();

  int port() const { return port_; }
  bool running() const { return running_; }
  const std::filesystem::path& root() const { return root_; }

 private:
  struct Peer;
  class RefusalLog;
  void serve(int socket_fd);
  // Checks one datagram that arrived at the listening port and starts its
  // transfer on the pool, or answers it with an error.
  void dispatch(int socket_fd, const std::string& packet, const Peer& peer, RefusalLog& refusals);
  void handle_read(const std::string& name, std::uint64_t ticket, const Peer& peer);
  void handle_write(const std::string& name, std::uint64_t ticket, const Peer& peer);

  const std::filesystem::path root_;
  TftpGrants& grants_;
  const std::string host_;
  int port_;
  const TftpTimings timings_;
  std::atomic<bool> running_{false};
  std::atomic<int> transfers_{0};                   // started on the pool and not yet ended
  std::unique_ptr<boost::asio::thread_pool> pool_;  // MAX_TRANSFERS threads
  std::thread listener_;
};

}  // namespace quelmo
