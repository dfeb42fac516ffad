// What an alert's state key says, in words: the switch it belongs to, the
// kind of event, its detail (port, message, alarm) and its severity. Keys
// are "<switch address>:<kind>[:<detail>]"; an IPv6 address holds colons
// itself, so the kind is found by name. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace quelmo {

struct AlertKey {
  std::string ip;      // "" when the key names no kind we know
  std::string kind;    // "if_down", "switch_down", "syslog", "high_cpu", "env_alarm", ...
  std::string detail;  // what follows the kind ("" when nothing does)
};

// Splits `key` at the first ":<kind>" of a known kind; a key without one
// comes back with everything in `detail`.
AlertKey parse_alert_key(std::string_view key);

// True when `key` belongs to the switch `ip` (bookkeeping entries included).
bool alert_key_of_switch(std::string_view key, std::string_view ip);

// The kind in words: "Interface down", "Switch unreachable", "Syslog error",
// "High CPU", "Environmental alarm", "Port flapping"; "Alert" for a kind we do not know.
std::string alert_kind_text(std::string_view kind);

// The detail in words: the port of an interface, the message of a syslog
// error (its severity code left out), "type: description" of an alarm.
std::string alert_detail_text(const AlertKey& key);

// "Critical" (environmental alarm, unreachable switch), "Error" (syslog) or
// "Warning" (everything else).
std::string alert_severity(std::string_view key);

}  // namespace quelmo
