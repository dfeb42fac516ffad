// Fuzzes the syslog parser (receivers/syslog_message.cpp) with any datagram:
// nothing crashes, every text field is valid UTF-8 without control
// characters and within its bound, PRI values and Cisco severities stay in
// their ranges, and a message of Cisco's layout has its code's parts.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "receivers/syslog_message.h"

using namespace quelmo;

namespace {

// A field must fit its byte bound, decode as UTF-8, hold no C0 control, DEL or C1 control (0x80 to
// 0x9F), and have no space at either end.
void check_field(const std::string& field, std::size_t bound, const char* what) {
  FUZZ_CHECK(field.size() <= bound, what);
  const auto points = fuzz::utf8_code_points(field);
  FUZZ_CHECK(points.has_value(), "fields are valid UTF-8");
  for (const char32_t point : *points) {
    FUZZ_CHECK(point >= 0x20 && point != 0x7F && !(point >= 0x80 && point <= 0x9F),
               "no control characters in a field");
  }
  FUZZ_CHECK(field.empty() || (field.front() != ' ' && field.back() != ' '), "fields are trimmed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view datagram(reinterpret_cast<const char*>(data), size);
  // A fixed receive instant, 24 × 365 × 56 = 490560 hours after the clock's epoch, so every run
  // parses against the same time.
  const auto received = std::chrono::system_clock::time_point(std::chrono::hours(24 * 365 * 56));
  const SyslogMessage m = parse_syslog(datagram, received);

  FUZZ_CHECK(m.facility >= 0 && m.facility <= 23, "facility 0 to 23");
  FUZZ_CHECK(m.severity >= 0 && m.severity <= 7, "severity 0 to 7");
  FUZZ_CHECK(!m.has_pri || datagram.starts_with('<'), "a PRI only from a leading '<'");
  // A parsed PRI and a known format go together both ways: without a PRI the layout must come back
  // unknown.
  FUZZ_CHECK(m.has_pri == (m.format != SyslogFormat::unknown),
             "unknown layout exactly without PRI");
  check_field(m.text, SyslogMessage::MAX_TEXT_BYTES, "text bounded");
  check_field(m.structured_data, SyslogMessage::MAX_STRUCTURED_DATA_BYTES, "SD bounded");
  // The five header fields share one bound, MAX_FIELD_BYTES.
  for (const std::string* field : {&m.timestamp_text, &m.host, &m.app, &m.procid, &m.msgid}) {
    check_field(*field, SyslogMessage::MAX_FIELD_BYTES, "field bounded");
  }
  if (m.cisco) {
    FUZZ_CHECK(m.cisco_severity >= 0 && m.cisco_severity <= 7, "Cisco severity 0 to 7");
    FUZZ_CHECK(!m.cisco_facility.empty() && !m.mnemonic.empty(), "Cisco code has its parts");
    FUZZ_CHECK(m.cisco_facility.size() + m.mnemonic.size() < 100, "Cisco code bounded");
    // Rebuilds the code in its written form, for example "%LINK-3-UPDOWN:", and requires that
    // exact text in the datagram, so the parser cannot report parts that were not written there
    // together.
    FUZZ_CHECK(datagram.find('%' + m.cisco_facility + '-' + std::to_string(m.cisco_severity) + '-' +
                             m.mnemonic + ':') != std::string_view::npos,
               "Cisco code as it was written");
  } else {
    // Without a Cisco code the defaults must stay: severity -1, an empty mnemonic and no sequence.
    FUZZ_CHECK(m.cisco_severity == -1 && m.mnemonic.empty() && !m.sequence, "no Cisco parts");
  }
  return 0;
}
