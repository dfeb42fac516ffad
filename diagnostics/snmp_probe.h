// The discovery probe: one SNMP v2c GetRequest for the system group
// (1.3.6.1.2.1.1), built by hand in BER and sent from a socket of its own;
// any datagram that comes back in time counts as an answer. Safe to call
// from any thread.
#pragma once

#include <string>

namespace quelmo::diagnostics {

// The probe datagram for `community` (its bytes as given). Lengths of 128
// and more take the long form of X.690, so any community fits.
std::string snmp_probe_datagram(const std::string& community);

// Sends the probe to `ip` (IPv4 or IPv6) on UDP `port` and waits up to
// `wait_seconds` for any datagram on the probe's socket. False for silence,
// a refused port, an unreachable host or an address that cannot be read.
bool snmp_probe_answers(const std::string& ip, const std::string& community,
                        double wait_seconds = 0.8, int port = 161);

}  // namespace quelmo::diagnostics
