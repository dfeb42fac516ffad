// Fuzzes the SNMP notification decoder (receivers/snmp_trap_message.cpp)
// and what follows it on the receiving thread (trap_meaning.cpp) with any
// datagram: nothing crashes or reads past the input, a refusal says why,
// limits hold, every text is valid UTF-8, and an inform's Response carries
// its request id and bindings back.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "receivers/snmp_trap_message.h"
#include "receivers/trap_meaning.h"

using namespace quelmo;

namespace {

// Where a v1/v2c message's PDU tag is: after the outer header, the version
// and the community.
std::size_t pdu_position(std::string_view message) {
  const auto header = [&](std::size_t at) {  // bytes of tag and length at `at`
    const auto first = static_cast<std::uint8_t>(message[at + 1]);
    return 2 + (first & 0x80 ? first & 0x7F : 0);
  };
  const auto contents = [&](std::size_t at) {  // length of the contents at `at`
    const auto first = static_cast<std::uint8_t>(message[at + 1]);
    if (!(first & 0x80)) return std::size_t{first};
    std::size_t length = 0;
    for (int i = 0; i < (first & 0x7F); ++i) {
      length = length << 8 | static_cast<std::uint8_t>(message[at + 2 + i]);
    }
    return length;
  };
  std::size_t at = header(0);
  at += header(at) + contents(at);        // version
  return at + header(at) + contents(at);  // community
}

void check_text(const std::string& text, const char* what) {
  FUZZ_CHECK(fuzz::utf8_code_points(text).has_value(), what);
}

void check_oid(const std::string& oid) {
  FUZZ_CHECK(!oid.empty() && oid.find_first_not_of("0123456789.") == std::string::npos,
             "OIDs are dotted digits");
  std::size_t arcs = 1;
  for (const char c : oid) arcs += c == '.';
  FUZZ_CHECK(arcs >= 2 && arcs <= TrapMessage::MAX_OID_ARCS, "OIDs of 2 to 128 arcs");
}

// A notification with its PDU read: bounded, texts valid, meaning sane.
void check_notification(const TrapMessage& message) {
  FUZZ_CHECK(message.varbinds.size() <= TrapMessage::MAX_VARBINDS, "at most 256 bindings");
  check_oid(message.trap_oid);
  for (const TrapVarbind& varbind : message.varbinds) {
    check_oid(varbind.oid);
    FUZZ_CHECK(!varbind.type.empty(), "every binding has a type");
    check_text(varbind.value, "values are valid UTF-8");
  }
  if (message.pdu_type == TrapPduType::trap_v1) {
    FUZZ_CHECK(message.version == TrapVersion::v1, "a v1 Trap-PDU only in v1");
    FUZZ_CHECK(message.generic_trap >= 0 && message.generic_trap <= 6, "generic-trap 0 to 6");
  }
  const TrapMeaning meaning = trap_meaning(message);
  FUZZ_CHECK(meaning.severity >= 0 && meaning.severity <= 7, "severity 0 to 7");
  FUZZ_CHECK(!meaning.text.empty() && meaning.text.size() <= TrapMeaning::MAX_TEXT_BYTES,
             "text bounded");
  FUZZ_CHECK(meaning.text.find_first_of("\r\n") == std::string::npos, "text on one line");
  check_text(meaning.text, "text is valid UTF-8");
  check_text(meaning.port, "port is valid UTF-8");

  if (message.pdu_type == TrapPduType::inform && message.version != TrapVersion::v3) {
    // The Response with the inform's tag put back reads as the same inform.
    std::string response = encode_inform_response(message);
    const std::size_t tag = pdu_position(response);
    FUZZ_CHECK(tag < response.size() && response[tag] == '\xA2', "a Response-PDU");
    response[tag] = '\xA6';
    std::string error;
    const auto again = decode_snmp_datagram(response, error);
    FUZZ_CHECK(again.has_value(), "the Response reads back");
    FUZZ_CHECK(again->request_id == message.request_id, "same request id");
    FUZZ_CHECK(again->community == message.community, "same community");
    FUZZ_CHECK(again->varbinds.size() == message.varbinds.size(), "same bindings");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view datagram(reinterpret_cast<const char*>(data), size);
  std::string error;
  std::optional<TrapMessage> message = decode_snmp_datagram(datagram, error);
  if (!message) {
    FUZZ_CHECK(!error.empty(), "a refusal says why");
    return 0;
  }
  if (message->version != TrapVersion::v3) {
    FUZZ_CHECK(!message->usm.has_value(), "USM only in v3");
    check_notification(*message);
    return 0;
  }
  FUZZ_CHECK(message->usm.has_value(), "v3 has its USM header");
  const UsmHeader& usm = *message->usm;
  FUZZ_CHECK(usm.auth_parameters_offset + usm.auth_parameters.size() <= size,
             "the digest lies inside the datagram");
  FUZZ_CHECK(datagram.substr(usm.auth_parameters_offset, usm.auth_parameters.size()) ==
                 usm.auth_parameters,
             "the digest's offset points at it");
  const auto request_id = usm.encrypted ? std::nullopt : scoped_pdu_request_id(usm.scoped_pdu);
  if (!usm.encrypted && decode_scoped_pdu(usm.scoped_pdu, *message, error)) {
    check_notification(*message);
    if (message->pdu_type != TrapPduType::trap_v1) {
      FUZZ_CHECK(request_id == message->request_id, "the probe reader finds the request id");
    }
  }
  return 0;
}
