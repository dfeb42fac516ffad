// What notifications mean: kinds, interfaces, texts and severities for the
// generic traps, configuration changes, environment alarms and the rest.
#include "receivers/trap_meaning.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/utf8_text.h"

namespace quelmo {
namespace {

// Builds a message laid out like a v2 notification: it begins with an uptime binding (TimeTicks
// 100) and a binding that repeats trap_oid, and the caller's bindings follow in their given order.
// The unknown-trap texts below show that these two leading bindings are left out of the listed
// values.
TrapMessage notification(std::string trap_oid, std::vector<TrapVarbind> varbinds) {
  TrapMessage message;
  message.trap_oid = trap_oid;
  message.varbinds = {{"1.3.6.1.2.1.1.3.0", "TimeTicks", "100"},
                      {"1.3.6.1.6.3.1.1.4.1.0", "OID", trap_oid}};
  // Appending after the two leading bindings keeps them first, which is where a v2c sender places
  // them.
  message.varbinds.insert(message.varbinds.end(), varbinds.begin(), varbinds.end());
  return message;
}

// Each case fixes the whole reading of one message. In these cases the more serious events carry
// the smaller severity: a critical fan or a shutdown gets 2, a warning temperature 4, a normal
// power supply 5 and an unknown trap 6.
TEST(TrapMeaning, ReadsKindInterfaceTextAndSeverity) {
  struct Case {
    TrapMessage message;
    TrapKind kind;
    // Empty when the message gives no interface index at all, as in the bare link-down case.
    std::optional<long long> if_index;
    // Empty when the message names no port. The first case shows the short interface name chosen
    // over the long description when both are bound; the second case names neither, so its text
    // falls back to "ifIndex 12".
    std::string port;
    std::string text;
    int severity;
  };
  // The two config-change cases differ only in their three INTEGER values: 1, 2, 3 read as command
  // line, commands, running configuration, while 2, 6, 4 read as SNMP, TFTP, startup
  // configuration. The power case has no description binding, so the sensor is named by its index,
  // 1. In the last case the newline inside "a\nb" becomes a space, and the Counter32 value 7 is
  // listed as plain digits.
  const std::vector<Case> cases = {
      {notification("1.3.6.1.6.3.1.1.5.3",
                    {{"1.3.6.1.2.1.2.2.1.1.10103", "INTEGER", "10103"},
                     {"1.3.6.1.2.1.2.2.1.2.10103", "OCTET STRING", "GigabitEthernet1/0/3"},
                     {"1.3.6.1.2.1.31.1.1.1.1.10103", "OCTET STRING", "Gi1/0/3"}}),
       TrapKind::link_down, 10103, "Gi1/0/3", "Interface Gi1/0/3 (ifIndex 10103) down", 3},
      // Only the status columns: the index comes from their OIDs.
      {notification("1.3.6.1.6.3.1.1.5.4", {{"1.3.6.1.2.1.2.2.1.7.12", "INTEGER", "1"},
                                            {"1.3.6.1.2.1.2.2.1.8.12", "INTEGER", "1"}}),
       TrapKind::link_up, 12, "", "Interface ifIndex 12 up", 5},
      {notification("1.3.6.1.6.3.1.1.5.3", {}), TrapKind::link_down, std::nullopt, "",
       "Interface down", 3},
      {notification("1.3.6.1.6.3.1.1.5.1", {}), TrapKind::cold_start, std::nullopt, "",
       "Switch restarted (cold start)", 4},
      {notification("1.3.6.1.6.3.1.1.5.2", {}), TrapKind::warm_start, std::nullopt, "",
       "Switch restarted (warm start)", 4},
      {notification("1.3.6.1.4.1.9.9.43.2.0.1",
                    {{"1.3.6.1.4.1.9.9.43.1.1.6.1.3.55", "INTEGER", "1"},
                     {"1.3.6.1.4.1.9.9.43.1.1.6.1.4.55", "INTEGER", "2"},
                     {"1.3.6.1.4.1.9.9.43.1.1.6.1.5.55", "INTEGER", "3"}}),
       TrapKind::config_change, std::nullopt, "",
       "Configuration changed from the command line: commands to running configuration", 5},
      {notification("1.3.6.1.4.1.9.9.43.2.0.1",
                    {{"1.3.6.1.4.1.9.9.43.1.1.6.1.3.56", "INTEGER", "2"},
                     {"1.3.6.1.4.1.9.9.43.1.1.6.1.4.56", "INTEGER", "6"},
                     {"1.3.6.1.4.1.9.9.43.1.1.6.1.5.56", "INTEGER", "4"}}),
       TrapKind::config_change, std::nullopt, "",
       "Configuration changed through SNMP: TFTP to startup configuration", 5},
      {notification("1.3.6.1.4.1.9.9.13.3.0.7",
                    {{"1.3.6.1.4.1.9.9.13.1.3.1.2.1006", "OCTET STRING", "Inlet Temp Sensor"},
                     {"1.3.6.1.4.1.9.9.13.1.3.1.3.1006", "Gauge32", "3"},  // a reading, not a state
                     {"1.3.6.1.4.1.9.9.13.1.3.1.6.1006", "INTEGER", "2"}}),
       TrapKind::environment, std::nullopt, "", "Temperature: Inlet Temp Sensor is warning", 4},
      {notification("1.3.6.1.4.1.9.9.13.3.0.4",
                    {{"1.3.6.1.4.1.9.9.13.1.4.1.2.2", "OCTET STRING", "Fan 2"},
                     {"1.3.6.1.4.1.9.9.13.1.4.1.3.2", "INTEGER", "3"}}),
       TrapKind::environment, std::nullopt, "", "Fan: Fan 2 is critical", 2},
      {notification("1.3.6.1.4.1.9.9.13.3.0.9", {{"1.3.6.1.4.1.9.9.13.1.5.1.3.1", "INTEGER", "1"}}),
       TrapKind::environment, std::nullopt, "", "Power supply: sensor 1 is normal", 5},
      {notification("1.3.6.1.4.1.9.9.13.3.0.6",
                    {{"1.3.6.1.4.1.9.9.13.1.2.1.2.4", "OCTET STRING", "12V"},
                     {"1.3.6.1.4.1.9.9.13.1.2.1.7.4", "INTEGER", "6"}}),
       TrapKind::environment, std::nullopt, "", "Voltage: 12V is not functioning", 2},
      {notification("1.3.6.1.4.1.9.9.13.3.0.1", {}), TrapKind::environment, std::nullopt, "",
       "Environmental shutdown: the switch is shutting down", 2},
      {notification("1.3.6.1.6.3.1.1.5.5", {{"1.3.6.1.4.1.9.2.1.5.0", "IpAddress", "10.1.1.1"}}),
       TrapKind::other, std::nullopt, "", "authenticationFailure: 1.3.6.1.4.1.9.2.1.5.0 = 10.1.1.1",
       6},
      {notification("1.3.6.1.4.1.99999.0.1", {{"1.3.6.1.4.1.99999.1.1", "OCTET STRING", "a\nb"},
                                              {"1.3.6.1.4.1.99999.1.2", "Counter32", "7"}}),
       TrapKind::other, std::nullopt, "",
       "1.3.6.1.4.1.99999.0.1: 1.3.6.1.4.1.99999.1.1 = a b, 1.3.6.1.4.1.99999.1.2 = 7", 6},
  };
  // Every field is checked on its own, so one wrong field does not hide the others; the expected
  // text follows each failure to name the case.
  for (const Case& c : cases) {
    const TrapMeaning meaning = trap_meaning(c.message);
    EXPECT_EQ(meaning.kind, c.kind) << c.text;
    EXPECT_EQ(meaning.if_index, c.if_index) << c.text;
    EXPECT_EQ(meaning.port, c.port) << c.text;
    EXPECT_EQ(meaning.text, c.text);
    EXPECT_EQ(meaning.severity, c.severity) << c.text;
  }
}

TEST(TrapMeaning, LongTextIsCutBetweenCodePoints) {
  // Two-byte characters after a prefix of 48 bytes: the cut at 1021 bytes
  // falls inside one unless it steps back.
  std::string accents;
  // 1000 copies of a two-byte sequence make a 2000-byte value, well over the limit.
  for (int i = 0; i < 1000; ++i) accents += "\xC3\xA9";
  const TrapMeaning meaning = trap_meaning(
      notification("1.3.6.1.4.1.99999.0.2", {{"1.3.6.1.4.1.99999.1.10", "OCTET STRING", accents}}));
  // The text may not exceed the limit, and the lower bound lets the cut back up only a few bytes,
  // so a cut that dropped much more than one code point fails here.
  EXPECT_LE(meaning.text.size(), TrapMeaning::MAX_TEXT_BYTES);
  EXPECT_GE(meaning.text.size(), TrapMeaning::MAX_TEXT_BYTES - 4);
  // The end must be a whole two-byte sequence followed by the "..." marker; on failure the last
  // ten bytes are printed.
  EXPECT_TRUE(meaning.text.ends_with("\xC3\xA9..."))
      << meaning.text.substr(meaning.text.size() - 10);
  // A cut that left half a sequence before the marker would make this check fail.
  EXPECT_TRUE(utf8::is_valid(meaning.text));
}

}  // namespace
}  // namespace quelmo
