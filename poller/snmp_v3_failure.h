// What went wrong with an SNMPv3 request, in words a person can act on:
// the agent's REPORT (unknown user, wrong digest, decryption error,
// unsupported level, time window, unknown context) or, for an agent that
// drops what it cannot decrypt, a check that it still answers the same user
// without encryption. Texts start with "SNMPv3: " and never hold a pass
// phrase.
#pragma once

#include <string>

namespace quelmo {

// The text for net-snmp's error number `snmp_errno` after a REPORT, or empty
// when it is not a refusal of the credentials or context.
std::string usm_report_text(int snmp_errno);

// Remembers that the agent behind the open v3 `session` answered an
// authenticated request as the engine ID the session learnt.
void note_engine_answered(void* session);

// Why the last request on the open v3 `session` (a net-snmp single-session
// handle) failed with `status` (STAT_ERROR or STAT_TIMEOUT), or empty when
// it reads as a plain time-out or transport error. A time-out from an
// agent whose engine ID another address answered as is put down to the
// shared engine ID: net-snmp keeps one engine boots and time per engine ID,
// so it drops the answers of whichever agent booted less often. For a
// time-out at
// authPriv it sends one authenticated, unencrypted GET of the agent's engine
// ID (public in every REPORT anyway): an answer shows that the agent is up
// and the authentication key right, so the privacy key must be wrong. Call
// it only when nothing was read on the session yet, so that a time-out in
// the middle of a walk costs no extra wait.
std::string v3_failure_text(void* session, int status);

}  // namespace quelmo
