// The records of one polled switch: `SwitchData` with its lists of
// `InterfaceInfo`, `SyslogEntry` and `Alarm`, the code tables that name
// syslog severities and interface states, the one status rule of the program
// (`SwitchData::overall_status`) and the uptime formatter.
//
// Plain values. The poller builds a new record on every poll; once the
// monitor has stored it, nobody changes it, and it is handed out as
// std::shared_ptr<const SwitchData>. Reading a record from several threads at
// once is safe; the code tables are constant.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/time_text.h"
#include "poller/snmp_client.h"
#include "poller/snmp_credentials.h"

namespace quelmo {

// One row of the switch's syslog history table.
struct SyslogEntry {
  std::int64_t index = 0;     // row index in the history table; higher is newer
  std::string facility;       // as the switch reports it
  std::int64_t severity = 0;  // 1 (most severe) to 8, see SEVERITY_MAP
  std::string severity_name;
  std::string message;
  // Local time the line was logged, worked out from its uptime stamp (see
  // poller/syslog_time.h); a stamp that is not a number stays as the switch
  // sent it, and an empty one reads as the poll time.
  std::string timestamp;
  std::int64_t raw_timestamp = 0;  // hundredths of a second of switch uptime; 0 if not numeric
};

// One environmental alarm.
struct Alarm {
  std::string alarm_type;   // "Temperature", "Voltage" or "Power Supply"
  std::string description;  // e.g. "Temperature sensor abnormal (state 3)"
  std::string severity;     // "Critical", "Major" or "Warning"
  std::string component;    // "Environmental" or "FRU"
  std::string timestamp;    // poll time
  bool active = true;
};

// One row of the switch's interface table.
struct InterfaceInfo {
  std::int64_t index = 0;    // ifIndex
  std::string description;   // ifDescr
  std::string oper_status;   // name from IF_STATUS_MAP
  std::string admin_status;  // name from IF_STATUS_MAP
  double speed_mbps = 0.0;   // a whole number of Mbit/s
  std::int64_t in_errors = 0;
  std::int64_t out_errors = 0;
  std::int64_t in_discards = 0;
  // Octet counters as read: ifHCInOctets/ifHCOutOctets (counter_bits 64),
  // else ifInOctets/ifOutOctets (32); absent when neither answered (0).
  std::optional<std::uint64_t> in_octets{};
  std::optional<std::uint64_t> out_octets{};
  int counter_bits = 0;
  // Traffic since the switch's previous good poll, in bits per second, and
  // the busier direction against `speed_mbps` in percent (one decimal);
  // absent until two good polls exist, across a counter reset, and (util)
  // when the speed is 0.
  std::optional<double> in_bps{};
  std::optional<double> out_bps{};
  std::optional<double> util_pct{};
  std::string alias{};  // ifAlias: the port description an engineer typed
};

// One chassis of the switch's ENTITY-MIB table: a stack or a virtual
// switching pair has one per member.
struct ChassisInfo {
  std::string name;     // entPhysicalName, e.g. "Switch 1 Chassis"
  std::string model;    // entPhysicalModelName
  std::string serial;   // entPhysicalSerialNum
  std::string version;  // entPhysicalSoftwareRev
};

// Model, serial number and software of a switch. They change only with a
// reload or a hardware swap, so they are read once a day, not every poll.
struct HardwareFacts {
  std::string model;    // of the first chassis
  std::string serial;   // of the first chassis
  std::string version;  // of the first chassis, else sysDescr's "Version ..."
  std::vector<ChassisInfo> inventory;
  // When the entity table was last read; unset until it has been.
  std::optional<TimePoint> read_at{};
};

// Which MIB gave the CPU or memory figures.
inline constexpr std::string_view SOURCE_OLD_CISCO_CPU = "OLD-CISCO-CPU-MIB";
inline constexpr std::string_view SOURCE_CISCO_PROCESS = "CISCO-PROCESS-MIB";
inline constexpr std::string_view SOURCE_CISCO_MEMORY_POOL = "CISCO-MEMORY-POOL-MIB";
inline constexpr std::string_view SOURCE_HOST_RESOURCES = "HOST-RESOURCES-MIB";

// One switch as last polled. A record for a switch not yet polled holds only
// `ip` and `snmp`; every other field keeps its default.
struct SwitchData {
  std::string ip;  // the address as configured; the switch's key everywhere
  std::string hostname = "Unknown";
  std::string description;
  std::int64_t uptime_ticks = 0;  // hundredths of a second
  std::string uptime_str;
  std::string location;
  std::string contact;
  std::int64_t cpu_1min = 0;
  std::int64_t cpu_5min = 0;
  std::int64_t mem_used = 0;  // bytes, processor memory pool
  std::int64_t mem_free = 0;
  double mem_pct = 0.0;  // one decimal
  // The MIB that answered for the CPU load and for memory; empty when none
  // did, and the figures above are then no reading at all (not 0 %).
  std::string cpu_source;
  std::string mem_source;
  HardwareFacts hardware;
  std::vector<InterfaceInfo> interfaces;    // ascending index
  std::vector<SyslogEntry> syslog_entries;  // most severe first, newest first within one
  std::vector<Alarm> alarms;                // in the order found
  std::string last_poll;                    // when the poll that made this record began
  std::string poll_status = "unknown";      // "unknown", "ok", "timeout" or "error"
  std::string error_message;                // why the poll failed; empty after a good poll
  // How the switch is spoken to; never part of an answer.
  SwitchSnmp snmp;
  // The v3 agent's engine as this poll learnt it (none over v2c): a
  // restarted agent shows higher boots, a replaced one another ID.
  std::optional<SnmpEngine> snmp_engine;
  // When the interface counters were read (for traffic rates); unset when
  // the poll did not get that far.
  std::optional<TimePoint> counters_read_at;
  // How long the poll took, in milliseconds; unset before the first poll.
  std::optional<double> poll_ms{};
  // The five-minute CPU load of the switch's last polls, oldest first, this
  // one included; NaN for a failed poll. Filled in by the monitor.
  std::vector<float> cpu_trend{};

  // Syslog entries of severity 4 (Error) or worse.
  int error_count() const;
  // Syslog entries of severity exactly 5 (Warning).
  int warning_count() const;
  // Alarms whose `active` is true.
  int active_alarm_count() const;
  // "critical" when the poll timed out or failed; otherwise "warning" when an
  // alarm is active or an error-level syslog entry is present; otherwise
  // "ok" (also for a switch never polled).
  std::string overall_status() const;
};

// Syslog severity number (1..8) to name, e.g. 4 -> "Error".
extern const std::map<std::int64_t, std::string> SEVERITY_MAP;

// Interface status number (1..7, ifOperStatus and ifAdminStatus) to name,
// e.g. 2 -> "down".
extern const std::map<std::int64_t, std::string> IF_STATUS_MAP;

// Formats hundredths of a second as "1d 10h 17m 36s": days, hours and minutes
// only when not 0, seconds always; hundredths are dropped. 0 gives "0s".
std::string ticks_to_uptime(std::int64_t ticks);

}  // namespace quelmo
