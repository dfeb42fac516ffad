// The SNMP trap receiver: UDP notifications from the switches (v1 traps,
// v2c traps and informs, v3 traps), checked against the sending switch's
// own credentials, read into TrapMessage and TrapMeaning and handed to a
// sink.
//
// A datagram is taken only from an address for which `credentials_of`
// gives credentials (a switch of the inventory); others are counted and
// dropped, with one log line a minute at most. v1 and v2c messages are
// accepted only when the switch is spoken to with v2c and the community
// matches; v3 messages only when the switch is spoken to with v3, the user
// and security level match and the message authenticates (and decrypts)
// with its keys, localized to the sender's engine ID, and is not older than
// the sender's clock allows (UsmTimeliness). Each known source may
// send `rate` datagrams a second with bursts of `burst`; the excess is
// counted and dropped, never queued. A datagram that does not decode is
// counted as malformed and dropped.
//
// An accepted inform is acknowledged with its Response. For v3 informs we
// are the authoritative engine: a reportable message for another engine ID
// (the sender's discovery probe) is answered with a Report of our engine ID,
// boots (1: the ID is new at every start) and time; the Response is signed
// and encrypted with the user's keys localized to our engine ID.
//
// The listening port is not shared (no SO_REUSEADDR or SO_REUSEPORT). Port
// 162 falls back to FALLBACK_PORT when it cannot be had.
//
// Thread-safety: start and stop from one thread (the owner's). One
// receiving thread reads the socket and calls both callbacks on it, one
// datagram after another: they must be quick (the sink should only queue
// the trap for its store) and must not call stop. counters() is safe from
// any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "poller/snmp_credentials.h"
#include "receivers/datagram_listener.h"
#include "receivers/snmp_trap_message.h"
#include "receivers/trap_meaning.h"

namespace quelmo {

struct TrapReceiverSettings {
  static constexpr int DEFAULT_PORT = 162;
  std::string host = "0.0.0.0";  // an IPv4 or IPv6 address; "::" takes IPv4 senders too
  int port = DEFAULT_PORT;       // 0: an ephemeral port (tests)
  // REQUIRES: rate > 0 and burst >= 1.
  double rate = 100;   // datagrams a second per source, on average
  double burst = 200;  // datagrams a source may send at once
};

struct ReceivedTrap {
  std::string source;  // the sender's address as numeric text
  std::chrono::system_clock::time_point received;
  TrapMessage message;
  TrapMeaning meaning;
};

struct TrapCounters {
  std::uint64_t received = 0;              // every datagram read
  std::uint64_t accepted = 0;              // handed to the sink
  std::uint64_t dropped_unknown = 0;       // from an address that is not a switch of ours
  std::uint64_t dropped_auth = 0;          // wrong version, community, user, digest or keys
  std::uint64_t dropped_rate = 0;          // over the source's rate
  std::uint64_t malformed = 0;             // not a notification we can read
  std::uint64_t informs_acknowledged = 0;  // Responses sent
};

class TrapReceiver {
 public:
  static constexpr int FALLBACK_PORT = 10162;
  // The credentials the switch at `address` is polled with, or nullopt when
  // no switch of the inventory has that address.
  using CredentialsOf = std::function<std::optional<SnmpCredentials>(const std::string& address)>;
  using Sink = std::function<void(ReceivedTrap&&)>;

  TrapReceiver(TrapReceiverSettings settings, CredentialsOf credentials_of, Sink sink);
  ~TrapReceiver();
  TrapReceiver(const TrapReceiver&) = delete;
  TrapReceiver& operator=(const TrapReceiver&) = delete;

  // Binds the socket, unshared, and starts the receiving thread. Port 162
  // falls back to FALLBACK_PORT when it cannot be had, with a warning that
  // says why (no privilege, or another program holds it). A failed bind is
  // logged and leaves the receiver down (running() false).
  void start();
  // Ends the receiving thread at once; datagrams not yet read are dropped.
  void stop();

  bool running() const { return listener_.running(); }
  // The bound port; 0 before start.
  int port() const { return listener_.port(); }
  TrapCounters counters() const;

 private:
  class Session;  // the listening thread's state: rate buckets, keys, log throttles

  const TrapReceiverSettings settings_;
  const CredentialsOf credentials_of_;
  const Sink sink_;
  DatagramListener listener_;

  std::atomic<std::uint64_t> received_{0}, accepted_{0}, dropped_unknown_{0}, dropped_auth_{0},
      dropped_rate_{0}, malformed_{0}, informs_acknowledged_{0};
};

}  // namespace quelmo
