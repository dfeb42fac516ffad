// Shares net-snmp's process-wide USM user list between SNMPv3 sessions.
//
// net-snmp keeps one user per (engine ID, user name) for the whole process
// and signs and encrypts every message of that pair with that user's keys.
// Every switch of a network usually has the same v3 user, each switch has
// its own engine ID, and sessions of one pair may run on several threads at
// once. This registry, one mutex for the whole process, remembers which
// credentials made the keys of each pair (as a SHA-256 fingerprint of the
// level, protocols and keys; no pass phrase is kept) and how many sessions
// use them: sessions with the same credentials share the user, a session
// with other credentials replaces the user once nobody uses it, and waits
// until then.
//
// What is left to net-snmp: sessions of other pairs read the user list
// while this registry adds or replaces a user, without a lock of theirs.
// Users are replaced only when a pair's credentials change, which is rare.
#pragma once

#include <array>
#include <cstddef>
#include <string>

struct snmp_session;

namespace quelmo {

using UsmKeyFingerprint = std::array<unsigned char, 32>;

// The fingerprint of what a v3 session's keys are made of: its security
// level, protocol OIDs and derived (not localized) keys, as set in
// `settings` before the session opens.
UsmKeyFingerprint usm_key_fingerprint(const snmp_session& settings);

// One session's use of a (engine ID, user name) pair; the pair is released
// when the use ends. Move-only.
class UsmUserUse {
 public:
  UsmUserUse() = default;
  UsmUserUse(UsmUserUse&& other) noexcept;
  UsmUserUse& operator=(UsmUserUse&& other) noexcept;
  UsmUserUse(const UsmUserUse&) = delete;
  UsmUserUse& operator=(const UsmUserUse&) = delete;
  ~UsmUserUse();

 private:
  friend UsmUserUse use_usm_user(snmp_session& session, const UsmKeyFingerprint& fingerprint,
                                 bool& made);
  UsmUserUse(std::string engine_id, std::string name);
  void release();

  std::string engine_id_;
  std::string name_;
  bool held_ = false;
};

// Makes the USM user of the open v3 `session` hold the keys that
// `fingerprint` describes, and counts the session as its user. REQUIRES:
// `session` is the library's own session of an open handle, opened with
// SNMP_FLAGS_USER_CREATED set (so net-snmp has not made the user) and its
// engine ID learnt. Waits while sessions with other keys use the pair.
// `made` is false when net-snmp could not make the user (the session
// cannot send then); the returned use holds nothing in that case.
UsmUserUse use_usm_user(snmp_session& session, const UsmKeyFingerprint& fingerprint, bool& made);

}  // namespace quelmo
