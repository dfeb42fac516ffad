// Reads one switch completely over SNMP v2c and builds a new `SwitchData`:
// identity, uptime, CPU and memory load, the interface table, the syslog
// history and the environmental alarms.
//
// `SNMPPoller` holds only its settings, fixed at construction: one instance
// may poll several switches at once from different threads. Nothing here
// throws; every outcome, a silent switch included, is told by the record.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/time_text.h"
#include "poller/snmp_client.h"
#include "poller/switch_data.h"

namespace quelmo {

// Scalars read with GET (instance arc included).
inline constexpr std::string_view OID_SYSNAME = "1.3.6.1.2.1.1.5.0";
inline constexpr std::string_view OID_SYSDESCR = "1.3.6.1.2.1.1.1.0";
inline constexpr std::string_view OID_SYSUPTIME = "1.3.6.1.2.1.1.3.0";
inline constexpr std::string_view OID_SYSLOCATION = "1.3.6.1.2.1.1.6.0";
inline constexpr std::string_view OID_SYSCONTACT = "1.3.6.1.2.1.1.4.0";
inline constexpr std::string_view OID_IF_NUMBER = "1.3.6.1.2.1.2.1.0";      // rows of ifTable
inline constexpr std::string_view OID_CPU_1MIN = "1.3.6.1.4.1.9.2.1.57.0";  // avgBusy1
inline constexpr std::string_view OID_CPU_5MIN = "1.3.6.1.4.1.9.2.1.58.0";  // avgBusy5
// ciscoMemoryPoolUsed.1 and ciscoMemoryPoolFree.1: the processor pool.
inline constexpr std::string_view OID_MEM_USED = "1.3.6.1.4.1.9.9.48.1.1.1.5.1";
inline constexpr std::string_view OID_MEM_FREE = "1.3.6.1.4.1.9.9.48.1.1.1.6.1";
// CISCO-PROCESS-MIB cpmCPUTotalTable columns, first row read where the
// objects above do not answer (IOS-XE): CPU in percent, memory in kilobytes.
inline constexpr std::string_view OID_CPM_CPU_1MIN = "1.3.6.1.4.1.9.9.109.1.1.1.1.7";
inline constexpr std::string_view OID_CPM_CPU_5MIN = "1.3.6.1.4.1.9.9.109.1.1.1.1.8";
inline constexpr std::string_view OID_CPM_MEM_USED = "1.3.6.1.4.1.9.9.109.1.1.1.1.12";
inline constexpr std::string_view OID_CPM_MEM_FREE = "1.3.6.1.4.1.9.9.109.1.1.1.1.13";

// IF-MIB ifTable columns, walked.
inline constexpr std::string_view OID_IF_DESCR = "1.3.6.1.2.1.2.2.1.2";
inline constexpr std::string_view OID_IF_OPERSTATUS = "1.3.6.1.2.1.2.2.1.8";
inline constexpr std::string_view OID_IF_ADMINSTATUS = "1.3.6.1.2.1.2.2.1.7";
inline constexpr std::string_view OID_IF_INERRORS = "1.3.6.1.2.1.2.2.1.14";
inline constexpr std::string_view OID_IF_OUTERRORS = "1.3.6.1.2.1.2.2.1.20";
inline constexpr std::string_view OID_IF_INDISCARDS = "1.3.6.1.2.1.2.2.1.13";
inline constexpr std::string_view OID_IF_SPEED = "1.3.6.1.2.1.2.2.1.5";
// ifAlias (IF-MIB ifXTable): the description configured on the port.
inline constexpr std::string_view OID_IF_ALIAS = "1.3.6.1.2.1.31.1.1.1.18";
// ifHighSpeed (IF-MIB ifXTable), Mbit/s: the speed of ports of 4.3 Gbit/s
// and more, where ifSpeed stops at 4294967295.
inline constexpr std::string_view OID_IF_HIGHSPEED = "1.3.6.1.2.1.31.1.1.1.15";
// Octet counters for traffic rates: the 64-bit ifXTable columns, and the
// 32-bit ifTable ones for interfaces (or agents) without them.
inline constexpr std::string_view OID_IF_HC_IN_OCTETS = "1.3.6.1.2.1.31.1.1.1.6";
inline constexpr std::string_view OID_IF_HC_OUT_OCTETS = "1.3.6.1.2.1.31.1.1.1.10";
inline constexpr std::string_view OID_IF_IN_OCTETS = "1.3.6.1.2.1.2.2.1.10";
inline constexpr std::string_view OID_IF_OUT_OCTETS = "1.3.6.1.2.1.2.2.1.16";

// CISCO-ENVMON-MIB state columns (CiscoEnvMonState), walked. Only the state
// column of each table is read: the other columns hold readings, thresholds
// and the supply source, whose numbers would read as states.
inline constexpr std::string_view OID_CISCO_ENVMON_TEMP_STATE = "1.3.6.1.4.1.9.9.13.1.3.1.6";
inline constexpr std::string_view OID_CISCO_ENVMON_VOLT_STATE = "1.3.6.1.4.1.9.9.13.1.2.1.7";
inline constexpr std::string_view OID_CISCO_ENVMON_SUPP_STATE = "1.3.6.1.4.1.9.9.13.1.5.1.3";

// CISCO-SYSLOG-MIB clogHistoryTable columns, walked.
inline constexpr std::string_view OID_SYSLOG_MSG = "1.3.6.1.4.1.9.9.41.1.2.3.1.5";
inline constexpr std::string_view OID_SYSLOG_SEV = "1.3.6.1.4.1.9.9.41.1.2.3.1.3";
inline constexpr std::string_view OID_SYSLOG_FACILITY = "1.3.6.1.4.1.9.9.41.1.2.3.1.2";
inline constexpr std::string_view OID_SYSLOG_TIMESTAMP = "1.3.6.1.4.1.9.9.41.1.2.3.1.6";

// Row limits of the walks (GETBULK, up to BULK_ROWS rows a request).
inline constexpr int INTERFACE_ROWS = 1000;
inline constexpr int SYSLOG_WALK_ROWS = 1000;  // the whole history, of which
inline constexpr int SYSLOG_ROWS = 50;         // the newest entries are kept
inline constexpr int ENVMON_ROWS = 100;
inline constexpr int ENTITY_ROWS = 4000;  // a chassis switch has hundreds of entities
inline constexpr int HOST_RESOURCE_ROWS = 200;
inline constexpr int BULK_ROWS = 50;

class SNMPPoller {
 public:
  // `timeout`: seconds per SNMP attempt; `retries`: retransmissions. The
  // clock gives the poll time texts (`last_poll`, alarm and syslog times).
  explicit SNMPPoller(double timeout = 5, int retries = 1, const Clock& clock = system_clock());

