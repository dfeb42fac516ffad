/*
 * Checks parse_syslog against hand-written datagrams in three parts. First, a table of RFC 3164,
 * RFC 5424, Cisco and unparsable inputs, where every result field is compared with an Expected
 * record. Second, the year chosen for stamps that carry none. Third, the byte limits on near-64 KB
 * input. Each parse is given an arrival time, which supplies the year for yearless stamps. A time
 * read is checked either as UTC text or through local_time_text, so the expected texts never need
 * to name the zone the tests run in.
 */
#include "receivers/syslog_message.h"

#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <string>

#include "common/time_text.h"
#include "common/utf8_text.h"

namespace quelmo {
namespace {

using std::chrono::system_clock;
using namespace std::string_literals;

// A time of the server's zone, as a switch without a zone in its stamps means it.
system_clock::time_point local(int year, int month, int day, int hour, int minute, int second) {
  // Zero-initialised, so fields mktime reads but this code does not set start at zero. tm_isdst of
  // -1 lets mktime decide whether summer time applies on that date.
  std::tm fields{};
  fields.tm_year = year - 1900, fields.tm_mon = month - 1, fields.tm_mday = day;
  fields.tm_hour = hour, fields.tm_min = minute, fields.tm_sec = second, fields.tm_isdst = -1;
  return system_clock::from_time_t(std::mktime(&fields));
}

// "2003-10-11 22:14:15.003" in UTC, to the millisecond.
std::string utc_text(system_clock::time_point t) {
  // to_time_t keeps whole seconds only, so the milliseconds are taken separately below from the
  // full duration.
  const std::time_t seconds = system_clock::to_time_t(t);
  std::tm fields{};
  gmtime_r(&seconds, &fields);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &fields);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  // Adding 1000 and dropping the first digit pads the milliseconds to three digits: 3 becomes
  // 1003, then 003.
  return std::string(text) + "." + std::to_string(1000 + millis).substr(1);
}

// The arrival for the layout table is mid-June 2026 local time. A yearless stamp such as Oct 11 or
// Mar 1 is therefore read in 2026, as the expected texts show.
const auto RECEIVED = local(2026, 6, 15, 12, 0, 0);

// The defaults describe PRI 13 in RFC 3164: facility 1 and severity 5, since PRI is facility times
// 8 plus severity. A case lists only what differs from this. For example, <34> gives facility 4
// and severity 2, and <189> gives 23 and 5.
struct Expected {
  SyslogFormat format = SyslogFormat::rfc3164;
  int facility = 1, severity = 5;
  std::string timestamp_text{};
  std::string utc{};    // the time read, in UTC; "" with `local` or for none
  std::string local{};  // the time read, as local "%Y-%m-%d %H:%M:%S"
  std::string host{}, app{}, procid{}, msgid{}, structured_data{};
  bool cisco = false;
  // Empty means no sequence number was read, which keeps it apart from a real 0.
  std::optional<std::uint64_t> sequence = std::nullopt;
  // Only the Cisco stamps that start with * or . expect false here.
  bool clock_synchronized = true;
  std::string cisco_facility{};
  // -1 is what a message without a Cisco code is expected to carry.
  int cisco_severity = -1;
  std::string mnemonic{};
  std::string text{};
};

struct Case {
  const char* name;
  std::string datagram;
  Expected expected;
};

// Besides each layout, the table covers the fallbacks. A datagram that fits no layout keeps format
// unknown, facility 1 and severity 5, with all its text, controls removed, in text. A bare Cisco
// code without PRI also stays unknown but takes its severity from the code. A datagram that starts
// like RFC 5424 but is cut short is read as RFC 3164 instead.
TEST(SyslogMessage, ReadsEachLayoutIntoItsParts) {
  // In the invalid UTF-8 case, the s suffix keeps the embedded zero byte in the datagram; without
  // it the literal would end before tail.
  const Case cases[] = {
      {"RFC 3164 with host and tag[pid]",
       "<34>Oct 11 22:14:15 mymachine su[230]: 'su root' failed for lonvick on /dev/pts/8",
       {.facility = 4,
        .severity = 2,
        .timestamp_text = "Oct 11 22:14:15",
        .local = "2026-10-11 22:14:15",
        .host = "mymachine",
        .app = "su",
        .procid = "230",
        .text = "'su root' failed for lonvick on /dev/pts/8"}},
      {"RFC 3164 without host, day padded",
       "<13>Feb  3 01:02:03 sshd: session opened\n",
       {.timestamp_text = "Feb  3 01:02:03",
        .local = "2026-02-03 01:02:03",
        .app = "sshd",
        .text = "session opened"}},
      {"RFC 3164 without tag: a percent sign is no Cisco code",
       "<13>Oct 11 22:14:15 host disk 95% full",
       {.timestamp_text = "Oct 11 22:14:15",
        .local = "2026-10-11 22:14:15",
        .host = "host",
        .text = "disk 95% full"}},
      {"RFC 5424 with structured data and BOM",
       "<165>1 2003-10-11T22:14:15.003Z mymachine.example.com evntslog - ID47 "
       "[exampleSDID@32473 iut=\"3\" eventSource=\"Application\" eventID=\"1011\"] "
       "\xEF\xBB\xBF"
       "An application event log entry",
       {.format = SyslogFormat::rfc5424,
        .facility = 20,
        .severity = 5,
        .timestamp_text = "2003-10-11T22:14:15.003Z",
        .utc = "2003-10-11 22:14:15.003",
        .host = "mymachine.example.com",
        .app = "evntslog",
        .msgid = "ID47",
        .structured_data =
            "[exampleSDID@32473 iut=\"3\" eventSource=\"Application\" eventID=\"1011\"]",
        .text = "An application event log entry"}},
      {"RFC 5424 without structured data, with a zone offset",
       "<34>1 2003-10-11T22:14:15.003-07:00 host app 42 - - 'su root' failed",
       {.format = SyslogFormat::rfc5424,
        .facility = 4,
        .severity = 2,
        .timestamp_text = "2003-10-11T22:14:15.003-07:00",
        .utc = "2003-10-12 05:14:15.003",
        .host = "host",
        .app = "app",
        .procid = "42",
        .text = "'su root' failed"}},
      {"RFC 5424 of nil values, escaped bracket in SD, no MSG",
       "<13>1 - - - - - [a@1 x=\"y\\]z\"][b@2]",
       {.format = SyslogFormat::rfc5424, .structured_data = "[a@1 x=\"y\\]z\"][b@2]"}},
      {"Cisco: bare PRI, counter, sequence number, unsynchronized clock",
       "<189>24: 000021: *Mar  1 00:12:34.567 UTC: %LINEPROTO-5-UPDOWN: Line protocol on "
       "Interface GigabitEthernet1/0/1, changed state to down",
       {.facility = 23,
        .severity = 5,
        .timestamp_text = "*Mar  1 00:12:34.567 UTC",
        .utc = "2026-03-01 00:12:34.567",
        .cisco = true,
        .sequence = 21,
        .clock_synchronized = false,
        .cisco_facility = "LINEPROTO",
        .cisco_severity = 5,
        .mnemonic = "UPDOWN",
        .text = "Line protocol on Interface GigabitEthernet1/0/1, changed state to down"}},
      {"Cisco: no sequence, stamp with year",
       "<187>Jan 18 2024 10:15:34.123 UTC: %LINK-3-UPDOWN: Interface Gi1/0/2, changed state to "
       "down",
       {.facility = 23,
        .severity = 3,
        .timestamp_text = "Jan 18 2024 10:15:34.123 UTC",
        .utc = "2024-01-18 10:15:34.123",
        .cisco = true,
        .cisco_facility = "LINK",
        .cisco_severity = 3,
        .mnemonic = "UPDOWN",
        .text = "Interface Gi1/0/2, changed state to down"}},
      {"Cisco inside an RFC 3164 header, with origin name and lost sync",
       "<13>Dec 16 20:30:00 relay 53: sw1: .Mar  1 00:00:45: %SYS-5-CONFIG_I: Configured from "
       "console by vty0 (127.0.0.1)",
       {.timestamp_text = ".Mar  1 00:00:45",
        .local = "2026-03-01 00:00:45",
        .host = "relay",
        .app = "sw1",
        .cisco = true,
        .sequence = 53,
        .clock_synchronized = false,
        .cisco_facility = "SYS",
        .cisco_severity = 5,
        .mnemonic = "CONFIG_I",
        .text = "Configured from console by vty0 (127.0.0.1)"}},
      {"Cisco inside RFC 5424",
       "<189>1 2026-06-15T10:00:00Z sw2 - - - - 7: %SW_MATM-4-MACFLAP_NOTIF: Host 0011.2233.4455 "
       "in vlan 10 is flapping",
       {.format = SyslogFormat::rfc5424,
        .facility = 23,
        .severity = 5,
        .timestamp_text = "2026-06-15T10:00:00Z",
        .utc = "2026-06-15 10:00:00.000",
        .host = "sw2",
        .cisco = true,
        .sequence = 7,
        .cisco_facility = "SW_MATM",
        .cisco_severity = 4,
        .mnemonic = "MACFLAP_NOTIF",
        .text = "Host 0011.2233.4455 in vlan 10 is flapping"}},
      {"Cisco: uptime stamp, facility with a dash",
       "<187>12: 1d02h: %SYS-SP-3-LOGGER_DROPPED: System dropped 3 console debug messages.",
       {.facility = 23,
        .severity = 3,
        .timestamp_text = "1d02h",
        .cisco = true,
        .sequence = 12,
        .cisco_facility = "SYS-SP",
        .cisco_severity = 3,
        .mnemonic = "LOGGER_DROPPED",
        .text = "System dropped 3 console debug messages."}},
      {"Cisco: a zone whose offset is unknown keeps its text only",
       "<189>3: *Mar  1 00:00:45.123 CET: %SYS-5-RESTART: System restarted --",
       {.facility = 23,
        .severity = 5,
        .timestamp_text = "*Mar  1 00:00:45.123 CET",
        .cisco = true,
        .sequence = 3,
        .clock_synchronized = false,
        .cisco_facility = "SYS",
        .cisco_severity = 5,
        .mnemonic = "RESTART",
        .text = "System restarted --"}},
      {"Cisco without PRI takes the code's severity",
       "%LINK-3-UPDOWN: Interface Gi1/0/3, changed state to up",
       {.format = SyslogFormat::unknown,
        .severity = 3,
        .cisco = true,
        .cisco_facility = "LINK",
        .cisco_severity = 3,
        .mnemonic = "UPDOWN",
        .text = "Interface Gi1/0/3, changed state to up"}},
      {"garbage: the whole text, controls removed",
       "hello\x01\x7f world\r\n",
       {.format = SyslogFormat::unknown, .text = "hello world"}},
      {"truncated PRI", "<13", {.format = SyslogFormat::unknown, .text = "<13"}},
      {"PRI above 191", "<192>x", {.format = SyslogFormat::unknown, .text = "<192>x"}},
      {"PRI alone", "<14>", {.facility = 1, .severity = 6}},
      {"invalid UTF-8 and a C1 control",
       "<13>Oct 11 22:14:15 host app: caf\xC3 \xFF\xC2\x85"
       "end\x00tail"s,
       {.timestamp_text = "Oct 11 22:14:15",
        .local = "2026-10-11 22:14:15",
        .host = "host",
        .app = "app",
        .text = "caf\xEF\xBF\xBD \xEF\xBF\xBD"
                "endtail"}},
      {"RFC 5424 cut short falls back to the text",
       "<13>1 2003-10-11T22:14:15Z host",
       {.text = "1 2003-10-11T22:14:15Z host"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // parse_syslog hands back a SyslogMessage for every datagram, garbage included, so each case
    // is compared field by field with no check for failure.
    const SyslogMessage m = parse_syslog(c.datagram, RECEIVED);
    const Expected& e = c.expected;
    EXPECT_EQ(m.format, e.format);
    EXPECT_EQ(m.facility, e.facility);
    EXPECT_EQ(m.severity, e.severity);
    // has_pri is expected only when the datagram starts with '<' and a layout was recognised. So
    // <13 and <192>x expect false, while <14> alone expects true.
    EXPECT_EQ(m.has_pri, c.datagram.starts_with('<') && e.format != SyslogFormat::unknown);
    EXPECT_EQ(m.timestamp_text, e.timestamp_text);
    // A time value is expected exactly when the case names a UTC or local text. The uptime stamp
    // 1d02h and the CET stamp keep their timestamp_text but expect no time.
    EXPECT_EQ(m.timestamp.has_value(), !e.utc.empty() || !e.local.empty());
    // Stamps that carry a zone are checked in UTC. For example, 22:14:15.003-07:00 on 11 Oct 2003
    // is expected as 05:14:15.003 on the 12th.
    if (m.timestamp && !e.utc.empty()) {
      EXPECT_EQ(utc_text(*m.timestamp), e.utc);
    }
    // Stamps without a zone are read as local time, so they are compared through local_time_text.
    if (m.timestamp && !e.local.empty()) {
      EXPECT_EQ(local_time_text(*m.timestamp), e.local);
    }
    EXPECT_EQ(m.host, e.host);
    EXPECT_EQ(m.app, e.app);
    EXPECT_EQ(m.procid, e.procid);
    EXPECT_EQ(m.msgid, e.msgid);
    EXPECT_EQ(m.structured_data, e.structured_data);
    EXPECT_EQ(m.cisco, e.cisco);
    EXPECT_EQ(m.sequence, e.sequence);
    EXPECT_EQ(m.clock_synchronized, e.clock_synchronized);
    EXPECT_EQ(m.cisco_facility, e.cisco_facility);
    EXPECT_EQ(m.cisco_severity, e.cisco_severity);
    EXPECT_EQ(m.mnemonic, e.mnemonic);
    EXPECT_EQ(m.text, e.text);
  }
}

// A yearless stamp takes the year that puts it nearest the arrival. Dec 31 23:59:59, arriving 5 s
// into 2027, is read in 2026, six seconds earlier. Jan 1 00:00:01, arriving two seconds before
// 2027, is read in 2027.
TEST(SyslogMessage, StampWithoutYearTakesTheYearNearestToArrival) {
  const auto new_year = local(2027, 1, 1, 0, 0, 5);
  EXPECT_EQ(local_time_text(*parse_syslog("<13>Dec 31 23:59:59 h a: x", new_year).timestamp),
            "2026-12-31 23:59:59");
  const auto old_year = local(2026, 12, 31, 23, 59, 58);
  EXPECT_EQ(local_time_text(*parse_syslog("<13>Jan  1 00:00:01 h a: x", old_year).timestamp),
            "2027-01-01 00:00:01");
  // A leap day is read in the leap year near the arrival, and is no time
  // when none of the years around it has one.
  const auto leap_year = local(2028, 3, 1, 0, 0, 5);
  EXPECT_EQ(local_time_text(*parse_syslog("<13>Feb 29 10:00:00 h a: x", leap_year).timestamp),
            "2028-02-29 10:00:00");
  // Arriving in June 2026, none of 2025, 2026 or 2027 has a Feb 29, so no time is read.
  EXPECT_FALSE(parse_syslog("<13>Feb 29 10:00:00 h a: x", local(2026, 6, 1, 0, 0, 0)).timestamp);
  // Feb 30 exists in no year, so it gives no time whatever the arrival.
  EXPECT_FALSE(parse_syslog("<13>Feb 30 10:00:00 h a: x", old_year).timestamp);
}

// Each datagram is close to 64 KB. Text and structured data must be cut to their limits without
// splitting a UTF-8 character. The cut text may end at most two bytes below MAX_TEXT_BYTES, which
// shows it was shortened rather than emptied.
TEST(SyslogMessage, LargeDatagramsAreBoundedAtCharacterBoundaries) {
  struct Large {
    const char* name;
    std::string datagram;
  };
  // Three bytes a step, so the string stays whole characters and reaches at least 65000 bytes.
  std::string euros;
  while (euros.size() < 65000) euros += "\xE2\x82\xAC";  // three bytes each
  // <13> plus 65531 letters is 65535 bytes, the same length as the invalid-bytes case.
  const Large cases[] = {
      {"64 KB of ASCII after a PRI", "<13>" + std::string(65531, 'a')},
      {"64 KB of three-byte characters", "<13>Oct 11 22:14:15 host app: " + euros},
      {"64 KB of invalid bytes", std::string(65535, '\xFF')},
      {"64 KB of Cisco text", "<189>1: %SYS-5-X: " + std::string(65500, 'b')},
      {"32 KB of structured data and 32 KB of text",
       "<13>1 - h a - - [x@1 v=\"" + std::string(32000, 'c') + "\"] " + std::string(32000, 'd')},
  };
  for (const Large& c : cases) {
    SCOPED_TRACE(c.name);
    const SyslogMessage m = parse_syslog(c.datagram, RECEIVED);
    // Even the invalid-bytes and structured-data cases must leave text within the limit and valid
    // UTF-8.
    EXPECT_LE(m.text.size(), SyslogMessage::MAX_TEXT_BYTES);
    EXPECT_GT(m.text.size(), SyslogMessage::MAX_TEXT_BYTES - 3);  // cut, not dropped
    EXPECT_TRUE(utf8::is_valid(m.text));
    EXPECT_LE(m.structured_data.size(), SyslogMessage::MAX_STRUCTURED_DATA_BYTES);
    EXPECT_TRUE(utf8::is_valid(m.structured_data));
  }
  // The structured data here is ASCII, where every byte is a character boundary, so it must be cut
  // to exactly the limit rather than a little under it.
  EXPECT_EQ(parse_syslog(cases[4].datagram, RECEIVED).structured_data.size(),
            SyslogMessage::MAX_STRUCTURED_DATA_BYTES);
}

}  // namespace
}  // namespace quelmo
