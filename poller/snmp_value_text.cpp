/*
 * Formats a net-snmp variable binding as text: the OID as dotted decimal and the value according
 * to its ASN.1 type. snmp_value_text switches on the type and uses the local helpers oid_text,
 * hex_text and is_printable. Octet strings appear as text only when is_printable accepts them, and
 * as hex otherwise.
 */
#include "poller/snmp_value_text.h"

// clang-format off
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
// clang-format on

#include <fmt/format.h>

#include "common/utf8_text.h"
#include "poller/snmp_client.h"

namespace quelmo {
namespace {

std::string oid_text(const oid* arcs, size_t length) {
  std::string text;
  for (size_t i = 0; i < length; ++i) {
    if (i > 0) text += '.';
    text += std::to_string(arcs[i]);
  }
  return text;
}

std::string hex_text(const unsigned char* data, size_t size) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string text = "0x";
  for (size_t i = 0; i < size; ++i) {
    // High nibble first: byte 0xA5 gives "a5", so the bytes 0x01 0xFF read "0x01ff".
    text += DIGITS[data[i] >> 4];
    text += DIGITS[data[i] & 0x0F];
  }
  return text;
}

// Printable means valid UTF-8 without control characters other than tab,
// CR and LF (C0, DEL and the C1 range U+0080..U+009F all count as control).
bool is_printable(std::string_view bytes) {
  if (!utf8::is_valid(bytes)) return false;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if ((c < 0x20 && c != '\t' && c != '\r' && c != '\n') || c == 0x7F) return false;
    // In UTF-8 the C1 controls U+0080..U+009F are encoded as 0xC2 followed by 0x80..0x9F. Once the
    // validity check has passed, 0xC2 can only be a lead byte.
    if (c == 0xC2 && i + 1 < bytes.size()) {
      const auto next = static_cast<unsigned char>(bytes[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  return true;
}

}  // namespace

std::string snmp_name_text(const variable_list& var) { return oid_text(var.name, var.name_length); }

std::string snmp_value_text(const variable_list& var) {
  switch (var.type) {
    case ASN_INTEGER:
      return std::to_string(*var.val.integer);
    case ASN_COUNTER:
    case ASN_GAUGE:  // also Unsigned32
    case ASN_TIMETICKS:
      // These are 32-bit unsigned types held in a long. The mask keeps the low 32 bits, so a value
      // stored as -1 prints as 4294967295.
      return std::to_string(static_cast<unsigned long>(*var.val.integer) & 0xFFFFFFFFul);
    case ASN_COUNTER64:
      // Joins the high and low 32-bit halves: high 1 and low 5 give 4294967301.
      return std::to_string((static_cast<unsigned long long>(var.val.counter64->high) << 32) |
                            var.val.counter64->low);
    case ASN_OCTET_STR: {
      const std::string_view bytes(reinterpret_cast<const char*>(var.val.string), var.val_len);
      if (is_printable(bytes)) return std::string(bytes);
      return hex_text(var.val.string, var.val_len);
    }
    case ASN_IPADDRESS:
      // Only a four-byte value becomes a dotted quad; any other length falls back to hex.
      if (var.val_len == 4) {
        return fmt::format("{}.{}.{}.{}", var.val.string[0], var.val.string[1], var.val.string[2],
                           var.val.string[3]);
      }
      return hex_text(var.val.string, var.val_len);
    case ASN_OBJECT_ID:
      // val_len counts bytes, so it is divided by the size of one oid to get the number of arcs.
      return oid_text(var.val.objid, var.val_len / sizeof(oid));
    case ASN_NULL:
      return "";
    case SNMP_NOSUCHOBJECT:
      return std::string(NO_SUCH_OBJECT_TEXT);
    case SNMP_NOSUCHINSTANCE:
      return std::string(NO_SUCH_INSTANCE_TEXT);
    case SNMP_ENDOFMIBVIEW:
      return std::string(END_OF_MIB_VIEW_TEXT);
    default:  // Opaque, BIT STRING and the rest: raw bytes
      return hex_text(var.val.string, var.val_len);
  }
}

}  // namespace quelmo
