/*
 * Polls one switch as a sequence of SNMP GETs and bulk walks, all run with the poller's timeout
 * and retries. poll_switch sends one GET for identity, uptime, CPU and ifNumber, and a failure
 * there ends the poll. Otherwise CPU, memory, hardware, interfaces, syslog and alarms each fill
 * their part of the same SwitchData. CPU and memory fall back from Cisco objects to
 * HOST-RESOURCES-MIB when a source does not answer. Walked columns are joined row by row through
 * Column, keyed on the last OID arc.
 */
#include "poller/snmp_poller.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <unordered_set>

#include "common/log.h"
#include "common/rounding.h"
#include "poller/device_facts.h"
#include "poller/snmp_column.h"
#include "poller/syslog_time.h"

namespace quelmo {
namespace {

std::shared_ptr<spdlog::logger> logger() {
  // The logger is looked up once, on the first call, and reused afterwards.
  static const auto instance = log::get("poller.snmp");
  return instance;
}

// Row indices of a walked column: last arcs without repeats, ordered by
// their numeric value (a non-numeric index counts as 0).
std::vector<std::string> row_indices(const SnmpRows& rows) {
  std::vector<std::string> indices;
  std::unordered_set<std::string> seen;
  for (const auto& row : rows) {
    std::string index = last_arc(row.first);
    // insert reports false for an index already seen, so each index is kept once, at its first
    // appearance.
    if (seen.insert(index).second) indices.push_back(std::move(index));
  }
  // Indices are compared as numbers because text order would put "10" before "2". The sort is
  // stable, so ties keep walk order: "x", "10", "2" become "x" (0), "2", "10".
  std::stable_sort(indices.begin(), indices.end(),
                   [](const auto& a, const auto& b) { return as_number(a, 0) < as_number(b, 0); });
  return indices;
}

std::string status_name(std::int64_t code) {
  const auto found = IF_STATUS_MAP.find(code);
  // Status codes outside the map read as "unknown".
  return found == IF_STATUS_MAP.end() ? "unknown" : found->second;
}

std::string severity_name(std::int64_t severity) {
  const auto found = SEVERITY_MAP.find(severity);
  // Severities outside the map read as "Info".
  return found == SEVERITY_MAP.end() ? "Info" : found->second;
}

struct EnvmonTable {
  std::string_view state_oid;
  const char* alarm_type;
  const char* component;
};

// Each alarm built from a state column takes its table's alarm type and component.
constexpr EnvmonTable ENVMON_TABLES[] = {
    {OID_CISCO_ENVMON_TEMP_STATE, "Temperature", "Environmental"},
    {OID_CISCO_ENVMON_VOLT_STATE, "Voltage", "Environmental"},
    {OID_CISCO_ENVMON_SUPP_STATE, "Power Supply", "FRU"},
};

// Gives each history line stamped with uptime ticks the local time it was
// logged; the raw ticks stay in `raw_timestamp`, other stamps stay as read.
void place_in_time(std::vector<SyslogEntry>& entries, TimePoint uptime_read_at,
                   std::int64_t uptime_ticks) {
  for (SyslogEntry& entry : entries) {
    // Only tick stamps are converted; any other stamp is kept as the text read.
    if (!is_ticks_text(entry.timestamp)) continue;
    // When syslog_entry_time gives no time, the tick text stays as the timestamp.
    if (const auto logged = syslog_entry_time(uptime_read_at, uptime_ticks, entry.raw_timestamp))
      entry.timestamp = local_time_text(*logged);
  }
}

}  // namespace

std::int64_t as_number(std::string_view text, std::int64_t fallback) {
  // The digit check rejects signs and spaces, which from_chars alone would accept as in "-1". So
  // the result is never negative unless it is the fallback. An overflowing text such as twenty
  // nines also gives the fallback.
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return fallback;
  }
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return fallback;
  return value;
}

