// Fuzzes the text form of SNMP variable bindings (poller/snmp_value_text.h)
// over bindings built from the bytes the way net-snmp's decoder leaves them:
// a type (every type the decoder accepts, plus any other tag), a value of
// that type's form and any length, and an OID. Properties: the text is
// always valid UTF-8 (answers and data files are JSON); numbers read back
// as the same number and hold digits only where the poller reads them as
// counters; an octet string is its own text exactly when it is printable
// (valid UTF-8 without control characters other than tab, CR and LF), and
// otherwise "0x" and lower-case hex that reads back to the same bytes.
// clang-format off
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
// clang-format on

#include <fuzzer/FuzzedDataProvider.h>

#include <charconv>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "poller/snmp_client.h"
#include "poller/snmp_value_text.h"

namespace {

const unsigned char TYPES[] = {
    ASN_INTEGER,   ASN_COUNTER,       ASN_GAUGE,           ASN_TIMETICKS,
    ASN_COUNTER64, ASN_OCTET_STR,     ASN_IPADDRESS,       ASN_OBJECT_ID,
    ASN_NULL,      SNMP_NOSUCHOBJECT, SNMP_NOSUCHINSTANCE, SNMP_ENDOFMIBVIEW,
    ASN_OPAQUE,    ASN_NSAP,          ASN_UINTEGER,        ASN_BIT_STR,
};

bool all_digits(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

template <typename Number>
bool reads_as(const std::string& text, Number expected) {
  Number value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && value == expected &&
         (text == "0" || (text[0] != '0' && text.rfind("-0", 0) != 0));
}

bool is_hex_of(const std::string& text, const std::string& bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  if (text.size() != 2 + 2 * bytes.size() || text.rfind("0x", 0) != 0) return false;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    if (text[2 + 2 * i] != DIGITS[byte >> 4] || text[3 + 2 * i] != DIGITS[byte & 15]) return false;
  }
  return true;
}

bool is_printable(const std::string& bytes) {
  const auto points = quelmo::fuzz::utf8_code_points(bytes);
  if (!points) return false;
  for (const char32_t p : *points) {
    const bool control = p < 0x20 || (p >= 0x7F && p <= 0x9F);
    if (control && p != '\t' && p != '\r' && p != '\n') return false;
  }
  return true;
}

std::string dotted(const std::vector<oid>& arcs) {
  std::string text;
  for (std::size_t i = 0; i < arcs.size(); ++i) text += (i ? "." : "") + std::to_string(arcs[i]);
  return text;
}

std::vector<oid> arcs_from(FuzzedDataProvider& in, std::size_t most) {
  std::vector<oid> arcs(in.ConsumeIntegralInRange<std::size_t>(0, most));
  for (auto& arc : arcs) arc = in.ConsumeIntegral<uint32_t>();
  return arcs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  netsnmp_variable_list var{};
  // Mostly the types the decoder accepts; sometimes any tag at all.
  var.type = in.ConsumeBool() ? in.PickValueInArray(TYPES) : in.ConsumeIntegral<unsigned char>();

  const std::vector<oid> name = arcs_from(in, MAX_OID_LEN);
  var.name = const_cast<oid*>(name.data());
  var.name_length = name.size();

  long integer = 0;
  counter64 wide{};
  std::vector<oid> arcs;
  std::string bytes;
  switch (var.type) {
    case ASN_INTEGER:
    case ASN_COUNTER:
    case ASN_GAUGE:
    case ASN_TIMETICKS:
    case ASN_UINTEGER:
      integer = in.ConsumeIntegral<long>();
      var.val.integer = &integer;
      var.val_len = sizeof(long);
      break;
    case ASN_COUNTER64:
      wide.high = in.ConsumeIntegral<uint32_t>();
      wide.low = in.ConsumeIntegral<uint32_t>();
      var.val.counter64 = &wide;
      var.val_len = sizeof(wide);
      break;
    case ASN_OBJECT_ID:
      arcs = arcs_from(in, MAX_OID_LEN);
      var.val.objid = arcs.data();
      var.val_len = arcs.size() * sizeof(oid);
      break;
    case ASN_NULL:
    case SNMP_NOSUCHOBJECT:
    case SNMP_NOSUCHINSTANCE:
    case SNMP_ENDOFMIBVIEW:
      break;
    default:
      bytes = in.ConsumeRemainingBytesAsString();
      var.val.string = reinterpret_cast<u_char*>(bytes.data());
      var.val_len = bytes.size();
      break;
  }

  const std::string name_text = quelmo::snmp_name_text(var);
  FUZZ_CHECK(name_text == dotted(name), "the OID is not its arcs in dotted decimal");
  const std::string text = quelmo::snmp_value_text(var);
  FUZZ_CHECK(quelmo::fuzz::utf8_code_points(text).has_value(), "a value text is not valid UTF-8");

  switch (var.type) {
    case ASN_INTEGER:
      FUZZ_CHECK(reads_as(text, integer), "an INTEGER does not read back");
      break;
    case ASN_COUNTER:
    case ASN_GAUGE:
    case ASN_TIMETICKS:
      FUZZ_CHECK(all_digits(text), "a 32-bit counter is not digits alone");
      FUZZ_CHECK(reads_as(text, static_cast<unsigned long>(integer) & 0xFFFFFFFFul),
                 "a 32-bit counter does not read back");
      break;
    case ASN_COUNTER64:
      FUZZ_CHECK(all_digits(text), "a Counter64 is not digits alone");
      FUZZ_CHECK(reads_as(text, (static_cast<unsigned long long>(wide.high) << 32) | wide.low),
                 "a Counter64 does not read back");
      break;
    case ASN_OBJECT_ID:
      FUZZ_CHECK(text == dotted(arcs), "an OBJECT IDENTIFIER is not its arcs in dotted decimal");
      break;
    case ASN_NULL:
      FUZZ_CHECK(text.empty(), "NULL is not the empty text");
      break;
    case SNMP_NOSUCHOBJECT:
      FUZZ_CHECK(text == quelmo::NO_SUCH_OBJECT_TEXT, "noSuchObject has another text");
      break;
    case SNMP_NOSUCHINSTANCE:
      FUZZ_CHECK(text == quelmo::NO_SUCH_INSTANCE_TEXT, "noSuchInstance has another text");
      break;
    case SNMP_ENDOFMIBVIEW:
      FUZZ_CHECK(text == quelmo::END_OF_MIB_VIEW_TEXT, "endOfMibView has another text");
      break;
    case ASN_OCTET_STR:
      if (is_printable(bytes))
        FUZZ_CHECK(text == bytes, "a printable OCTET STRING was changed");
      else
        FUZZ_CHECK(is_hex_of(text, bytes), "an OCTET STRING that is not text is not its hex");
      break;
    case ASN_IPADDRESS:
      if (bytes.size() == 4) {
        std::string quad;
        for (int i = 0; i < 4; ++i)
          quad += (i ? "." : "") + std::to_string(static_cast<unsigned char>(bytes[i]));
        FUZZ_CHECK(text == quad, "an IpAddress is not its dotted quad");
      } else {
        FUZZ_CHECK(is_hex_of(text, bytes), "an IpAddress of another length is not its hex");
      }
      break;
    case ASN_UINTEGER:  // raw bytes of the decoder's number
      FUZZ_CHECK(
          is_hex_of(text, std::string(reinterpret_cast<const char*>(&integer), sizeof integer)),
          "an UInteger32 is not the hex of its bytes");
      break;
    default:
      FUZZ_CHECK(is_hex_of(text, bytes), "a raw value is not its hex");
      break;
  }
  return 0;
}
