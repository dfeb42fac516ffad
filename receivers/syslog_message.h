// Reading one syslog datagram into its parts: RFC 3164 (also without host
// name, as Cisco IOS sends it), RFC 5424, and Cisco's own layout
// ("seq: *timestamp: %FACILITY-SEVERITY-MNEMONIC: text") inside either or
// after a bare PRI.
//
// Pure functions, safe from any thread. Every text field of the result is
// valid UTF-8 without control characters (tab, CR and LF become spaces,
// others are removed) and bounded; any datagram, of any bytes and up to
// 64 KB, yields a message.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quelmo {

enum class SyslogFormat {
  rfc3164,  // "<PRI>Mmm dd hh:mm:ss [host] [tag:] text", or "<PRI>text" (Cisco's default)
  rfc5424,  // "<PRI>1 TIMESTAMP HOST APP PROCID MSGID SD [MSG]"
  unknown,  // no PRI: the whole datagram is the text
};

struct SyslogMessage {
  static constexpr std::size_t MAX_TEXT_BYTES = 8192;
  static constexpr std::size_t MAX_STRUCTURED_DATA_BYTES = 2048;
  static constexpr std::size_t MAX_FIELD_BYTES = 255;  // host, app, ids, time stamp text

  SyslogFormat format = SyslogFormat::unknown;
  // From PRI; without one, RFC 3164's default for such a datagram (user,
  // notice), unless the Cisco part gives a severity.
  int facility = 1;
  int severity = 5;
  bool has_pri = false;

  // The sender's time stamp as it was written (Cisco's marks "*" and "."
  // included), and as a time where it names a date and time of day.
  std::string timestamp_text;
  std::optional<std::chrono::system_clock::time_point> timestamp;

  std::string host;  // the sender's own name for itself, as written
  std::string app;   // RFC 3164 tag or RFC 5424 APP-NAME
  std::string procid;
  std::string msgid;
  std::string structured_data;  // RFC 5424 SD elements as written, "" for none

  // Cisco's layout: the switch's sequence number (the number just before
  // the time stamp), whether its clock was synchronized (no leading "*" or
  // "."), and the parts of "%FACILITY-SEVERITY-MNEMONIC".
  bool cisco = false;
  std::optional<std::uint64_t> sequence;
  bool clock_synchronized = true;
  std::string cisco_facility;
  int cisco_severity = -1;
  std::string mnemonic;

  std::string text;  // the message itself (after the mnemonic for Cisco's layout)
};

// Reads `datagram`, received at `received`: a time stamp without a year
// takes the year that puts it nearest to `received`; one without a zone is
// read as the server's local time. Never fails.
SyslogMessage parse_syslog(std::string_view datagram,
                           std::chrono::system_clock::time_point received);

}  // namespace quelmo