  double timeout() const { return timeout_; }
  int retries() const { return retries_; }

  // Polls the switch at `ip` (UDP `port`). The record has `poll_status`:
  // "ok" when the first GET (identity, uptime, CPU) was answered, whatever
  // came of the reads after it; "timeout" when it was not answered (no lists
  // are read then); "error" when it was answered with an error status or
  // anything else failed (logged at error level). `last_poll` is always set.
  // `known_hardware`: facts read by an earlier poll, taken as they are; when
  // null, the entity table is read.
  SwitchData poll_switch(const std::string& ip, const SnmpCredentials& credentials = {},
                         int port = 161, const HardwareFacts* known_hardware = nullptr) const;
  // The record of a poll that could not be made: "error" with `why`.
  SwitchData unpolled(const std::string& ip, const std::string& why) const;

  // The steps of `poll_switch`; each returns an empty or short list when the
  // switch does not answer or lacks the table.
  // `if_number`: the interface count the switch announced (ifNumber), which
  // sizes the reads; 0 when unknown.
  std::vector<InterfaceInfo> poll_interfaces(const std::string& ip,
                                             const SnmpCredentials& credentials, int port = 161,
                                             int if_number = 0) const;
  // Fills the octet counters of `interfaces`: the 64-bit columns, and the
  // 32-bit ones for interfaces the 64-bit columns do not cover.
  void read_octet_counters(const std::string& ip, const SnmpCredentials& credentials, int port,
                           int if_number, std::vector<InterfaceInfo>& interfaces) const;
  std::vector<SyslogEntry> poll_syslog(const std::string& ip, const SnmpCredentials& credentials,
                                       int port = 161) const;
  std::vector<Alarm> poll_alarms(const std::string& ip, const SnmpCredentials& credentials,
                                 int port = 161) const;
  // The chassis of the entity table; `read_at` stays unset when the switch
  // stopped answering during the read.
  HardwareFacts read_hardware(const std::string& ip, const SnmpCredentials& credentials, int port,
                              std::string_view sys_descr) const;

 private:
  SnmpGetResult get(const std::string& ip, const SnmpCredentials& credentials,
                    const std::vector<std::string_view>& oids, int port) const;
  SnmpWalkResult walk(const std::string& ip, const SnmpCredentials& credentials,
                      std::string_view oid, int port, int max_rows, int expected_rows = 0) const;
  std::string now_text() const;
  // The value of the first row of `column`, "" when it has none.
  std::string first_row(const std::string& ip, const SnmpCredentials& credentials,
                        std::string_view column, int port) const;
  // CPU and memory, from whichever MIB answers first (Cisco's, then
  // HOST-RESOURCES-MIB); `system` is the answer of the poll's first GET.
  void read_cpu(const std::string& ip, const SnmpCredentials& credentials, int port,
                const SnmpRows& system, SwitchData& data) const;
  void read_memory(const std::string& ip, const SnmpCredentials& credentials, int port,
                   SwitchData& data) const;

  const double timeout_;
  const int retries_;
  const Clock& clock_;
};

// The value for `oid` in a GET answer: a trailing ".0" is dropped from `oid`,
// then the first binding (in answer order) whose OID text contains what is
// left is taken. Empty when none does.
std::string find_val(const SnmpRows& values, std::string_view oid);

// `text` as a number when it is non-empty and made of the digits 0-9 only
// (and fits in 64 bits); otherwise `fallback`.
std::int64_t as_number(std::string_view text, std::int64_t fallback);
// A counter's decimal digits as an unsigned 64-bit number; nothing for
// anything else (an exception text, a sign, an overflow).
std::optional<std::uint64_t> as_counter(std::string_view text);

}  // namespace quelmo
