// What a notification means, as data the event store and the alerts act
// on: its kind, the interface it names, a one-line text for people and a
// syslog-scale severity (0 emergency .. 7 debug).
//
// Known: the generic traps (coldStart, warmStart, linkDown, linkUp),
// CISCO-CONFIG-MAN-MIB ciscoConfigManEvent and the CISCO-ENVMON-MIB
// notifications. Anything else is `other`, described by its name when we
// know it (its OID otherwise) and its variable bindings.
//
// Pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "receivers/snmp_trap_message.h"

namespace quelmo {

enum class TrapKind {
  link_down,
  link_up,
  cold_start,
  warm_start,
  config_change,
  environment,
  other
};

std::string_view to_text(TrapKind kind);  // "link_down", "link_up", ..., "other"

struct TrapMeaning {
  static constexpr std::size_t MAX_TEXT_BYTES = 1024;

  TrapKind kind = TrapKind::other;
  std::string name;  // the notification's name ("linkDown"), or its OID when unknown
  // The interface a link or other notification names: from ifIndex.N or
  // the index of ifDescr, ifAdminStatus, ifOperStatus or ifName bindings.
  std::optional<long long> if_index;
  std::string port;  // ifName, else ifDescr; empty when not sent
  // One line, at most MAX_TEXT_BYTES: "Interface Gi1/0/3 (ifIndex 10103) down",
  // "Temperature: Inlet Temp Sensor is warning", ...
  std::string text;
  int severity = 6;
};

TrapMeaning trap_meaning(const TrapMessage& message);

}  // namespace quelmo
