// The syslog receiver: UDP datagrams from the switches, read into
// SyslogMessage (syslog_message.h) and handed to a sink.
//
// A datagram is taken only from an address the `is_known_source` callback
// names (a switch of the inventory); others are counted and dropped, with
// one log line a minute at most. Each known source may send `rate` messages
// a second with bursts of `burst` (token buckets); the excess is counted
// and dropped, never queued. An empty datagram is counted as malformed and
// dropped; one of no known layout is counted as malformed and still handed
// on, as a message with the whole datagram as its text.
//
// The listening port is not shared (no SO_REUSEADDR or SO_REUSEPORT): no
// other program can bind beside us and read the switches' messages. Port
// 514 falls back to FALLBACK_PORT when it cannot be had.
//
// Thread-safety: start and stop from one thread (the owner's). One
// receiving thread reads the socket and calls both callbacks on it, one
// datagram after another: they must be quick (the sink should only queue
// the message for its store) and must not call stop. counters() is safe
// from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "receivers/datagram_listener.h"
#include "receivers/syslog_message.h"

namespace quelmo {

struct SyslogReceiverSettings {
  static constexpr int DEFAULT_PORT = 514;
  std::string host = "0.0.0.0";  // an IPv4 or IPv6 address; "::" takes IPv4 senders too
  int port = DEFAULT_PORT;       // 0: an ephemeral port (tests)
  // REQUIRES: rate > 0 and burst >= 1 (the settings' bounds).
  double rate = 200;   // messages a second per source, on average
  double burst = 400;  // messages a source may send at once
};

struct ReceivedSyslog {
  std::string source;  // the sender's address as numeric text
  std::chrono::system_clock::time_point received;
  SyslogMessage message;
};

struct SyslogCounters {
  std::uint64_t received = 0;         // every datagram read
  std::uint64_t accepted = 0;         // handed to the sink
  std::uint64_t dropped_unknown = 0;  // from an address that is not a known source
  std::uint64_t dropped_rate = 0;     // over the source's rate
  std::uint64_t malformed = 0;        // empty, or of no known layout (then still accepted)
};

class SyslogReceiver {
 public:
  static constexpr int FALLBACK_PORT = 5514;
  using SourceCheck = std::function<bool(const std::string& address)>;
  using Sink = std::function<void(ReceivedSyslog&&)>;

  SyslogReceiver(SyslogReceiverSettings settings, SourceCheck is_known_source, Sink sink);
  ~SyslogReceiver();
  SyslogReceiver(const SyslogReceiver&) = delete;
  SyslogReceiver& operator=(const SyslogReceiver&) = delete;

  // Binds the socket, unshared, and starts the receiving thread. Port 514
  // falls back to FALLBACK_PORT when it cannot be had, with a warning that
  // says why (no privilege, or another program holds it). A failed bind is
  // logged and leaves the receiver down (running() false).
  void start();
  // Ends the receiving thread at once; datagrams not yet read are dropped.
  void stop();

  bool running() const { return listener_.running(); }
  // The bound port; 0 before start.
  int port() const { return listener_.port(); }
  SyslogCounters counters() const;

 private:
  struct Session;  // the listening thread's rate buckets and log throttles
  void accept(std::string_view datagram, const std::string& source, Session& session);
  void handle(std::string_view datagram, const std::string& source);

  const SyslogReceiverSettings settings_;
  const SourceCheck is_known_source_;
  const Sink sink_;
  DatagramListener listener_;

  std::atomic<std::uint64_t> received_{0}, accepted_{0}, dropped_unknown_{0}, dropped_rate_{0},
      malformed_{0};
};

}  // namespace quelmo
