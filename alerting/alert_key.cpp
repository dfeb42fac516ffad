/*
 * Turns alert state keys back into their parts (switch address, kind, detail) and into display
 * words and a severity. Because IPv6 addresses contain colons, parse_alert_key tries each colon in
 * turn and accepts the first one followed by a known kind name that forms a whole field. The KINDS
 * table serves both parsing and alert_kind_text.
 */
#include "alerting/alert_key.h"

#include <array>

namespace quelmo {
namespace {

struct Kind {
  std::string_view name;
  std::string_view text;
};
// Maps each kind's key name to its display text. Kinds not listed here cannot be parsed out of a
// key, and they display as "Alert".
constexpr std::array<Kind, 7> KINDS = {{{"if_down", "Interface down"},
                                        {"flapping", "Port flapping"},
                                        {"interfaces_down", "Interfaces down"},
                                        {"switch_down", "Switch unreachable"},
                                        {"syslog", "Syslog error"},
                                        {"high_cpu", "High CPU"},
                                        {"env_alarm", "Environmental alarm"}}};

}  // namespace

AlertKey parse_alert_key(std::string_view key) {
  // Worked example for "fe80::1:if_down:Gi0/1": the colons at indexes 4 and 5 are followed by
  // ":1…" and "1:…", which match no kind. The colon at 7 is followed by "if_down:Gi0/1", which
  // gives ip "fe80::1", kind "if_down" and detail "Gi0/1".
  for (std::size_t colon = key.find(':'); colon != std::string_view::npos;
       colon = key.find(':', colon + 1)) {
    const std::string_view rest = key.substr(colon + 1);
    for (const Kind& kind : KINDS) {
      if (!rest.starts_with(kind.name)) continue;
      const std::string_view after = rest.substr(kind.name.size());
      // The kind must end at a colon or at the end of the key, so "switch_downx" is not taken for
      // "switch_down".
      if (!after.empty() && after.front() != ':') continue;
      return {std::string(key.substr(0, colon)), std::string(kind.name),
              std::string(after.empty() ? after : after.substr(1))};
    }
  }
  // An unparsable key has an empty ip, so it belongs to no switch.
  return {"", "", std::string(key)};
}

bool alert_key_of_switch(std::string_view key, std::string_view ip) {
  // Requires a non-empty ip; otherwise an unparsable key's empty ip would match an empty `ip`.
  return !ip.empty() && parse_alert_key(key).ip == ip;
}

std::string alert_kind_text(std::string_view kind) {
  for (const Kind& known : KINDS) {
    if (known.name == kind) return std::string(known.text);
  }
  return "Alert";
}

std::string alert_detail_text(const AlertKey& key) {
  // The manager builds syslog details as "<severity>:<message>" and alarm details as
  // "<type>:<description>". Only the first colon splits them, so "4:Link down: Gi0/1" shows as
  // "Link down: Gi0/1".
  const std::size_t colon = key.detail.find(':');
  if (key.kind == "syslog" && colon != std::string::npos) return key.detail.substr(colon + 1);
  if (key.kind == "env_alarm" && colon != std::string::npos) {
    return key.detail.substr(0, colon) + ": " + key.detail.substr(colon + 1);
  }
  return key.detail;
}

// Derives the severity from the parsed kind, so an unparsable key falls through to "Warning".
std::string alert_severity(std::string_view key) {
  const std::string kind = parse_alert_key(key).kind;
  if (kind == "env_alarm" || kind == "switch_down") return "Critical";
  if (kind == "syslog") return "Error";
  return "Warning";
}

}  // namespace quelmo
