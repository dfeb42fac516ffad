// SNMP v2c and v3 GET and GETNEXT walks on the net-snmp library, with every variable
// binding handed back as text: the OID in dotted decimal (no leading dot) and
// the value as described at `render` in snmp_client.cpp (numbers as decimal
// digits, printable octet strings as text, other octet strings as "0x" and
// hex, exception values as the texts below).
//
// Every call opens its own net-snmp session (single-session API) and UDP
// socket and closes them before it returns, so calls on different threads
// share nothing and may run at the same time. `ip` is an IPv4 or IPv6
// address, or a host name looked up at each call (an address that does not
// resolve fails as a connection failure or a walk's setup error). Nothing
// here throws for a failure of the network or of the agent: results say
// what went wrong.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "poller/snmp_credentials.h"

namespace quelmo {

// Value texts of the SNMP exception values.
inline constexpr std::string_view NO_SUCH_OBJECT_TEXT =
    "No Such Object currently exists at this OID";
inline constexpr std::string_view NO_SUCH_INSTANCE_TEXT =
    "No Such Instance currently exists at this OID";
inline constexpr std::string_view END_OF_MIB_VIEW_TEXT = "No more variables left in this MIB View";

// A value the agent really has: not empty and none of the texts above.
inline bool has_snmp_value(std::string_view value) {
  return !value.empty() && value != NO_SUCH_OBJECT_TEXT && value != NO_SUCH_INSTANCE_TEXT &&
         value != END_OF_MIB_VIEW_TEXT;
}

// One variable binding: (OID text, value text).
using SnmpRow = std::pair<std::string, std::string>;
using SnmpRows = std::vector<SnmpRow>;

enum class SnmpStatus {
  ok,
  connection_failure,  // no answer within time-out and retries, or a transport problem
  error,  // the agent answered with a non-zero error status or refused the v3 credentials,
          // or the request was bad
};

// The agent's SNMP engine as a v3 call learnt it: its engine ID as
// lower-case hex digits, and its engine boots and engine time (seconds
// since its last boot), as net-snmp estimates them at the end of the call.
struct SnmpEngine {
  std::string id;
  long boots = 0;
  long time = 0;
};

struct SnmpGetResult {
  SnmpStatus status = SnmpStatus::ok;
  // Why the call failed: the client's description for a connection failure,
  // "SNMP error: " and the RFC 3416 status name (e.g. "SNMP error: genErr")
  // for an error status, and for refused v3 credentials one of:
  //   "SNMPv3: unknown user name"
  //   "SNMPv3: wrong authentication pass phrase or protocol (wrong digest)"
  //   "SNMPv3: wrong privacy pass phrase or protocol (decryption error)"
  //   "SNMPv3: wrong privacy pass phrase or protocol (encrypted requests get
  //    no answer)" (an agent that drops what it cannot decrypt but answers
  //    the same user unencrypted)
  //   "SNMPv3: security level not supported for this user"
  //   "SNMPv3: not in time window"
  //   "SNMPv3: unknown context name"
  //   "SNMPv3: no answer; engine ID 80001f88... also answers at
  //    udp:192.0.2.7:161 (every agent needs its own engine ID)"
  // Empty when ok.
  std::string error;
  SnmpRows values;  // the answer's bindings in the answer's order; empty unless ok
  // Set by a v3 call once the engine ID is learnt, whatever the outcome.
  std::optional<SnmpEngine> engine;

  bool ok() const { return status == SnmpStatus::ok; }
};

struct SnmpWalkResult {
  SnmpRows rows;  // in the order read
  // Set only when no session could be opened (e.g. an address that does not
  // resolve); `rows` is then empty. Timeouts and agent errors leave it empty.
  std::string setup_error;
  // The walk ended because a request got no answer within its time-out and
  // retries (the rows read before are kept).
  bool timed_out = false;
  // The walk ended because the agent refused the v3 credentials or context,
  // in the words of SnmpGetResult::error ("SNMPv3: ..."); `timed_out` is
  // then false, even where the refusal showed as silence. Empty otherwise.
  std::string error;
  // Set by a v3 walk once the engine ID is learnt, whatever the outcome.
  std::optional<SnmpEngine> engine;
};

// One GET request carrying one binding per OID of `oids`, in that order, to
// UDP `port` of `ip`. Waits `timeout` seconds per attempt and retransmits
// `retries` times. An OID the agent lacks is not a failure: its value is the
// noSuchObject or noSuchInstance text.
SnmpGetResult async_get(const std::string& ip, const std::string& community,
                        const std::vector<std::string_view>& oids, int port = 161,
                        double timeout = 5, int retries = 1);

// Reads the subtree under `oid` with one GETNEXT per row, never leaving the
// subtree, and stops after `max_rows` rows, at the end of the subtree, on an
// exception value (that row is not kept), on a time-out or on an error
// status. Rows read before a failure are kept.
SnmpWalkResult async_walk(const std::string& ip, const std::string& community, std::string_view oid,
                          int port = 161, double timeout = 5, int retries = 1, int max_rows = 100);

// The same rows as async_walk (same subtree, order, bound and stop rules),
// read with GETBULK. Each request asks for at most `max_repetitions` rows and
// never more than are still allowed; with `expected_rows` (the table's size
// as the agent announced it, 0 when unknown) it asks for just the rows still
// expected plus one, so the end is seen without rows of the next column;
// without it the first request asks for at most 10, so a short table costs
// the agent little. An agent that answers a GETBULK with an error status
// (tooBig included) or an answer that cannot be read is walked again from
// the start with fewer repetitions (10, then 1), and finally with GETNEXT. A
// time-out ends the walk as it does async_walk's.
SnmpWalkResult async_bulk_walk(const std::string& ip, const std::string& community,
                               std::string_view oid, int port = 161, double timeout = 5,
                               int retries = 1, int max_rows = 100, int max_repetitions = 50,
                               int expected_rows = 0);

// The same three calls with v2c or v3 `credentials` in place of a community.
// A v3 call first learns the agent's engine ID: an agent that does not
// answer that fails as a connection failure (a walk's setup error). Refused
// credentials fail as an error with the texts at SnmpGetResult::error (a
// walk's `error`); pass phrases never appear in an error text.
SnmpGetResult async_get(const std::string& ip, const SnmpCredentials& credentials,
                        const std::vector<std::string_view>& oids, int port = 161,
                        double timeout = 5, int retries = 1);
SnmpWalkResult async_walk(const std::string& ip, const SnmpCredentials& credentials,
                          std::string_view oid, int port = 161, double timeout = 5, int retries = 1,
                          int max_rows = 100);
SnmpWalkResult async_bulk_walk(const std::string& ip, const SnmpCredentials& credentials,
                               std::string_view oid, int port = 161, double timeout = 5,
                               int retries = 1, int max_rows = 100, int max_repetitions = 50,
                               int expected_rows = 0);

}  // namespace quelmo
