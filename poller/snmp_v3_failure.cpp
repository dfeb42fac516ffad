/*
 * Turns an SNMPv3 failure into a reason a person can act on. note_engine_answered records, per
 * engine ID, the last transport address that answered. On a time-out, v3_failure_text consults
 * that record to spot two agents sharing one engine ID. On an error, it maps the REPORT error
 * number through usm_report_text. For authPriv time-outs it sends one authNoPriv probe to tell a
 * wrong privacy key from an agent that is down. The record and its mutex are shared by every
 * session in the process.
 */
#include "poller/snmp_v3_failure.h"

// clang-format off
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
// clang-format on

#include <fmt/format.h>

#include <map>
#include <mutex>

namespace quelmo {
namespace {

// SNMP-FRAMEWORK-MIB snmpEngineID.0.
constexpr oid SNMP_ENGINE_ID[] = {1, 3, 6, 1, 6, 3, 10, 2, 1, 1, 0};

// Guards engine_peers, which sessions on any thread read and write.
std::mutex engine_peers_mutex;
// Engine ID bytes -> the transport address ("udp:192.0.2.1:161") that last
// answered as it. One entry per engine met.
std::map<std::string, std::string> engine_peers;

std::string engine_id_bytes(const netsnmp_session& session) {
  return {reinterpret_cast<const char*>(session.securityEngineID), session.securityEngineIDLen};
}

// The other address that answered as `session`'s engine ID, or empty.
std::string other_peer_of_engine(const netsnmp_session& session) {
  // Without a learnt engine ID or a peer name there is nothing to compare, so no conflict is
  // reported.
  if (session.securityEngineIDLen == 0 || session.peername == nullptr) return {};
  const std::lock_guard lock(engine_peers_mutex);
  const auto found = engine_peers.find(engine_id_bytes(session));
  // The same address answering again is no conflict; only a different address counts.
  if (found == engine_peers.end() || found->second == session.peername) return {};
  return found->second;
}

std::string hex_text(const std::string& bytes) {
  std::string out;
  // Two lower-case hex digits per byte, e.g. bytes 0x80 0x00 give "8000".
  for (const char byte : bytes) out += fmt::format("{:02x}", static_cast<unsigned char>(byte));
  return out;
}

// True when the agent answers the session's user at authNoPriv.
bool answers_without_privacy(void* session) {
  // A GET of snmpEngineID.0 at authNoPriv, so the message is authenticated but not encrypted.
  netsnmp_pdu* request = snmp_pdu_create(SNMP_MSG_GET);
  request->securityLevel = SNMP_SEC_LEVEL_AUTHNOPRIV;
  snmp_add_null_var(request, SNMP_ENGINE_ID, OID_LENGTH(SNMP_ENGINE_ID));
  netsnmp_pdu* response = nullptr;
  // Sends on the same single-session handle and waits for the reply. The response is freed right
  // after, since only the status is used.
  const int status = snmp_sess_synch_response(session, request, &response);
  snmp_free_pdu(response);
  // An agent that allows this user only with encryption may answer with an
  // error status or refuse the level: either way it answered.
  return status == STAT_SUCCESS ||
         (status == STAT_ERROR &&
          snmp_sess_session(session)->s_snmp_errno == SNMPERR_UNSUPPORTED_SEC_LEVEL);
}

}  // namespace

std::string usm_report_text(int snmp_errno) {
  switch (snmp_errno) {
    case SNMPERR_UNKNOWN_USER_NAME:
      return "SNMPv3: unknown user name";
    case SNMPERR_AUTHENTICATION_FAILURE:
      return "SNMPv3: wrong authentication pass phrase or protocol (wrong digest)";
    case SNMPERR_DECRYPTION_ERR:
      return "SNMPv3: wrong privacy pass phrase or protocol (decryption error)";
    case SNMPERR_UNSUPPORTED_SEC_LEVEL:
      return "SNMPv3: security level not supported for this user";
    case SNMPERR_NOT_IN_TIME_WINDOW:
      return "SNMPv3: not in time window";
    case SNMPERR_UNKNOWN_ENG_ID:
      return "SNMPv3: unknown engine ID";
    case SNMPERR_BAD_CONTEXT:
      return "SNMPv3: unknown context name";
    default:
      return {};
  }
}

// Records only v3 sessions with a learnt engine ID and a peer name. The latest address to answer
// replaces any earlier one for that engine.
void note_engine_answered(void* session) {
  const netsnmp_session* opened = snmp_sess_session(session);
  if (opened == nullptr || opened->version != SNMP_VERSION_3 || opened->securityEngineIDLen == 0 ||
      opened->peername == nullptr) {
    return;
  }
  const std::lock_guard lock(engine_peers_mutex);
  engine_peers[engine_id_bytes(*opened)] = opened->peername;
}

std::string v3_failure_text(void* session, int status) {
  netsnmp_session* opened = snmp_sess_session(session);
  if (opened == nullptr || opened->version != SNMP_VERSION_3) return {};
  // STAT_ERROR leaves net-snmp's error number on the session, and that number picks the text;
  // unmapped numbers give empty.
  if (status == STAT_ERROR) return usm_report_text(opened->s_snmp_errno);
  // Any status other than a time-out gets no explanation.
  if (status != STAT_TIMEOUT) return {};
  // The shared-engine check comes first because it can explain a time-out at any security level.
  if (const std::string other = other_peer_of_engine(*opened); !other.empty()) {
    return fmt::format(
        "SNMPv3: no answer; engine ID {} also answers at {} (every agent needs its own engine ID)",
        hex_text(engine_id_bytes(*opened)), other);
  }
  // The probe runs only at authPriv and costs one more request, and possibly one more time-out
  // wait.
  if (opened->securityLevel == SNMP_SEC_LEVEL_AUTHPRIV && answers_without_privacy(session)) {
    return "SNMPv3: wrong privacy pass phrase or protocol (encrypted requests get no answer)";
  }
  return {};
}

}  // namespace quelmo
