#include "poller/snmp_v3_failure.h"

// clang-format off
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
// clang-format on

namespace quelmo {
namespace {

// SNMP-FRAMEWORK-MIB snmpEngineID.0.
constexpr oid SNMP_ENGINE_ID[] = {1, 3, 6, 1, 6, 3, 10, 2, 1, 1, 0};

// True when the agent answers the session's user at authNoPriv.
bool answers_without_privacy(void* session) {
  netsnmp_pdu* request = snmp_pdu_create(SNMP_MSG_GET);
  request->securityLevel = SNMP_SEC_LEVEL_AUTHNOPRIV;
  snmp_add_null_var(request, SNMP_ENGINE_ID, OID_LENGTH(SNMP_ENGINE_ID));
  netsnmp_pdu* response = nullptr;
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

std::string v3_failure_text(void* session, int status) {
  netsnmp_session* opened = snmp_sess_session(session);
  if (opened == nullptr || opened->version != SNMP_VERSION_3) return {};
  if (status == STAT_ERROR) return usm_report_text(opened->s_snmp_errno);
  if (status == STAT_TIMEOUT && opened->securityLevel == SNMP_SEC_LEVEL_AUTHPRIV &&
      answers_without_privacy(session)) {
    return "SNMPv3: wrong privacy pass phrase or protocol (encrypted requests get no answer)";
  }
  return {};
}

}  // namespace quelmo
