// The built-in TFTP server (RFC 1350, octet transfers of 512-byte blocks in
// lock-step) through which switches upload their configuration to the
// backup folder and fetch one back from it.
//
// Nothing is served or accepted unless announced: a write request only for
// a name that a backup under way has announced (TftpGrants::allow_write),
// a read request only for a name a restore under way has announced
// (allow_read), each for as long as the operation holds its Grant.
// Anything else is answered with ERROR 2 "Access violation", also for a
// name that does not exist. A grant is tied to the name, not to the
// sender's address: a switch sends from its outgoing interface, which need
// not be its management address.
//
// An upload is written to a temporary name (which does not end in ".cfg"),
// synced and renamed into place before its last block is acknowledged, so
// a listing never shows half a file and an acknowledged upload is stored.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace quelmo {

class TftpGrants {
 public:
  // Holds an announcement until destroyed.
  class Grant {
   public:
    Grant() = default;
    Grant(Grant&& other) noexcept;
    Grant& operator=(Grant&& other) noexcept;
    ~Grant();

   private:
    friend class TftpGrants;
    Grant(TftpGrants* owner, bool write, std::string name);
    void release();
    TftpGrants* owner_ = nullptr;
    bool write_ = false;
    std::string name_;
  };

  // `name`: the file name as the switch will request it (the served name).
  Grant allow_write(const std::string& name);
  Grant allow_read(const std::string& name);
  bool may_write(const std::string& name) const;
  bool may_read(const std::string& name) const;

 private:
  void release(bool write, const std::string& name);

  mutable std::mutex mutex_;
  std::map<std::string, int> writes_;
  std::map<std::string, int> reads_;
};

struct TftpTimings {
  double timeout = 5;  // seconds a transfer waits for the peer's next packet
  int max_sends = 3;   // sends of one DATA block before a read gives up
};

class TftpServer {
 public:
  static constexpr int DEFAULT_PORT = 69;
  static constexpr int FALLBACK_PORT = 6969;

  // Creates `root` (the backup folder) when missing. Port 0 takes an
  // ephemeral port (tests).
  TftpServer(std::filesystem::path root, TftpGrants& grants, std::string host = "0.0.0.0",
             int port = DEFAULT_PORT, TftpTimings timings = {});
  ~TftpServer();
  TftpServer(const TftpServer&) = delete;
  TftpServer& operator=(const TftpServer&) = delete;

  // Binds the listening socket (port 69 falls back to 6969 when it cannot be
  // had, with a warning when privilege was the reason) and starts the
  // listener. A failed bind is logged and leaves the server down.
  void start();
  // Ends the listener within about a second; transfers under way finish.
  void stop();

  int port() const { return port_; }
  bool running() const { return running_; }
  const std::filesystem::path& root() const { return root_; }

 private:
  struct Peer;
  void serve(int socket_fd);
  void handle_read(std::string packet, Peer peer);
  void handle_write(std::string packet, Peer peer);

  const std::filesystem::path root_;
  TftpGrants& grants_;
  const std::string host_;
  int port_;
  const TftpTimings timings_;
  std::atomic<bool> running_{false};
  std::atomic<int> transfers_{0};
  std::thread listener_;
};

}  // namespace quelmo