// Counters use the full unsigned 64-bit range, so "18446744073709551615" parses.
std::optional<std::uint64_t> as_counter(std::string_view text) {
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string find_val(const SnmpRows& values, std::string_view oid) {
  // "1.3.6.1.2.1.1.5.0" becomes "1.3.6.1.2.1.1.5", which matches a binding name with or without
  // the instance arc.
  if (oid.size() >= 2 && oid.substr(oid.size() - 2) == ".0") oid.remove_suffix(2);
  for (const auto& [name, value] : values) {
    if (name.find(oid) != std::string::npos) return value;
  }
  return "";
}

// An identity text (sysName, sysDescr, sysLocation, sysContact): a switch
// that lacks the object answers with an exception value, which is no name,
// description, location or contact, so it reads as empty.
static std::string identity_text(const SnmpRows& values, std::string_view oid) {
  std::string value = find_val(values, oid);
  // The client's exception texts are compared as whole strings.
  if (value == NO_SUCH_OBJECT_TEXT || value == NO_SUCH_INSTANCE_TEXT) return "";
  return value;
}

SNMPPoller::SNMPPoller(double timeout, int retries, const Clock& clock)
    : timeout_(timeout), retries_(retries), clock_(clock) {}

std::string SNMPPoller::now_text() const { return local_time_text(clock_.now()); }

SnmpGetResult SNMPPoller::get(const std::string& ip, const SnmpCredentials& credentials,
                              const std::vector<std::string_view>& oids, int port) const {
  return async_get(ip, credentials, oids, port, timeout_, retries_);
}

SnmpWalkResult SNMPPoller::walk(const std::string& ip, const SnmpCredentials& credentials,
                                std::string_view oid, int port, int max_rows,
                                int expected_rows) const {
  return async_bulk_walk(ip, credentials, oid, port, timeout_, retries_, max_rows, BULK_ROWS,
                         expected_rows);
}

SwitchData SNMPPoller::unpolled(const std::string& ip, const std::string& why) const {
  SwitchData data;
  data.ip = ip;
  data.last_poll = now_text();
  data.poll_status = "error";
  data.error_message = why;
  return data;
}

SwitchData SNMPPoller::poll_switch(const std::string& ip, const SnmpCredentials& credentials,
                                   int port, const HardwareFacts* known_hardware) const {
  SwitchData data;
  data.ip = ip;

  try {
    // last_poll is set before the first request, so timeout and error records carry it too.
    data.last_poll = now_text();
    const SnmpGetResult system = get(ip, credentials,
                                     {OID_SYSNAME, OID_SYSDESCR, OID_SYSUPTIME, OID_SYSLOCATION,
                                      OID_SYSCONTACT, OID_CPU_1MIN, OID_CPU_5MIN, OID_IF_NUMBER},
                                     port);
    // The moment the uptime it holds was true, for placing the syslog history in time.
    const TimePoint uptime_read_at = clock_.now();
    // The engine is recorded before the status check, so failed polls keep it as well.
    data.snmp_engine = system.engine;
    // No answer at all is reported as "timeout" and is not logged. Other failures are "error" and
    // are logged.
    if (system.status == SnmpStatus::connection_failure) {
      data.poll_status = "timeout";
      data.error_message = system.error;
      return data;
    }
    if (!system.ok()) {
      data.poll_status = "error";
      data.error_message = system.error;
      logger()->error("Poll failed for {}: {}", ip, system.error);
      return data;
    }
    const std::string name = identity_text(system.values, OID_SYSNAME);
    // A switch with no usable sysName is named by its IP address.
    data.hostname = name.empty() ? ip : name;
    data.description = identity_text(system.values, OID_SYSDESCR);
    data.location = identity_text(system.values, OID_SYSLOCATION);
    data.contact = identity_text(system.values, OID_SYSCONTACT);
    std::string uptime_digits;
    // Only the digits of the uptime text are kept and read as ticks. A missing value gives no
    // digits, so ticks is -1 and uptime stays unset.
    for (const char c : find_val(system.values, OID_SYSUPTIME)) {
      if (c >= '0' && c <= '9') uptime_digits += c;
    }
    const std::int64_t ticks = as_number(uptime_digits, -1);
    // ticks is checked here and again when placing syslog times, so without uptime both steps are
    // skipped.
    if (ticks >= 0) {
      data.uptime_ticks = ticks;
      data.uptime_str = ticks_to_uptime(ticks);
    }
    read_cpu(ip, credentials, port, system.values, data);
    read_memory(ip, credentials, port, data);
    // Given facts are copied and the entity walk is skipped.
    data.hardware = known_hardware != nullptr
                        ? *known_hardware
                        : read_hardware(ip, credentials, port, data.description);

    // A missing ifNumber reads as 0. The count passed on is capped at INTERFACE_ROWS: 52 stays 52,
    // and 5000 becomes 1000.
    const std::int64_t if_number = as_number(find_val(system.values, OID_IF_NUMBER), 0);
    // This time is stamped just before the interface walks that read the octet counters.
    data.counters_read_at = clock_.now();
    data.interfaces = poll_interfaces(
        ip, credentials, port, static_cast<int>(std::min<std::int64_t>(if_number, INTERFACE_ROWS)));
    data.syslog_entries = poll_syslog(ip, credentials, port);
    // The tick count and uptime_read_at come from the same GET, so the syslog times line up.
    if (ticks >= 0) place_in_time(data.syslog_entries, uptime_read_at, ticks);
    data.alarms = poll_alarms(ip, credentials, port);
    data.poll_status = "ok";
  } catch (const std::exception& e) {
    // Any exception from a later step marks the record "error" but keeps the fields already
    // filled.
    data.poll_status = "error";
    data.error_message = e.what();
    logger()->error("Poll failed for {}: {}", ip, e.what());
  }
  return data;
}

std::string SNMPPoller::first_row(const std::string& ip, const SnmpCredentials& credentials,
                                  std::string_view column, int port) const {
  // A limit of one row reads only the first row of the column.
  const SnmpWalkResult rows = walk(ip, credentials, column, port, 1);
  return rows.rows.empty() ? std::string() : rows.rows.front().second;
}

void SNMPPoller::read_cpu(const std::string& ip, const SnmpCredentials& credentials, int port,
                          const SnmpRows& system, SwitchData& data) const {
  const std::string cpu_1min = find_val(system, OID_CPU_1MIN);
  const std::string cpu_5min = find_val(system, OID_CPU_5MIN);
  // If either value is present, this source is used, and a missing one reads as 0.
  if (has_snmp_value(cpu_1min) || has_snmp_value(cpu_5min)) {
    data.cpu_1min = as_number(cpu_1min, 0);
    data.cpu_5min = as_number(cpu_5min, 0);
    data.cpu_source = SOURCE_OLD_CISCO_CPU;
    return;
  }
  // IOS-XE has no avgBusy objects: the CPU table's first row.
  const std::string cpm_1min = first_row(ip, credentials, OID_CPM_CPU_1MIN, port);
  const std::string cpm_5min = first_row(ip, credentials, OID_CPM_CPU_5MIN, port);
  if (has_snmp_value(cpm_1min) || has_snmp_value(cpm_5min)) {
    data.cpu_1min = as_number(cpm_1min, 0);
    data.cpu_5min = as_number(cpm_5min, 0);
    data.cpu_source = SOURCE_CISCO_PROCESS;
    return;
  }
  // Other devices: the processors' load over the last minute, which stands
  // for the five-minute figure too (the MIB keeps no longer average).
  const auto load =
      host_cpu_load(walk(ip, credentials, OID_HR_PROCESSOR_LOAD, port, HOST_RESOURCE_ROWS).rows);
  // When no source answers, the CPU fields and their source are left untouched.
  if (load) {
    data.cpu_1min = *load;
    data.cpu_5min = *load;
    data.cpu_source = SOURCE_HOST_RESOURCES;
  }
}

void SNMPPoller::read_memory(const std::string& ip, const SnmpCredentials& credentials, int port,
                             SwitchData& data) const {
  // A switch without the memory pool objects still polls "ok".
  const SnmpGetResult memory = get(ip, credentials, {OID_MEM_USED, OID_MEM_FREE}, port);
  // A failed GET counts as no values, so the next source is tried.
  const std::string pool_used = memory.ok() ? find_val(memory.values, OID_MEM_USED) : "";
  const std::string pool_free = memory.ok() ? find_val(memory.values, OID_MEM_FREE) : "";
  if (has_snmp_value(pool_used) || has_snmp_value(pool_free)) {
    data.mem_used = as_number(pool_used, 0);
    data.mem_free = as_number(pool_free, 0);
    data.mem_source = SOURCE_CISCO_MEMORY_POOL;
  } else {
    // IOS-XE: the CPU table's memory columns, in kilobytes.
    const std::string cpm_used = first_row(ip, credentials, OID_CPM_MEM_USED, port);
    const std::string cpm_free = first_row(ip, credentials, OID_CPM_MEM_FREE, port);
    if (has_snmp_value(cpm_used) || has_snmp_value(cpm_free)) {
      // Kilobytes are converted to bytes to match the pool figures: 2048 KB becomes 2097152.
      data.mem_used = as_number(cpm_used, 0) * 1024;
      data.mem_free = as_number(cpm_free, 0) * 1024;
      data.mem_source = SOURCE_CISCO_PROCESS;
    } else {
      auto column = [&](std::string_view oid) {
        return walk(ip, credentials, oid, port, HOST_RESOURCE_ROWS).rows;
      };
      const SnmpRows types = column(OID_HR_STORAGE_TYPE);
      // Without storage types, the other three storage columns are not walked.
      if (!types.empty()) {
        const auto use = host_memory_use(types, column(OID_HR_STORAGE_UNITS),
                                         column(OID_HR_STORAGE_SIZE), column(OID_HR_STORAGE_USED));
        if (use) {
          data.mem_used = use->used;
          data.mem_free = use->free;
          data.mem_source = SOURCE_HOST_RESOURCES;
        }
      }
    }
  }
  // The sum is done in double so two large values cannot overflow. A total of 0 (no source) leaves
  // mem_pct unset.
  const double total = static_cast<double>(data.mem_used) + static_cast<double>(data.mem_free);
  if (total > 0) {
    // Rounded to one decimal: 1 used and 2 free give 33.333, stored as 33.3.
    data.mem_pct = round_half_even(static_cast<double>(data.mem_used) / total * 100, 1);
  }
}

HardwareFacts SNMPPoller::read_hardware(const std::string& ip, const SnmpCredentials& credentials,
                                        int port, std::string_view sys_descr) const {
  const SnmpWalkResult classes = walk(ip, credentials, OID_ENT_PHYSICAL_CLASS, port, ENTITY_ROWS);
  const std::vector<std::string> indices = chassis_indices(classes.rows);
  SnmpRows details;
  // read_at is stamped only when every request in this read was answered, so a partial read stays
  // undated.
  bool answered_all = !classes.timed_out && classes.setup_error.empty();
  if (!indices.empty()) {
    const std::vector<std::string> oids = chassis_detail_oids(indices);
    // The views point into oids, which lives until the end of this block.
    const std::vector<std::string_view> oid_views(oids.begin(), oids.end());
    SnmpGetResult answer = get(ip, credentials, oid_views, port);
    if (answer.status == SnmpStatus::connection_failure) answered_all = false;
    // Values are kept even when the answer reports another error status.
    details = std::move(answer.values);
  }
  HardwareFacts facts = hardware_facts(indices, details, sys_descr);
  if (answered_all) facts.read_at = clock_.now();
  return facts;
}

std::vector<InterfaceInfo> SNMPPoller::poll_interfaces(const std::string& ip,
                                                       const SnmpCredentials& credentials, int port,
                                                       int if_number) const {
  std::vector<SnmpRows> columns;
  for (const std::string_view oid :
       {OID_IF_DESCR, OID_IF_OPERSTATUS, OID_IF_ADMINSTATUS, OID_IF_INERRORS, OID_IF_OUTERRORS,
        OID_IF_INDISCARDS, OID_IF_SPEED, OID_IF_HIGHSPEED, OID_IF_ALIAS}) {
    SnmpWalkResult column = walk(ip, credentials, oid, port, INTERFACE_ROWS, if_number);
    // Only a setup error abandons the whole table. A short walk still contributes its rows, and
    // cells it lacks read as empty.
    if (!column.setup_error.empty()) {
      logger()->warn("Interface poll failed for {}: {}", ip, column.setup_error);
      return {};
    }
    columns.push_back(std::move(column.rows));
  }
  const Column descr(columns[0]), oper(columns[1]), admin(columns[2]), in_errors(columns[3]),
      out_errors(columns[4]), in_discards(columns[5]), speed(columns[6]), high_speed(columns[7]),
      alias(columns[8]);

  std::vector<InterfaceInfo> interfaces;
  // Rows come from the ifDescr column, so an interface without an ifDescr row is not listed.
  for (const std::string& index : row_indices(columns[0])) {
    InterfaceInfo info;
    info.index = as_number(index, 0);
    info.description = descr.at(index);
    // An empty description becomes, for example, "If7".
    if (info.description.empty()) info.description = "If" + index;
    info.alias = alias.at(index);
    // A missing or non-numeric status is looked up as 4.
    info.oper_status = status_name(as_number(oper.at(index), 4));
    info.admin_status = status_name(as_number(admin.at(index), 4));
    const std::int64_t bits_per_second = as_number(speed.at(index), 0);
    // -1 marks a missing ifHighSpeed.
    const std::int64_t high_mbps = as_number(high_speed.at(index), -1);
    // ifSpeed saturates at 4294967295 (4.3 Gbit/s): ifHighSpeed tells the rest.
    if (bits_per_second == 4294967295LL && high_mbps >= 0) {
      // A 10 Gbit/s port shows ifSpeed 4294967295 and ifHighSpeed 10000, giving 10000.
      info.speed_mbps = static_cast<double>(high_mbps);
    } else {
      // 1000000000 bit/s gives 1000, and 100000 bit/s gives 0. A saturated ifSpeed without
      // ifHighSpeed gives 4295.
      info.speed_mbps = round_half_even(static_cast<double>(bits_per_second) / 1000000, 0);
    }
    info.in_errors = as_number(in_errors.at(index), 0);
    info.out_errors = as_number(out_errors.at(index), 0);
    info.in_discards = as_number(in_discards.at(index), 0);
    interfaces.push_back(std::move(info));
  }
  read_octet_counters(ip, credentials, port, if_number, interfaces);
  return interfaces;
}

void SNMPPoller::read_octet_counters(const std::string& ip, const SnmpCredentials& credentials,
                                     int port, int if_number,
                                     std::vector<InterfaceInfo>& interfaces) const {
  auto read_pair = [&](std::string_view in_oid, std::string_view out_oid, int bits) {
    const Column in(walk(ip, credentials, in_oid, port, INTERFACE_ROWS, if_number).rows);
    const Column out(walk(ip, credentials, out_oid, port, INTERFACE_ROWS, if_number).rows);
    bool all_read = true;
    for (InterfaceInfo& info : interfaces) {
      // Interfaces that already got counters from the 64-bit pass are skipped.
      if (info.counter_bits != 0) continue;
      const std::string index = std::to_string(info.index);
      info.in_octets = as_counter(in.at(index));
      info.out_octets = as_counter(out.at(index));
      // Both directions must parse. A half-read pair is cleared so one interface never mixes
      // counter widths.
      if (info.in_octets && info.out_octets) {
        info.counter_bits = bits;
      } else {
        info.in_octets.reset();
        info.out_octets.reset();
        all_read = false;
      }
    }
    return all_read;
  };
  // The 32-bit columns are walked only when some interface lacked a 64-bit pair.
  if (read_pair(OID_IF_HC_IN_OCTETS, OID_IF_HC_OUT_OCTETS, 64)) return;
  read_pair(OID_IF_IN_OCTETS, OID_IF_OUT_OCTETS, 32);
}

std::vector<SyslogEntry> SNMPPoller::poll_syslog(const std::string& ip,
                                                 const SnmpCredentials& credentials,
                                                 int port) const {
  std::vector<SnmpRows> columns;
  for (const std::string_view oid :
       {OID_SYSLOG_MSG, OID_SYSLOG_SEV, OID_SYSLOG_FACILITY, OID_SYSLOG_TIMESTAMP}) {
    // The whole history is walked so that the newest rows can be chosen.
    SnmpWalkResult column = walk(ip, credentials, oid, port, SYSLOG_WALK_ROWS);
    if (!column.setup_error.empty()) {
      logger()->warn("Syslog poll failed for {}: {}", ip, column.setup_error);
      return {};
    }
    columns.push_back(std::move(column.rows));
  }
  const Column message(columns[0]), severity(columns[1]), facility(columns[2]),
      timestamp(columns[3]);

  const std::string now = now_text();
  // The newest entries: the highest indices of the whole history.
  std::vector<std::string> indices = row_indices(columns[0]);
  if (indices.size() > static_cast<std::size_t>(SYSLOG_ROWS)) {
    indices.erase(indices.begin(), indices.end() - SYSLOG_ROWS);
  }
  std::vector<SyslogEntry> entries;
  for (const std::string& index : indices) {
    SyslogEntry entry;
    entry.index = as_number(index, 0);
    // A missing severity reads as 7.
    entry.severity = as_number(severity.at(index), 7);
    entry.severity_name = severity_name(entry.severity);
    entry.facility = facility.at(index);
    if (entry.facility.empty()) entry.facility = "LOCAL7";
    entry.message = message.at(index);
    if (entry.message.empty()) entry.message = "(empty)";
    entry.timestamp = timestamp.at(index);
    // The raw value is parsed before an empty stamp is replaced by the poll time; an empty stamp
    // gives 0.
    entry.raw_timestamp = as_number(entry.timestamp, 0);
    if (entry.timestamp.empty()) entry.timestamp = now;
    entries.push_back(std::move(entry));
  }
  // Most severe first; newest (highest index) first within one severity.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    // A lower number is more severe, so severity 2 sorts before 5.
    if (a.severity != b.severity) return a.severity < b.severity;
    return a.index > b.index;
  });
  // This bounds the list to SYSLOG_ROWS entries.
  if (entries.size() > static_cast<size_t>(SYSLOG_ROWS)) entries.resize(SYSLOG_ROWS);
  return entries;
}

