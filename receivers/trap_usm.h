// The User-based Security Model for SNMPv3 notifications we receive
// (RFC 3414, RFC 3826, RFC 7860 and the AES-192/256 key extensions of the
// Blumenthal and Reeder drafts): checks a message's digest and decrypts its
// scoped PDU with the credentials of the switch that sent it.
//
// For a trap the sender is the authoritative engine, so the keys are
// localized with the message's msgAuthoritativeEngineID. Turning a pass
// phrase into a key hashes a megabyte; UsmKeys remembers the localized keys
// per (credentials, engine ID), so a switch's traps after its first cost an
// HMAC and a decryption.
//
// Not thread-safe: one owner (the receiving thread) uses a UsmKeys.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "poller/snmp_credentials.h"
#include "receivers/snmp_trap_message.h"

namespace quelmo {

enum class UsmCheck {
  ok,
  wrong_user,     // another user name than the switch's
  wrong_level,    // not the switch's security level
  bad_digest,     // the HMAC does not match
  undecryptable,  // the privacy parameters or the ciphertext do not fit
};

std::string_view to_text(UsmCheck check);

class UsmKeys {
 public:
  struct Localized {
    std::string auth;  // localized authentication key
    std::string priv;  // localized (and extended) privacy key
  };

  // The keys of `credentials` localized to `engine_id`. REQUIRES: v3
  // credentials at authNoPriv or authPriv.
  const Localized& keys(const SnmpCredentials& credentials, std::string_view engine_id);

 private:
  // Keyed by a SHA-256 fingerprint of credentials and engine, so that no
  // pass phrase is kept as a key.
  std::map<std::array<unsigned char, 32>, Localized> cache_;
};

// Replay protection for notifications (RFC 3414 3.2 step 7b, as a
// non-authoritative engine): remembers the latest boots and time each
// sending engine has shown in an authentic message, and refuses a message
// from an earlier boot or more than 150 seconds behind that engine's clock.
class UsmTimeliness {
 public:
  using Time = std::chrono::steady_clock::time_point;
  static constexpr std::int64_t WINDOW_SECONDS = 150;
  static constexpr std::int64_t MAX_BOOTS = 2147483647;  // the engine must be reconfigured

  // Whether an authentic message from `engine_id` with `boots` and
  // `engine_time`, received at `now`, is within the window; if it is, the
  // engine's clock moves forward to it.
  bool accept(const std::string& engine_id, std::int64_t boots, std::int64_t engine_time, Time now);

 private:
  struct EngineClock {
    std::int64_t boots;
    std::int64_t time;
    Time seen;  // when `time` was current
  };
  std::map<std::string, EngineClock> engines_;
};

// Checks the v3 message `datagram` (its header `usm`, as decode_snmp_datagram
// read it) against `credentials`: user name, security level, digest, then
// decrypts. On ok `scoped_pdu` holds the plaintext ScopedPDU (with any
// padding of the cipher). REQUIRES: `credentials` are v3.
UsmCheck open_usm_message(std::string_view datagram, const UsmHeader& usm,
                          const SnmpCredentials& credentials, UsmKeys& keys,
                          std::string& scoped_pdu);

// The v3 message carrying `scoped_pdu` back to the sender of `request`
// (an inform to us, the authoritative engine `engine_id` at `boots` and
// `engine_time`): same message id and user, encrypted and signed at the
// level of `credentials` with keys localized to our engine. Empty when it
// cannot be made. REQUIRES: `request` passed open_usm_message with these
// credentials.
std::string seal_usm_message(std::string_view scoped_pdu, const UsmHeader& request,
                             const SnmpCredentials& credentials, UsmKeys& keys,
                             std::string_view engine_id, std::int64_t boots,
                             std::int64_t engine_time);

}  // namespace quelmo
