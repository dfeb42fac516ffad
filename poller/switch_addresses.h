// The IPv4 addresses a switch reports for itself in IP-MIB: the index of
// ipAddrTable (ipAdEntAddr) and the IPv4 rows of ipAddressTable, which
// newer agents keep instead. A switch may send traffic it starts (a TFTP
// upload, say) from any of them, not only from the address it is polled at.
//
// Free functions without shared state, safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "poller/snmp_client.h"

namespace quelmo {

inline constexpr const char* OID_IP_AD_ENT_ADDR = "1.3.6.1.2.1.4.20.1.1";
// ipAddressIfIndex: one row for every address, the address in its index.
inline constexpr const char* OID_IP_ADDRESS_IF_INDEX = "1.3.6.1.2.1.4.34.1.3";

// How many rows of each table are read (a router with many interfaces has
// a few hundred addresses at most).
inline constexpr int MAX_SWITCH_ADDRESSES = 1000;

// The distinct IPv4 addresses (dotted, in the order read) in `ad_ent_rows`
// (rows of ipAdEntAddr) and `address_rows` (rows of a column of
// ipAddressTable); rows whose index is no IPv4 address (IPv6, zoned, cut
// short) are left out, and so is 0.0.0.0.
std::vector<std::string> switch_addresses_from_rows(const SnmpRows& ad_ent_rows,
                                                    const SnmpRows& address_rows);

// Reads both tables from UDP 161 of `ip` (`timeout` seconds per request, one
// retry); the addresses found, empty when the switch does not answer or
// keeps neither table. The second table is not asked for when the first
// request timed out.
std::vector<std::string> read_switch_addresses(const std::string& ip,
                                               const SnmpCredentials& credentials,
                                               double timeout = 5);

}  // namespace quelmo