std::vector<Alarm> SNMPPoller::poll_alarms(const std::string& ip,
                                           const SnmpCredentials& credentials, int port) const {
  // All alarms of one poll share a single timestamp.
  const std::string now = now_text();
  std::vector<Alarm> alarms;
  for (const EnvmonTable& table : ENVMON_TABLES) {
    // A table that cannot be read is skipped; the others still count.
    const SnmpWalkResult states = walk(ip, credentials, table.state_oid, port, ENVMON_ROWS);
    for (const auto& [oid, state] : states.rows) {
      Alarm alarm;
      alarm.alarm_type = table.alarm_type;
      alarm.component = table.component;
      alarm.timestamp = now;
      // States are compared as text, so only these exact digit strings raise alarms.
      if (state == "3" || state == "4" || state == "6") {
        // critical, shutdown, notFunctioning
        alarm.description = alarm.alarm_type + " sensor abnormal (state " + state + ")";
        // State "6" is Major; states "3" and "4" are Critical.
        alarm.severity = state == "6" ? "Major" : "Critical";
      } else if (state == "2") {  // warning
        alarm.description = alarm.alarm_type + " sensor warning";
        alarm.severity = "Warning";
      } else {  // normal, notPresent and anything unknown
        continue;
      }
      alarms.push_back(std::move(alarm));
    }
  }
  return alarms;
}

}  // namespace quelmo
