// Readers of the per-switch SNMP tables behind the layer-2 views: interface
// names, states and aliases; the bridge MAC address table; the CDP and LLDP
// neighbour tables; the switches' ARP tables. Each call reads the switch
// live (nothing is cached) and blocks until done.
//
// No reader throws or reports a failure: an unreachable switch, a wrong
// community or a table the switch lacks gives an empty result, and a row
// whose index or value cannot be read is skipped. Free functions without
// shared state, safe from any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "poller/switch_data.h"

namespace quelmo::layer2 {

inline constexpr const char* OID_IF_DESCR = "1.3.6.1.2.1.2.2.1.2";
inline constexpr const char* OID_IF_OPER_STATUS = "1.3.6.1.2.1.2.2.1.8";
inline constexpr const char* OID_IF_ALIAS = "1.3.6.1.2.1.31.1.1.1.18";
inline constexpr const char* OID_DOT1D_TP_FDB_PORT = "1.3.6.1.2.1.17.4.3.1.2";
inline constexpr const char* OID_DOT1D_TP_FDB_STATUS = "1.3.6.1.2.1.17.4.3.1.3";
inline constexpr const char* OID_DOT1D_BASE_PORT_IF_INDEX = "1.3.6.1.2.1.17.1.4.1.2";
inline constexpr const char* OID_CDP_CACHE_DEVICE_ID = "1.3.6.1.4.1.9.9.23.1.2.1.1.6";
inline constexpr const char* OID_CDP_CACHE_DEVICE_PORT = "1.3.6.1.4.1.9.9.23.1.2.1.1.7";
inline constexpr const char* OID_CDP_CACHE_ADDRESS = "1.3.6.1.4.1.9.9.23.1.2.1.1.4";
inline constexpr const char* OID_LLDP_REM_SYS_NAME = "1.0.8802.1.1.2.1.4.1.1.9";
inline constexpr const char* OID_LLDP_REM_PORT_ID = "1.0.8802.1.1.2.1.4.1.1.7";
inline constexpr const char* OID_IP_NET_TO_MEDIA_PHYS_ADDRESS = "1.3.6.1.2.1.4.22.1.2";

// One interface; a member is set only when its column had a row for it.
struct IfaceEntry {
  std::optional<std::string> descr;  // ifDescr
  std::optional<std::string> oper;   // "1" when up, else "0"
  std::optional<std::string> alias;  // ifAlias
};
// Interface index text (the row OID's last sub-identifier) to its entry.
using InterfaceMap = std::map<std::string, IfaceEntry>;

// One MAC-table entry; member names are also its JSON keys.
struct CamEntry {
  int vlan = 0;             // 0 when the switch names no VLAN (no VTP or Q-BRIDGE table)
  std::string bridge_port;  // as read from dot1dTpFdbPort
  std::string if_index;     // "" when the switch maps the bridge port to none
  std::string if_descr;     // "Port {bridge_port}" when the interface has no descr
  std::string if_oper;      // "0" when unknown
  std::string if_alias;     // "" when unknown
};
// MAC text to entry, one per MAC and VLAN, in the order first read.
using CamTable = std::vector<std::pair<std::string, CamEntry>>;

struct CdpNeighbour {
  std::string local_ifindex;   // cdpCacheIfIndex from the row index
  std::string neighbour_id;    // cdpCacheDeviceId
  std::string neighbour_ip;    // dotted quad, or ""
  std::string neighbour_port;  // cdpCacheDevicePort, or ""
};

struct LldpNeighbour {
  std::string local_ifindex;   // lldpRemLocalPortNum from the row index
  std::string neighbour_name;  // lldpRemSysName
  std::string neighbour_ip;    // always ""
  std::string neighbour_port;  // lldpRemPortId, or ""
};

// Time-outs of the readers; tests may shorten them.
struct ReaderTimeouts {
  double client = 3;      // per client request
  double client_fdb = 4;  // per client request of dot1dTpFdbPort
  double command = 5;     // whole snmpwalk run of a fall-back
};

// ifDescr, ifOperStatus and ifAlias, each column through the client walk
// with the snmpwalk command as fall-back when the client walk is empty.
InterfaceMap get_switch_interfaces(const std::string& sw_ip, const SnmpCredentials& credentials,
                                   const ReaderTimeouts& timeouts = {});

// The `oper` member for an ifOperStatus value: "1" when it is 1 or holds
// "up" in any letter case (the label snmpwalk prints), else "0".
std::string interface_oper(std::string_view value);

// The fdb status value of the switch's own addresses, self(4), in both the
// BRIDGE-MIB and the Q-BRIDGE-MIB table.
inline constexpr std::string_view FDB_STATUS_SELF = "4";

// The MAC of an FDB row OID (BRIDGE-MIB or Q-BRIDGE-MIB): its last six
// parts as octets, "AA:BB:..."; none when they are not six octets.
std::optional<std::string> mac_of_fdb_row(std::string_view oid);

// Whether an fdb status value is self(4).
bool is_own_address(std::string_view status);

// An entry for `bridge_port` mapped to `if_index` ("" for none), named from
// `interfaces` ("Port {bridge_port}" when it has no descr).
CamEntry make_cam_entry(int vlan, std::string bridge_port, std::string if_index,
                        const InterfaceMap& interfaces);

// dot1dTpFdbPort and dot1dBasePortIfIndex (each with the command fall-back)
// joined with the interface map. Default SNMP context only (VLAN 1 on a
// Cisco switch; `vlan` stays 0); rows whose dot1dTpFdbStatus is self(4), the
// switch's own addresses, are left out, every other row kept (bridge port 0
// included). vlan_cam.h reads every VLAN.
CamTable get_cam_table(const std::string& sw_ip, const SnmpCredentials& credentials,
                       const ReaderTimeouts& timeouts = {});

// One neighbour per local interface that has a device id (the last row of
// each column wins for an interface), in the order first met; client walk
// only. The address is read only from its "0x" and eight hex digits form.
std::vector<CdpNeighbour> get_cdp_neighbours(const std::string& sw_ip,
                                             const SnmpCredentials& credentials,
                                             const ReaderTimeouts& timeouts = {});

// One neighbour per local port number that has a system name, in the order
// first met; client walk only.
std::vector<LldpNeighbour> get_lldp_neighbours(const std::string& sw_ip,
                                               const SnmpCredentials& credentials,
                                               const ReaderTimeouts& timeouts = {});

// The MAC of `target_ip` from the first switch (in the order given) whose
// ipNetToMediaPhysAddress table holds a row for exactly that address and a
// value that reads as a MAC; none when no switch has one. Only `ip` and
// `snmp.credentials` of each switch are used.
std::optional<std::string> get_mac_from_snmp_arp(const std::vector<SwitchData>& switches,
                                                 const std::string& target_ip,
                                                 const ReaderTimeouts& timeouts = {});

}  // namespace quelmo::layer2
