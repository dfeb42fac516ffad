// The switch inventory file "switches.json" and the JSON shape of a switch.
// The file is read once at start-up into the monitor and rewritten whole
// from the monitor after every change made through the API. It holds SNMP
// communities and pass phrases, so it is owner-only (0600) and no answer
// ever carries one. An entry names a credential profile ("profile") or
// holds its own credentials ("community" or "snmpv3"; see switch_snmp.h).
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/data_dir.h"

namespace quelmo {

class SnmpProfiles;
class SwitchMonitor;
struct SwitchData;
struct SwitchSnmp;

inline constexpr const char* SWITCHES_FILE = "switches.json";

// Fills `monitor` from "switches.json", each named profile's credentials
// taken from `profiles` (a profile that does not exist leaves the switch
// unpolled, saying so). A missing file is created with an
// empty list. A file that cannot be read or parsed, or that does not hold
// what it must (an object whose "switches" is a list of objects with "ip"),
// is moved aside to "switches.json.corrupt-<time>" so that no later save
// replaces the communities in it, and the error "Could not load config:
// ..." names both files; switches added before the fault stay, the rest
// are skipped.
void load_config(SwitchMonitor& monitor, const DataDir& dir, const SnmpProfiles& profiles);

// Writes "switches.json" from the monitor's table ("ip" and the credential
// members per switch, in table order), taking the table's snapshot under the file's
// FileLock so that concurrent saves end with the latest table. Throws
// std::system_error when it cannot write.
void save_config(const SwitchMonitor& monitor, const DataDir& dir);

// Makes `switches` (objects with "ip" and the credential members; none
// means v2c "public") the whole inventory: under the file's FileLock, the monitor's
// table is replaced in one step and "switches.json" is written as
// {"switches": `switches`}. Lock order: the caller's locks, then this file,
// then the monitor. Throws std::system_error when it cannot write (the
// monitor then already holds the new table).
void replace_inventory(SwitchMonitor& monitor, const DataDir& dir,
                       const nlohmann::ordered_json& switches, const SnmpProfiles& profiles);

// Told of each switch a user adds to, changes in or removes from the
// monitored inventory one at a time (never of whole-inventory replacements), after
// "switches.json" has been written, so that the active site's switch list
// follows the inventory. Called without any lock held; an empty member is
// not called.
struct InventoryListener {
  std::function<void(const std::string& ip, const SwitchSnmp& snmp)> added;
  std::function<void(const std::string& ip)> removed;
  // The switch's credentials changed.
  std::function<void(const std::string& ip, const SwitchSnmp& snmp)> changed;

  void switch_added(const std::string& ip, const SwitchSnmp& snmp) const {
    if (added) added(ip, snmp);
  }
  void switch_changed(const std::string& ip, const SwitchSnmp& snmp) const {
    if (changed) changed(ip, snmp);
  }
  void switch_removed(const std::string& ip) const {
    if (removed) removed(ip);
  }
};

// The JSON shape of a switch: brief, or with its interfaces, syslog entries
// and alarms when `full`. Never holds a community or pass phrase: only
// "snmp_version" (2 or 3) and "snmp_profile" (a name or null).
nlohmann::json switch_to_dict(const SwitchData& sw, bool full = false);

// A JSON number or numeric text as a whole number, a fraction cut toward
// zero; nothing for anything else (how "port" and "interval" are read).
std::optional<long long> whole_number(const nlohmann::json& value);

// Bytes as MiB rounded to one decimal, or the whole number 0 for 0 bytes.
nlohmann::json bytes_to_mb(long long bytes);

// The MIB that gave a CPU or memory figure (SwitchData::cpu_source,
// mem_source), or null when none did.
nlohmann::json source_json(const std::string& source);

}  // namespace quelmo
