// Turns the answers of the standard MIBs that describe a device, rather than
// its ports, into switch facts: the chassis of ENTITY-MIB (model, serial
// number, software) and the CPU load and RAM use of HOST-RESOURCES-MIB, which
// devices without Cisco's own MIBs answer. Pure functions over answered rows;
// the SNMP reads are the poller's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "poller/snmp_client.h"
#include "poller/switch_data.h"

namespace quelmo {

// ENTITY-MIB entPhysicalTable columns.
inline constexpr std::string_view OID_ENT_PHYSICAL_CLASS = "1.3.6.1.2.1.47.1.1.1.1.5";
inline constexpr std::string_view OID_ENT_PHYSICAL_NAME = "1.3.6.1.2.1.47.1.1.1.1.7";
inline constexpr std::string_view OID_ENT_PHYSICAL_SOFTWARE_REV = "1.3.6.1.2.1.47.1.1.1.1.10";
inline constexpr std::string_view OID_ENT_PHYSICAL_SERIAL = "1.3.6.1.2.1.47.1.1.1.1.11";
inline constexpr std::string_view OID_ENT_PHYSICAL_MODEL = "1.3.6.1.2.1.47.1.1.1.1.13";
// entPhysicalClass value of a chassis.
inline constexpr std::string_view ENT_CLASS_CHASSIS = "3";
// A chassis per stack member; more than this is no switch we poll.
inline constexpr std::size_t MAX_CHASSIS = 16;

// HOST-RESOURCES-MIB: hrProcessorLoad (percent over the last minute, one row
// per processor) and the hrStorageTable columns.
inline constexpr std::string_view OID_HR_PROCESSOR_LOAD = "1.3.6.1.2.1.25.3.3.1.2";
inline constexpr std::string_view OID_HR_STORAGE_TYPE = "1.3.6.1.2.1.25.2.3.1.2";
inline constexpr std::string_view OID_HR_STORAGE_UNITS = "1.3.6.1.2.1.25.2.3.1.4";
inline constexpr std::string_view OID_HR_STORAGE_SIZE = "1.3.6.1.2.1.25.2.3.1.5";
inline constexpr std::string_view OID_HR_STORAGE_USED = "1.3.6.1.2.1.25.2.3.1.6";
// hrStorageRam, the type of the physical memory row.
inline constexpr std::string_view HR_STORAGE_RAM = "1.3.6.1.2.1.25.2.1.2";

// The row indices (last arcs) of the chassis among walked entPhysicalClass
// rows, in table order, at most MAX_CHASSIS.
std::vector<std::string> chassis_indices(const SnmpRows& classes);

// The OIDs to GET for the chassis at `indices`: name, model, serial and
// software revision of each, in that order.
std::vector<std::string> chassis_detail_oids(const std::vector<std::string>& indices);

// The chassis from the answer to chassis_detail_oids(indices). The first
// chassis gives the switch's model, serial and version; `sys_descr` gives the
// version when no chassis names one.
HardwareFacts hardware_facts(const std::vector<std::string>& indices, const SnmpRows& details,
                             std::string_view sys_descr);

// The release in a sysDescr text ("..., Version 15.0(2a)EX5, RELEASE ..."
// gives "15.0(2a)EX5"); empty when it names none.
std::string version_from_sys_descr(std::string_view sys_descr);

// The mean of the processors' loads, rounded; nothing when no row holds a
// load.
std::optional<std::int64_t> host_cpu_load(const SnmpRows& loads);

// Bytes used and free of the RAM row of the storage table; nothing when no
// row is of type RAM with a size.
struct MemoryUse {
  std::int64_t used = 0;
  std::int64_t free = 0;
};
std::optional<MemoryUse> host_memory_use(const SnmpRows& types, const SnmpRows& units,
                                         const SnmpRows& sizes, const SnmpRows& used);

}  // namespace quelmo
