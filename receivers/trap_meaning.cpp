/*
 * Turns a decoded TrapMessage into a TrapMeaning: a readable name, the interface it names, a kind,
 * a syslog-scale severity and a one-line text. trap_meaning fills the name and interface for every
 * notification, then picks one describer by trap OID (link, restart, configuration change,
 * environment or other), which sets kind, severity and text from the bindings. The helpers
 * in_column, column_value and column_index find a column's first binding by OID prefix. one_line
 * then flattens and bounds the text; nothing is kept between calls.
 */
#include "receivers/trap_meaning.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

namespace quelmo {
namespace {

constexpr std::string_view COLD_START = "1.3.6.1.6.3.1.1.5.1";
constexpr std::string_view WARM_START = "1.3.6.1.6.3.1.1.5.2";
constexpr std::string_view LINK_DOWN = "1.3.6.1.6.3.1.1.5.3";
constexpr std::string_view LINK_UP = "1.3.6.1.6.3.1.1.5.4";
constexpr std::string_view CONFIG_MAN_EVENT = "1.3.6.1.4.1.9.9.43.2.0.1";
// Ends with a dot because it is a prefix: the single arc after it is the notification number that
// trap_meaning parses and describe_environment switches on.
constexpr std::string_view ENVMON_NOTIFICATIONS = "1.3.6.1.4.1.9.9.13.3.0.";

// IF-MIB columns whose index is the interface's.
constexpr std::string_view IF_INDEX = "1.3.6.1.2.1.2.2.1.1";
constexpr std::string_view IF_DESCR = "1.3.6.1.2.1.2.2.1.2";
constexpr std::string_view IF_ADMIN_STATUS = "1.3.6.1.2.1.2.2.1.7";
constexpr std::string_view IF_OPER_STATUS = "1.3.6.1.2.1.2.2.1.8";
constexpr std::string_view IF_NAME = "1.3.6.1.2.1.31.1.1.1.1";

// CISCO-CONFIG-MAN-MIB ccmHistoryEventEntry columns.
constexpr std::string_view CCM_COMMAND_SOURCE = "1.3.6.1.4.1.9.9.43.1.1.6.1.3";
constexpr std::string_view CCM_CONFIG_SOURCE = "1.3.6.1.4.1.9.9.43.1.1.6.1.4";
constexpr std::string_view CCM_CONFIG_DESTINATION = "1.3.6.1.4.1.9.9.43.1.1.6.1.5";

// Bindings that every v2 notification carries and that say nothing of its own.
constexpr std::array<std::string_view, 3> FRAME_OIDS = {
    "1.3.6.1.2.1.1.3.0", "1.3.6.1.6.3.1.1.4.1.0", "1.3.6.1.6.3.1.1.4.3.0"};

struct NamedOid {
  std::string_view oid;
  std::string_view name;
};

constexpr std::array<NamedOid, 22> NOTIFICATION_NAMES = {{
    {"1.3.6.1.6.3.1.1.5.1", "coldStart"},
    {"1.3.6.1.6.3.1.1.5.2", "warmStart"},
    {"1.3.6.1.6.3.1.1.5.3", "linkDown"},
    {"1.3.6.1.6.3.1.1.5.4", "linkUp"},
    {"1.3.6.1.6.3.1.1.5.5", "authenticationFailure"},
    {"1.3.6.1.6.3.1.1.5.6", "egpNeighborLoss"},
    {"1.3.6.1.2.1.17.0.1", "newRoot"},
    {"1.3.6.1.2.1.17.0.2", "topologyChange"},
    {"1.3.6.1.2.1.47.2.0.1", "entConfigChange"},
    {"1.3.6.1.2.1.15.7.1", "bgpEstablished"},
    {"1.3.6.1.2.1.15.7.2", "bgpBackwardTransition"},
    {"1.3.6.1.4.1.9.9.41.2.0.1", "clogMessageGenerated"},
    {"1.3.6.1.4.1.9.9.43.2.0.1", "ciscoConfigManEvent"},
    {"1.3.6.1.4.1.9.9.13.3.0.1", "ciscoEnvMonShutdownNotification"},
    {"1.3.6.1.4.1.9.9.13.3.0.2", "ciscoEnvMonVoltageNotification"},
    {"1.3.6.1.4.1.9.9.13.3.0.3", "ciscoEnvMonTemperatureNotification"},
    {"1.3.6.1.4.1.9.9.13.3.0.4", "ciscoEnvMonFanNotification"},
    {"1.3.6.1.4.1.9.9.13.3.0.5", "ciscoEnvMonRedundantSupplyNotification"},
    {"1.3.6.1.4.1.9.9.13.3.0.6", "ciscoEnvMonVoltStatusChangeNotif"},
    {"1.3.6.1.4.1.9.9.13.3.0.7", "ciscoEnvMonTempStatusChangeNotif"},
    {"1.3.6.1.4.1.9.9.13.3.0.8", "ciscoEnvMonFanStatusChangeNotif"},
    {"1.3.6.1.4.1.9.9.13.3.0.9", "ciscoEnvMonSuppStatusChangeNotif"},
}};

// Falls back to the OID text itself, so an unknown notification still gets a name whenever
// trap_oid is non-empty.
std::string notification_name(std::string_view oid) {
  for (const NamedOid& known : NOTIFICATION_NAMES) {
    if (known.oid == oid) return std::string(known.name);
  }
  return std::string(oid);
}

// The first binding in the column `column` (its OID is column.index), with
// its index text.
const TrapVarbind* in_column(const TrapMessage& message, std::string_view column,
                             std::string_view& index) {
  for (const TrapVarbind& varbind : message.varbinds) {
    const std::string_view oid = varbind.oid;
    // The dot check stops a column from matching a longer sibling: IF_INDEX is a text prefix of
    // "1.3.6.1.2.1.2.2.1.10.7", but the next character there is '0', so it is skipped. For
    // "1.3.6.1.2.1.2.2.1.1.10103" the index is "10103". At least one character must follow the
    // dot.
    if (oid.size() > column.size() + 1 && oid.starts_with(column) && oid[column.size()] == '.') {
      index = oid.substr(column.size() + 1);
      return &varbind;
    }
  }
  return nullptr;
}

// Accepts only text that is wholly a base-10 integer fitting long long: "", "12.3", "+5" and
// out-of-range values all give nullopt.
std::optional<long long> number(std::string_view text) {
  long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A single-arc index as a number (an interface index, a table row).
std::optional<long long> column_index(const TrapMessage& message, std::string_view column) {
  // Only the first binding of the column counts; a multi-arc index such as "3.1" fails number and
  // gives nullopt, even if a later binding has one arc.
  std::string_view index;
  if (in_column(message, column, index) == nullptr) return std::nullopt;
  return number(index);
}

std::string column_value(const TrapMessage& message, std::string_view column) {
  std::string_view index;
  const TrapVarbind* varbind = in_column(message, column, index);
  return varbind != nullptr ? varbind->value : std::string();
}

void find_interface(const TrapMessage& message, TrapMeaning& meaning) {
  // Columns are tried in this order, and the first with a single-arc index wins: ifDescr.10103 and
  // ifOperStatus.10103 without ifIndex give if_index 10103 from ifDescr. if_index is assigned on
  // every try, so it ends nullopt when none qualifies.
  for (const std::string_view column :
       {IF_INDEX, IF_NAME, IF_DESCR, IF_OPER_STATUS, IF_ADMIN_STATUS}) {
    if ((meaning.if_index = column_index(message, column))) break;
  }
  // The port is read independently of if_index: ifName's value when non-empty, else ifDescr's.
  meaning.port = column_value(message, IF_NAME);
  if (meaning.port.empty()) meaning.port = column_value(message, IF_DESCR);
}

// Severity is 5 for up and 3 for down. The text uses whatever find_interface gathered: with only
// an index it reads "Interface ifIndex 10103 up"; with neither port nor index it reads just
// "Interface up".
void describe_link(TrapMeaning& meaning, bool up) {
  meaning.kind = up ? TrapKind::link_up : TrapKind::link_down;
  meaning.severity = up ? 5 : 3;
  std::string subject = "Interface";
  if (!meaning.port.empty()) subject += " " + meaning.port;
  if (meaning.if_index) {
    subject += meaning.port.empty() ? fmt::format(" ifIndex {}", *meaning.if_index)
                                    : fmt::format(" (ifIndex {})", *meaning.if_index);
  }
  meaning.text = subject + (up ? " up" : " down");
}

// CISCO-CONFIG-MAN-MIB HistoryEventMedium, in words.
std::string_view medium_words(std::string_view code) {
  // Index 0 is an empty placeholder, so codes 1 to 9 index the array directly; any other code, or
  // text that is not a number, maps to an empty view.
  static constexpr std::array<std::string_view, 10> WORDS = {"",
                                                             "erase",
                                                             "commands",
                                                             "running configuration",
                                                             "startup configuration",
                                                             "local file",
                                                             "TFTP",
                                                             "RCP",
                                                             "FTP",
                                                             "SCP"};
  const auto value = number(code);
  return value && *value >= 1 && *value <= 9 ? WORDS[*value] : std::string_view();
}

// Only command sources 1 and 2 get words. The media part is added only when both ends map to
// words: command source "1", source "3", destination "4" give "Configuration changed from the
// command line: running configuration to startup configuration".
void describe_config_change(const TrapMessage& message, TrapMeaning& meaning) {
  meaning.kind = TrapKind::config_change;
  meaning.severity = 5;
  meaning.text = "Configuration changed";
  const std::string command_source = column_value(message, CCM_COMMAND_SOURCE);
  if (command_source == "1") meaning.text += " from the command line";
  if (command_source == "2") meaning.text += " through SNMP";
  const std::string_view from = medium_words(column_value(message, CCM_CONFIG_SOURCE));
  const std::string_view to = medium_words(column_value(message, CCM_CONFIG_DESTINATION));
  if (!from.empty() && !to.empty()) meaning.text += fmt::format(": {} to {}", from, to);
}

// CISCO-ENVMON-MIB: what each notification is about, and the description
// and state columns of its table.
struct EnvmonSubject {
  std::string_view what;
  std::string_view description_column;
  std::string_view state_column;
};

// Notifications 2 to 5 and 6 to 9 pair up on the same table columns. describe_environment handles
// 1 before calling this; any other number gives nullopt.
std::optional<EnvmonSubject> envmon_subject(long long notification) {
  switch (notification) {
    case 2:
    case 6:
      return EnvmonSubject{"Voltage", "1.3.6.1.4.1.9.9.13.1.2.1.2", "1.3.6.1.4.1.9.9.13.1.2.1.7"};
    case 3:
    case 7:
      return EnvmonSubject{"Temperature", "1.3.6.1.4.1.9.9.13.1.3.1.2",
                           "1.3.6.1.4.1.9.9.13.1.3.1.6"};
    case 4:
    case 8:
      return EnvmonSubject{"Fan", "1.3.6.1.4.1.9.9.13.1.4.1.2", "1.3.6.1.4.1.9.9.13.1.4.1.3"};
    case 5:
    case 9:
      return EnvmonSubject{"Power supply", "1.3.6.1.4.1.9.9.13.1.5.1.2",
                           "1.3.6.1.4.1.9.9.13.1.5.1.3"};
    default:
      return std::nullopt;
  }
}

void describe_environment(const TrapMessage& message, long long notification,
                          TrapMeaning& meaning) {
  meaning.kind = TrapKind::environment;
  if (notification == 1) {
    meaning.severity = 2;
    meaning.text = "Environmental shutdown: the switch is shutting down";
    return;
  }
  const auto subject = envmon_subject(notification);
  // A number outside 1 to 9 keeps kind environment at severity 4; the text then shows the OID,
  // because NOTIFICATION_NAMES lists only those nine.
  if (!subject) {
    meaning.severity = 4;
    meaning.text = "Environmental notification " + meaning.name;
    return;
  }
  // CiscoEnvMonState: normal(1) warning(2) critical(3) shutdown(4)
  // notPresent(5) notFunctioning(6).
  static constexpr std::array<std::string_view, 7> STATES = {
      "", "normal", "warning", "critical", "shutdown", "not present", "not functioning"};
  // Parallel to STATES: entry 0 serves a missing or out-of-range state, so both of those give
  // severity 4.
  static constexpr std::array<int, 7> SEVERITIES = {4, 5, 4, 2, 2, 4, 2};
  std::string_view row;
  const TrapVarbind* description = in_column(message, subject->description_column, row);
  // A missing or non-numeric state is nullopt; a number outside 1 to 6 still shows in the text as
  // "in state N".
  const auto state = number(column_value(message, subject->state_column));
  const bool known_state = state && *state >= 1 && *state <= 6;
  meaning.severity = SEVERITIES[known_state ? *state : 0];
  std::string name =
      description != nullptr && !description->value.empty() ? description->value : std::string();
  // Without a usable description, the state column's row index names the item, as in "Fan: sensor
  // 3 is critical".
  if (name.empty()) {
    std::string_view state_row;
    if (in_column(message, subject->state_column, state_row) != nullptr) {
      name = fmt::format("sensor {}", state_row);
    }
  }
  // Traced: description "Inlet" with state 2 gives "Temperature: Inlet is warning" at severity 4.
  // With neither binding the text is "Temperature: notification".
  meaning.text = fmt::format("{}: {}", subject->what, name.empty() ? "notification" : name);
  if (known_state) {
    meaning.text += fmt::format(" is {}", STATES[*state]);
  } else if (state) {
    meaning.text += fmt::format(" in state {}", *state);
  }
}

// The text is the name followed by each non-frame binding as "oid = value", joined with ", ".
void describe_other(const TrapMessage& message, TrapMeaning& meaning) {
  meaning.kind = TrapKind::other;
  meaning.severity = 6;
  meaning.text = meaning.name;
  bool first = true;
  for (const TrapVarbind& varbind : message.varbinds) {
    if (std::find(FRAME_OIDS.begin(), FRAME_OIDS.end(), varbind.oid) != FRAME_OIDS.end()) continue;
    meaning.text += fmt::format("{}{} = {}", first ? ": " : ", ", varbind.oid, varbind.value);
    first = false;
    // Stops adding bindings once past the bound; one_line cuts the excess later.
    if (meaning.text.size() > TrapMeaning::MAX_TEXT_BYTES) break;
  }
}

// One line, within the bound, cut between code points.
std::string one_line(std::string text) {
  // Only tab, CR and LF become spaces; other control bytes pass through.
  for (char& c : text) {
    if (c == '\t' || c == '\r' || c == '\n') c = ' ';
  }
  if (text.size() <= TrapMeaning::MAX_TEXT_BYTES) return text;
  // Keeps room for the three-byte "...". The loop backs off UTF-8 continuation bytes (10xxxxxx) so
  // the cut falls on a lead byte. If bytes 1020 and 1021 continue a character that starts at 1019,
  // cut becomes 1019 and the result is 1019 bytes plus "...", 1022 in all.
  std::size_t cut = TrapMeaning::MAX_TEXT_BYTES - 3;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  return text + "...";
}

}  // namespace

std::string_view to_text(TrapKind kind) {
  switch (kind) {
    case TrapKind::link_down:
      return "link_down";
    case TrapKind::link_up:
      return "link_up";
    case TrapKind::cold_start:
      return "cold_start";
    case TrapKind::warm_start:
      return "warm_start";
    case TrapKind::config_change:
      return "config_change";
    case TrapKind::environment:
      return "environment";
    case TrapKind::other:
      return "other";
  }
  return "other";
}

TrapMeaning trap_meaning(const TrapMessage& message) {
  TrapMeaning meaning;
  meaning.name = notification_name(message.trap_oid);
  // Runs before dispatch for every kind, so any notification that carries IF-MIB bindings gets
  // if_index and port, not only link events.
  find_interface(message, meaning);
  const std::string_view oid = message.trap_oid;
  if (oid == LINK_DOWN || oid == LINK_UP) {
    describe_link(meaning, oid == LINK_UP);
  } else if (oid == COLD_START || oid == WARM_START) {
    const bool cold = oid == COLD_START;
    meaning.kind = cold ? TrapKind::cold_start : TrapKind::warm_start;
    meaning.severity = 4;
    meaning.text = cold ? "Switch restarted (cold start)" : "Switch restarted (warm start)";
  } else if (oid == CONFIG_MAN_EVENT) {
    describe_config_change(message, meaning);
  } else if (const auto notification = oid.starts_with(ENVMON_NOTIFICATIONS)
                                           ? number(oid.substr(ENVMON_NOTIFICATIONS.size()))
                                           : std::nullopt) {
    describe_environment(message, *notification, meaning);
  } else {
    describe_other(message, meaning);
  }
  // Each branch's text is flattened and bounded here, so the describers need not limit their own
  // length.
  meaning.text = one_line(std::move(meaning.text));
  return meaning;
}

}  // namespace quelmo
