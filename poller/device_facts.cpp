/*
 * Turns answered ENTITY-MIB and HOST-RESOURCES-MIB rows into switch facts and sends no SNMP
 * requests of its own. The caller walks entPhysicalClass, picks the chassis rows with
 * chassis_indices and GETs the OIDs built by chassis_detail_oids. It then passes the same indices
 * and that answer to hardware_facts, which rebuilds each OID to find each chassis's values. CPU
 * load and RAM use are computed from their own walked columns.
 */
#include "poller/device_facts.h"

#include <cmath>
#include <limits>

#include "poller/snmp_column.h"
#include "poller/snmp_poller.h"

namespace quelmo {
namespace {

// The GET answer's value for exactly `oid`; "" when absent or an exception.
std::string exact_value(const SnmpRows& values, const std::string& oid) {
  for (const auto& [name, value] : values) {
    // The first row with exactly this name decides; a value that has_snmp_value rejects gives an
    // empty string, just like a missing row.
    if (name == oid) return has_snmp_value(value) ? value : std::string();
  }
  return "";
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() &&
         (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

}  // namespace

std::vector<std::string> chassis_indices(const SnmpRows& classes) {
  std::vector<std::string> indices;
  for (const auto& [oid, value] : classes) {
    if (value != ENT_CLASS_CHASSIS) continue;
    indices.push_back(last_arc(oid));
    // Stops at MAX_CHASSIS, so chassis rows after the sixteenth are never collected.
    if (indices.size() == MAX_CHASSIS) break;
  }
  return indices;
}

std::vector<std::string> chassis_detail_oids(const std::vector<std::string>& indices) {
  std::vector<std::string> oids;
  for (const std::string& index : indices) {
    // Four OIDs per index, one index at a time: indices {"1001"} give name.1001, model.1001,
    // serial.1001 and then software revision.1001.
    for (const std::string_view column : {OID_ENT_PHYSICAL_NAME, OID_ENT_PHYSICAL_MODEL,
                                          OID_ENT_PHYSICAL_SERIAL, OID_ENT_PHYSICAL_SOFTWARE_REV}) {
      oids.push_back(std::string(column) + "." + index);
    }
  }
  return oids;
}

HardwareFacts hardware_facts(const std::vector<std::string>& indices, const SnmpRows& details,
                             std::string_view sys_descr) {
  HardwareFacts facts;
  for (const std::string& index : indices) {
    auto field = [&](std::string_view column) {
      return std::string(trimmed(exact_value(details, std::string(column) + "." + index)));
    };
    facts.inventory.push_back({.name = field(OID_ENT_PHYSICAL_NAME),
                               .model = field(OID_ENT_PHYSICAL_MODEL),
                               .serial = field(OID_ENT_PHYSICAL_SERIAL),
                               .version = field(OID_ENT_PHYSICAL_SOFTWARE_REV)});
  }
  // Only the first chassis supplies the switch-level model, serial and version; any others appear
  // only in inventory.
  if (!facts.inventory.empty()) {
    const ChassisInfo& first = facts.inventory.front();
    facts.model = first.model;
    facts.serial = first.serial;
    facts.version = first.version;
  }
  // The sysDescr fallback applies whenever the first chassis has no version, even if a later
  // chassis has one.
  if (facts.version.empty()) facts.version = version_from_sys_descr(sys_descr);
  return facts;
}

std::string version_from_sys_descr(std::string_view sys_descr) {
  static constexpr std::string_view marker = "Version ";
  const auto at = sys_descr.find(marker);
  if (at == std::string_view::npos) return "";
  std::string_view rest = sys_descr.substr(at + marker.size());
  // The release ends at the first space, comma, tab, CR or LF, or else at the end of the text.
  const auto end = rest.find_first_of(" ,\r\n\t");
  return std::string(end == std::string_view::npos ? rest : rest.substr(0, end));
}

std::optional<std::int64_t> host_cpu_load(const SnmpRows& loads) {
  double sum = 0;
  int count = 0;
  for (const auto& [oid, value] : loads) {
    const std::int64_t load = as_number(value, -1);
    // A value that as_number cannot read maps to -1 and, like any negative load, is left out of
    // the mean.
    if (load < 0) continue;
    sum += static_cast<double>(load);
    ++count;
  }
  if (count == 0) return std::nullopt;
  // llround rounds halves away from zero: loads 5 and 6 average 5.5, which gives 6.
  return std::llround(sum / count);
}

std::optional<MemoryUse> host_memory_use(const SnmpRows& types, const SnmpRows& units,
                                         const SnmpRows& sizes, const SnmpRows& used) {
  const Column unit_column(units), size_column(sizes), used_column(used);
  for (const auto& [oid, type] : types) {
    std::string_view type_oid = type;
    // A leading dot is dropped, so both the ".1.3.6..." and "1.3.6..." forms of the type OID
    // match.
    if (!type_oid.empty() && type_oid.front() == '.') type_oid.remove_prefix(1);
    if (type_oid != HR_STORAGE_RAM) continue;
    const std::string index = last_arc(oid);
    const std::int64_t unit = as_number(unit_column.at(index), 0);
    const std::int64_t size = as_number(size_column.at(index), 0);
    const std::int64_t in_use = as_number(used_column.at(index), -1);
    // A RAM row with an unusable unit, size or used count is passed over, and the next RAM row is
    // tried.
    if (unit <= 0 || size <= 0 || in_use < 0 || in_use > size) continue;
    // Sizes count allocation units of up to 2^31 bytes: no overflow below
    // 2^32 units of a large unit, which no RAM comes near.
    if (size > std::numeric_limits<std::int64_t>::max() / unit) continue;
    // Since in_use is at most size, in_use * unit cannot overflow once size * unit fits: unit
    // 1024, size 1000 and used 250 give 256000 bytes used and 768000 free.
    return MemoryUse{.used = in_use * unit, .free = (size - in_use) * unit};
  }
  return std::nullopt;
}

}  // namespace quelmo
