// The MAC table of every VLAN of a switch. A Cisco switch answers the
// BRIDGE-MIB tables for one VLAN per SNMP context: `community@<vlan>` (v2c)
// or the context `vlan-<id>` (v3). The VLANs come from CISCO-VTP-MIB; where
// the switch offers Q-BRIDGE-MIB's dot1qTpFdbPort instead, that one table
// holds every VLAN (the FDB id in its index) and is read alone.
//
// Reads live, blocks until done, never throws; safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "layer2/table_readers.h"

namespace quelmo::layer2 {

inline constexpr const char* OID_VTP_VLAN_STATE = "1.3.6.1.4.1.9.9.46.1.3.1.1.2";
inline constexpr const char* OID_VTP_VLAN_TYPE = "1.3.6.1.4.1.9.9.46.1.3.1.1.3";
inline constexpr const char* OID_DOT1Q_TP_FDB_PORT = "1.3.6.1.2.1.17.7.1.2.2.1.2";
inline constexpr const char* OID_DOT1Q_TP_FDB_STATUS = "1.3.6.1.2.1.17.7.1.2.2.1.3";

// A VLAN whose table was not read, and why: "no answer" (a walk timed out or
// the context could not be opened), "budget spent" (the switch's time
// budget ran out before its turn) or "cancelled" (the caller stopped the read).
struct SkippedVlan {
  int vlan = 0;
  std::string reason;
};

// The VLANs never asked on a switch, by its address (the settings'); an
// empty function leaves none out.
using LeftOutVlans = std::function<std::set<int>(const std::string& ip)>;

struct VlanCamOptions {
  ReaderTimeouts timeouts{};  // client_fdb is the per-request time-out of a VLAN's walks
  std::size_t vlans_at_once = 4;
  std::chrono::milliseconds budget{60'000};  // per switch; no VLAN starts after it
  std::set<int> left_out{};                  // VLANs never asked
  // Set: once it holds true, no further table of the switch is asked for
  // and the read returns what it has.
  const std::atomic<bool>* cancelled = nullptr;
};

struct VlanCamTable {
  CamTable entries;                  // VLAN by VLAN in VTP order; each entry carries its VLAN
  std::vector<SkippedVlan> skipped;  // in VLAN order
};

// The credentials that read VLAN `vlan`'s bridge tables.
SnmpCredentials vlan_credentials(const SnmpCredentials& credentials, int vlan);

// The VLANs worth a read: operational(1) ethernet(1) rows of vtpVlanTable,
// without 1002-1005 (the FDDI and Token Ring defaults) and `left_out`, in
// number order. Empty when the switch has no VTP table.
std::vector<int> ethernet_vlans(const std::string& ip, const SnmpCredentials& credentials,
                                const VlanCamOptions& options = {});

// Every VLAN's MAC table joined with the interface map; the switch's own
// addresses (status self) left out. Q-BRIDGE when the switch has it, else
// one read per VTP VLAN (`vlans_at_once` at a time, within `budget`), else
// the plain table (VLAN 0) as get_cam_table reads it.
VlanCamTable get_vlan_cam_table(const std::string& ip, const SnmpCredentials& credentials,
                                const VlanCamOptions& options = {});

// [{"vlan", "reason"}, ...]
nlohmann::json skipped_vlans_json(const std::vector<SkippedVlan>& skipped);

}  // namespace quelmo::layer2
