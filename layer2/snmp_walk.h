// The two walks of the layer-2 table readers: through the SNMP client inside
// the process, and through net-snmp's outside `snmpwalk` command, with the
// parser of that command's output and the column walk that tries the client
// first and the command only when the client found nothing.
//
// None of these throws or reports a failure to its caller: an unreachable
// agent, a missing table or a failing command gives an empty list (the cause
// is logged). Free functions without shared state, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "poller/snmp_client.h"

namespace quelmo::layer2 {

// Reads the subtree under `oid` of UDP port 161 of `ip` with GETNEXT, waiting
// `timeout` seconds per request with one retry, and stops at the end of the
// subtree, an exception value, an error status, a time-out or `max_rows`
// rows; the rows read until then are kept. Rows carry no leading dot. An
// agent that cannot be reached at all (the address does not resolve, no
// session) gives an empty list and the debug line "SNMP walk {ip} {oid}: {e}".
SnmpRows snmp_walk_sync(const std::string& ip, const SnmpCredentials& credentials,
                        std::string_view oid, double timeout = 3, int max_rows = 500);

// Runs `snmpwalk -On -Oq <ip> <oid>` with `credentials` in a private
// configuration file (no shell, LC_ALL=C, `timeout` seconds for the whole
// run) and parses its output. A command that cannot start, runs out of time
// or ends with a non-zero exit status (no answer, wrong credentials), or
// credentials the command cannot express, give an empty list and the warning
// "snmpwalk cmd failed for {ip} {oid}: {e}". Rows carry the leading dot the
// command prints.
SnmpRows snmpwalk_cmd(const std::string& ip, const SnmpCredentials& credentials,
                      std::string_view oid, double timeout = 5);

// The rows of `snmpwalk -On -Oq` output, in output order: each line trimmed
// and split at its first run of white space into OID and value. Skipped:
// empty lines, lines that start with "No more", lines without a value, and
// rows whose value is an SNMP exception text (what the command prints for an
// empty subtree or the end of the agent's data).
SnmpRows parse_snmpwalk_output(std::string_view output);

// Per-column time-outs of the column walk.
struct ColumnTimeouts {
  double client = 3;   // per request of the client walk
  double command = 5;  // for the whole command walk
};

// The client walk, and only when it gives no row at all, the command walk.
SnmpRows walk_column(const std::string& ip, const SnmpCredentials& credentials,
                     std::string_view oid, const ColumnTimeouts& timeouts);

}  // namespace quelmo::layer2
