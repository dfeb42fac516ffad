/*
 * Decodes SNMP notification datagrams into TrapMessage values and builds the BER replies that
 * acknowledge them. A decode starts at decode_snmp_datagram, which reads the outer SEQUENCE and
 * version. For v1 and v2c it then reads the community and hands the PDU to read_pdu, which picks
 * the v1 or v2 reader by tag. For v3 it reads only the USM header, and decode_scoped_pdu reads the
 * PDU later. Every helper reports bad input by calling fail, and the public entry points catch the
 * thrown Malformed. The encoders nest strings built by tlv and integer_tlv, and echo the received
 * varbind_list bytes unchanged.
 */
#include "receivers/snmp_trap_message.h"

#include <fmt/format.h>

#include <utility>

#include "common/utf8_text.h"

namespace quelmo {
namespace {

// BER tags of the SNMP grammar (RFC 3416, RFC 2578).
enum Tag : std::uint8_t {
  INTEGER = 0x02,
  OCTET_STRING = 0x04,
  NULL_VALUE = 0x05,
  OBJECT_ID = 0x06,
  SEQUENCE = 0x30,
  // Application-class tags (0x40 and up) of the SMI types; the 0x80 group are the context-specific
  // exception values, and 0xA0 and up are the constructed PDU tags.
  IP_ADDRESS = 0x40,
  COUNTER32 = 0x41,
  GAUGE32 = 0x42,
  TIME_TICKS = 0x43,
  OPAQUE = 0x44,
  COUNTER64 = 0x46,
  NO_SUCH_OBJECT = 0x80,
  NO_SUCH_INSTANCE = 0x81,
  END_OF_MIB_VIEW = 0x82,
  GET_REQUEST_PDU = 0xA0,
  RESPONSE_PDU = 0xA2,
  REPORT_PDU = 0xA8,
  TRAP_V1_PDU = 0xA4,
  INFORM_PDU = 0xA6,
  TRAP_V2_PDU = 0xA7,
};

// Matched as exact text against the dotted OIDs that oid_text produces, so the leading-dot-free
// form matters.
constexpr std::string_view SYS_UPTIME_OID = "1.3.6.1.2.1.1.3.0";
constexpr std::string_view SNMP_TRAP_OID = "1.3.6.1.6.3.1.1.4.1.0";
constexpr std::string_view GENERIC_TRAP_PREFIX = "1.3.6.1.6.3.1.1.5.";

// A decoding failure; caught at the public functions and turned into text.
struct Malformed {
  std::string why;
};

// Never returns, so a helper can call it on any path and still be declared to return a value.
[[noreturn]] void fail(std::string why) { throw Malformed{std::move(why)}; }

// contents and whole are views into the buffer the reader was given, so a Tlv is only usable while
// that datagram is alive.
struct Tlv {
  std::uint8_t tag = 0;
  std::string_view contents;
  // Because every nested reader starts from its parent's offset, this stays absolute within the
  // buffer passed to the top reader; read_usm relies on it for auth_parameters_offset.
  std::size_t offset = 0;  // of the contents, from the start of the datagram
  std::string_view whole;  // tag, length and contents
};

// Reads consecutive TLVs from a span of the datagram. Only single-byte tags
// and definite lengths of up to four bytes: SNMP needs nothing else.
class BerReader {
 public:
  // `offset` is where `data` begins in the whole datagram; it is added to positions so nested
  // readers report absolute offsets.
  BerReader(std::string_view data, std::size_t offset) : data_(data), offset_(offset) {}
  explicit BerReader(const Tlv& tlv) : BerReader(tlv.contents, tlv.offset) {}

  // A reader over empty contents is at its end at once, so an empty SEQUENCE yields no fields.
  bool at_end() const { return position_ == data_.size(); }

  Tlv next(std::string_view what) {
    const std::size_t start = position_;
    if (position_ >= data_.size()) fail(fmt::format("{} missing", what));
    Tlv tlv;
    tlv.tag = byte();
    // All five low tag bits set marks the high-tag-number form, whose tag continues in later
    // bytes.
    if ((tlv.tag & 0x1F) == 0x1F) fail(fmt::format("{}: multi-byte tag", what));
    if (position_ >= data_.size()) fail(fmt::format("{}: length missing", what));
    std::size_t length = byte();
    // Long form: the low seven bits count the length bytes that follow, big-endian. For example
    // 0x82 0x01 0x00 gives count 2 and length 256.
    if (length & 0x80) {
      const std::size_t count = length & 0x7F;
      if (count == 0) fail(fmt::format("{}: indefinite length", what));
      if (count > 4) fail(fmt::format("{}: length of {} bytes", what, count));
      // Checked before the loop, so byte() never reads past data_ while assembling the length.
      if (data_.size() - position_ < count) fail(fmt::format("{}: length cut short", what));
      length = 0;
      for (std::size_t i = 0; i < count; ++i) length = (length << 8) | byte();
    }
    // position_ never exceeds data_.size(), so the subtraction cannot wrap, and a length up to
    // four bytes long is rejected unless that many bytes really follow.
    if (length > data_.size() - position_) fail(fmt::format("{}: length past the end", what));
    tlv.offset = offset_ + position_;
    tlv.contents = data_.substr(position_, length);
    position_ += length;
    // whole runs from the tag byte through the contents, so the exact received encoding can be
    // kept and re-emitted.
    tlv.whole = data_.substr(start, position_ - start);
    return tlv;
  }

  Tlv next(std::uint8_t tag, std::string_view what) {
    Tlv tlv = next(what);
    // The TLV is consumed before the tag is compared; on a mismatch the whole decode fails, so the
    // position no longer matters.
    if (tlv.tag != tag) fail(fmt::format("{}: tag 0x{:02x}, not 0x{:02x}", what, tlv.tag, tag));
    return tlv;
  }

  void expect_end(std::string_view what) const {
    // Used after the last expected field of each structure, so trailing bytes inside any SEQUENCE
    // make the datagram malformed.
    if (!at_end()) fail(fmt::format("{}: bytes after its last field", what));
  }

 private:
  std::uint8_t byte() { return static_cast<std::uint8_t>(data_[position_++]); }

  std::string_view data_;
  std::size_t offset_;
  std::size_t position_ = 0;
};

// Accepts 1 to 8 content bytes, so any value fitting int64 can be read. Non-minimal encodings with
// redundant leading bytes are accepted as long as they fit.
std::int64_t signed_integer(std::string_view contents, std::string_view what) {
  if (contents.empty() || contents.size() > 8) {
    fail(fmt::format("{}: INTEGER of {} bytes", what, contents.size()));
  }
  // Sign-extend from the first byte, then shift in the rest.
  std::uint64_t value = static_cast<std::int8_t>(contents[0]) < 0 ? ~std::uint64_t{0} : 0;
  // Example: contents 0xFF 0x7F start from all ones, giving ...FFFF and then ...FF7F, which is
  // -129. With 8 bytes, the sign-fill bits are shifted out completely.
  for (const char c : contents) value = (value << 8) | static_cast<std::uint8_t>(c);
  return static_cast<std::int64_t>(value);
}

std::int64_t read_integer(BerReader& reader, std::string_view what) {
  return signed_integer(reader.next(INTEGER, what).contents, what);
}

// An unsigned value of at most `bytes` significant bytes (a leading zero
// byte that keeps the sign positive is allowed beyond them).
std::uint64_t unsigned_integer(std::string_view contents, std::size_t bytes,
                               std::string_view what) {
  if (contents.empty()) fail(fmt::format("{}: empty number", what));
  // Example: Counter32 4294967295 arrives as 00 FF FF FF FF (five bytes). The zero byte is
  // dropped, and the four bytes left pass the size check.
  if (contents.size() == bytes + 1 && contents[0] == 0) contents.remove_prefix(1);
  if (contents.size() > bytes) fail(fmt::format("{}: number of {} bytes", what, contents.size()));
  std::uint64_t value = 0;
  for (const char c : contents) value = (value << 8) | static_cast<std::uint8_t>(c);
  return value;
}

// Returns the dotted text of a BER OID. Each arc is a run of 7-bit groups in which a set high bit
// means more groups follow.
std::string oid_text(std::string_view contents, std::string_view what) {
  if (contents.empty()) fail(fmt::format("{}: empty OID", what));
  std::string text;
  std::size_t arcs = 0;
  std::uint64_t value = 0;
  bool in_arc = false;
  for (std::size_t i = 0; i < contents.size(); ++i) {
    const auto c = static_cast<std::uint8_t>(contents[i]);
    // 0x80 at the start of an arc would be a zero group before the significant ones, which is a
    // non-minimal encoding and is refused.
    if (!in_arc && c == 0x80) fail(fmt::format("{}: OID arc with a leading zero group", what));
    value = (value << 7) | (c & 0x7F);
    // Checked after every group, so an arc can never overflow the 64-bit accumulator before it is
    // refused.
    if (value > 0xFFFFFFFFull) fail(fmt::format("{}: OID arc past 32 bits", what));
    in_arc = (c & 0x80) != 0;
    if (in_arc) continue;
    if (arcs == 0) {
      // The first group holds the first two arcs: 40 * x + y, x at most 2.
      const std::uint64_t first = value < 80 ? value / 40 : 2;
      text = fmt::format("{}.{}", first, value - 40 * first);
      arcs = 2;
    } else {
      fmt::format_to(std::back_inserter(text), ".{}", value);
      ++arcs;
    }
    // The first group counts as two arcs, so a 128-arc OID passes and the 129th arc fails.
    if (arcs > TrapMessage::MAX_OID_ARCS) {
      fail(fmt::format("{}: OID of more than {} arcs", what, TrapMessage::MAX_OID_ARCS));
    }
    value = 0;
  }
  // A final byte with its high bit set means the last arc never ended.
  if (in_arc) fail(fmt::format("{}: OID cut inside an arc", what));
  return text;
}

// Example: bytes 0x0A 0xFF give "0x0aff", and empty input gives just "0x".
std::string hex_text(std::string_view bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string text = "0x";
  text.reserve(2 + 2 * bytes.size());
  for (const char c : bytes) {
    text += DIGITS[static_cast<std::uint8_t>(c) >> 4];
    text += DIGITS[static_cast<std::uint8_t>(c) & 0x0F];
  }
  return text;
}

// Valid UTF-8 without control characters other than tab, CR and LF (C0,
// DEL and the C1 range U+0080..U+009F all count as control).
bool is_printable(std::string_view bytes) {
  if (!utf8::is_valid(bytes)) return false;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto c = static_cast<std::uint8_t>(bytes[i]);
    if ((c < 0x20 && c != '\t' && c != '\r' && c != '\n') || c == 0x7F) return false;
    // U+0080..U+009F are encoded as C2 80..C2 9F; since validity was checked first, C2 is a lead
    // byte here and the next byte is its continuation.
    if (c == 0xC2 && i + 1 < bytes.size()) {
      const auto next = static_cast<std::uint8_t>(bytes[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  return true;
}

std::string octets_text(std::string_view bytes) {
  // Chooses per value, so the same varbind OID may carry text in one trap and hex in another.
  return is_printable(bytes) ? std::string(bytes) : hex_text(bytes);
}

// Only exactly four bytes are accepted, because IpAddress is IPv4 only.
std::string ip_address_text(std::string_view contents, std::string_view what) {
  if (contents.size() != 4) fail(fmt::format("{}: IpAddress of {} bytes", what, contents.size()));
  return fmt::format("{}.{}.{}.{}", static_cast<std::uint8_t>(contents[0]),
                     static_cast<std::uint8_t>(contents[1]), static_cast<std::uint8_t>(contents[2]),
                     static_cast<std::uint8_t>(contents[3]));
}

// A varbind is exactly name then value. The value may carry any tag, and a tag not handled below
// fails the whole datagram rather than being skipped.
TrapVarbind read_varbind(const Tlv& sequence) {
  BerReader reader(sequence);
  TrapVarbind varbind;
  varbind.oid = oid_text(reader.next(OBJECT_ID, "varbind name").contents, "varbind name");
  const Tlv value = reader.next("varbind value");
  reader.expect_end("varbind");
  const std::string_view c = value.contents;
  switch (value.tag) {
    case INTEGER:
      varbind.type = "INTEGER";
      varbind.value = std::to_string(signed_integer(c, "INTEGER value"));
      break;
    case OCTET_STRING:
      varbind.type = "OCTET STRING";
      varbind.value = octets_text(c);
      break;
    case OBJECT_ID:
      varbind.type = "OID";
      varbind.value = oid_text(c, "OID value");
      break;
    case IP_ADDRESS:
      varbind.type = "IpAddress";
      varbind.value = ip_address_text(c, "IpAddress value");
      break;
    case COUNTER32:
      varbind.type = "Counter32";
      varbind.value = std::to_string(unsigned_integer(c, 4, "Counter32 value"));
      break;
    case GAUGE32:
      varbind.type = "Gauge32";
      varbind.value = std::to_string(unsigned_integer(c, 4, "Gauge32 value"));
      break;
    case TIME_TICKS:
      varbind.type = "TimeTicks";
      varbind.value = std::to_string(unsigned_integer(c, 4, "TimeTicks value"));
      break;
    case COUNTER64:
      varbind.type = "Counter64";
      varbind.value = std::to_string(unsigned_integer(c, 8, "Counter64 value"));
      break;
    case OPAQUE:
      varbind.type = "Opaque";
      varbind.value = hex_text(c);
      break;
    case NULL_VALUE:
    case NO_SUCH_OBJECT:
    case NO_SUCH_INSTANCE:
    case END_OF_MIB_VIEW:
      // These four types carry no contents, so value stays empty and only type tells them apart.
      if (!c.empty()) fail("a NULL or exception value with contents");
      varbind.type = value.tag == NULL_VALUE         ? "NULL"
                     : value.tag == NO_SUCH_OBJECT   ? "noSuchObject"
                     : value.tag == NO_SUCH_INSTANCE ? "noSuchInstance"
                                                     : "endOfMibView";
      break;
    default:
      fail(fmt::format("varbind value of unknown type 0x{:02x}", value.tag));
  }
  return varbind;
}

void read_varbind_list(BerReader& pdu, TrapMessage& message) {
  const Tlv list = pdu.next(SEQUENCE, "varbind list");
  // Saved before the bindings are parsed, so an inform's Response can echo the original bytes
  // exactly.
  message.varbind_list = std::string(list.whole);
  BerReader reader(list);
  while (!reader.at_end()) {
    // Checked before each push, so exactly MAX_VARBINDS bindings are allowed. An empty list is
    // accepted.
    if (message.varbinds.size() == TrapMessage::MAX_VARBINDS) {
      fail(fmt::format("more than {} varbinds", TrapMessage::MAX_VARBINDS));
    }
    message.varbinds.push_back(read_varbind(reader.next(SEQUENCE, "varbind")));
  }
}

void read_v1_trap(const Tlv& pdu_tlv, TrapMessage& message) {
  BerReader pdu(pdu_tlv);
  message.pdu_type = TrapPduType::trap_v1;
  message.enterprise = oid_text(pdu.next(OBJECT_ID, "enterprise").contents, "enterprise");
  message.agent_address =
      ip_address_text(pdu.next(IP_ADDRESS, "agent-addr").contents, "agent-addr");
  // Both integers are read before either is range-checked, so a missing specific-trap is reported
  // before a bad generic-trap value.
  const std::int64_t generic = read_integer(pdu, "generic-trap");
  const std::int64_t specific = read_integer(pdu, "specific-trap");
  if (generic < 0 || generic > 6) fail(fmt::format("generic-trap {}", generic));
  // INTEGER (0..2147483647): it becomes an OID arc.
  if (specific < 0 || specific > INT32_MAX) fail(fmt::format("specific-trap {}", specific));
  message.generic_trap = static_cast<int>(generic);
  message.specific_trap = static_cast<int>(specific);
  message.uptime = static_cast<std::uint32_t>(
      unsigned_integer(pdu.next(TIME_TICKS, "time-stamp").contents, 4, "time-stamp"));
  read_varbind_list(pdu, message);
  pdu.expect_end("Trap-PDU");
  // Example: generic 2 gives 1.3.6.1.6.3.1.1.5.3. Generic 6 with enterprise 1.3.6.1.4.1.9 and
  // specific 17 gives 1.3.6.1.4.1.9.0.17.
  message.trap_oid = generic < 6 ? fmt::format("{}{}", GENERIC_TRAP_PREFIX, generic + 1)
                                 : fmt::format("{}.0.{}", message.enterprise, specific);
}

void read_v2_pdu(const Tlv& pdu_tlv, TrapMessage& message) {
  BerReader pdu(pdu_tlv);
  message.pdu_type = pdu_tlv.tag == INFORM_PDU ? TrapPduType::inform : TrapPduType::trap_v2;
  const std::int64_t request_id = read_integer(pdu, "request-id");
  // Range-checked because request_id is int32 and Responses echo it.
  if (request_id < INT32_MIN || request_id > INT32_MAX) fail("request-id past 32 bits");
  message.request_id = static_cast<std::int32_t>(request_id);
  // error-status and error-index must be present INTEGERs, but their values are discarded.
  read_integer(pdu, "error-status");
  read_integer(pdu, "error-index");
  read_varbind_list(pdu, message);
  pdu.expect_end("PDU");
  // sysUpTime.0 and snmpTrapOID.0 lead the list (RFC 3416 4.2.6).
  for (std::size_t i = 0; i < 2 && i < message.varbinds.size(); ++i) {
    const TrapVarbind& varbind = message.varbinds[i];
    if (varbind.oid == SYS_UPTIME_OID && varbind.type == "TimeTicks") {
      // The value came from unsigned_integer with at most four bytes, so it is decimal digits that
      // fit in 32 bits.
      message.uptime = static_cast<std::uint32_t>(std::stoull(varbind.value));
    } else if (varbind.oid == SNMP_TRAP_OID && varbind.type == "OID") {
      message.trap_oid = varbind.value;
    }
  }
  // A notification without a trap OID is refused; a missing sysUpTime.0 is not.
  if (message.trap_oid.empty()) fail("no snmpTrapOID.0 among the first two varbinds");
}

// Reads the PDU of a v1/v2c message or a v3 scoped PDU. Anything but a
// notification is refused.
void read_pdu(const Tlv& pdu, TrapMessage& message) {
  switch (pdu.tag) {
    case TRAP_V1_PDU:
      // For v3, decode_scoped_pdu receives a message whose version decode_snmp_datagram has
      // already set. v2 PDUs are then accepted, while a v1 Trap-PDU is refused.
      if (message.version != TrapVersion::v1) fail("a v1 Trap-PDU in a later version");
      read_v1_trap(pdu, message);
      return;
    case TRAP_V2_PDU:
    case INFORM_PDU:
      if (message.version == TrapVersion::v1) fail("a v2 PDU in a v1 message");
      read_v2_pdu(pdu, message);
      return;
    // GetRequest, Response, Report and every other PDU tag end the decode here.
    default:
      fail(fmt::format("PDU type 0x{:02x} is not a notification", pdu.tag));
  }
}

void read_usm(BerReader& message_reader, TrapMessage& message) {
  UsmHeader usm;
  const Tlv global = message_reader.next(SEQUENCE, "msgGlobalData");
  BerReader header(global);
  usm.message_id = read_integer(header, "msgID");
  usm.max_size = read_integer(header, "msgMaxSize");
  const std::string_view flags = header.next(OCTET_STRING, "msgFlags").contents;
  if (flags.size() != 1) fail("msgFlags not one byte");
  const auto flag_bits = static_cast<std::uint8_t>(flags[0]);
  // Only bits 0..2 of msgFlags are read; any higher bits are ignored.
  usm.authenticated = flag_bits & 0x01;
  usm.encrypted = flag_bits & 0x02;
  usm.reportable = flag_bits & 0x04;
  if (usm.encrypted && !usm.authenticated) fail("msgFlags: privacy without authentication");
  if (read_integer(header, "msgSecurityModel") != 3) fail("security model other than USM");
  header.expect_end("msgGlobalData");

  // msgSecurityParameters is an OCTET STRING whose contents are themselves a BER SEQUENCE. A
  // second reader parses it, and nothing may follow that SEQUENCE inside the string.
  const Tlv parameters_string = message_reader.next(OCTET_STRING, "msgSecurityParameters");
  BerReader outer(parameters_string);
  const Tlv parameters_tlv = outer.next(SEQUENCE, "UsmSecurityParameters");
  outer.expect_end("msgSecurityParameters");
  BerReader parameters(parameters_tlv);
  usm.engine_id = parameters.next(OCTET_STRING, "msgAuthoritativeEngineID").contents;
  usm.engine_boots = read_integer(parameters, "msgAuthoritativeEngineBoots");
  usm.engine_time = read_integer(parameters, "msgAuthoritativeEngineTime");
  usm.user = parameters.next(OCTET_STRING, "msgUserName").contents;
  const Tlv auth = parameters.next(OCTET_STRING, "msgAuthenticationParameters");
  usm.auth_parameters = auth.contents;
  // Absolute within the datagram because every reader here chains from the top reader at offset 0.
  usm.auth_parameters_offset = auth.offset;
  usm.priv_parameters = parameters.next(OCTET_STRING, "msgPrivacyParameters").contents;
  parameters.expect_end("UsmSecurityParameters");
  // Checked only after the whole SEQUENCE has parsed, so structural errors are reported first.
  if (usm.engine_id.size() > 32 || usm.user.size() > 32) fail("engine ID or user name too long");

  // When encrypted, msgData is an OCTET STRING of ciphertext and only its contents are kept.
  // Otherwise the whole SEQUENCE encoding is kept, so decode_scoped_pdu can read it with its own
  // tag.
  const Tlv data = message_reader.next(usm.encrypted ? OCTET_STRING : SEQUENCE, "msgData");
  usm.scoped_pdu = usm.encrypted ? data.contents : data.whole;
  message.usm = std::move(usm);
}

}  // namespace

std::string_view to_text(TrapVersion version) {
  switch (version) {
    case TrapVersion::v1:
      return "v1";
    case TrapVersion::v2c:
      return "v2c";
    case TrapVersion::v3:
      return "v3";
  }
  // Reached only for a value outside the three enumerators.
  return "v2c";
}

std::string_view to_text(TrapPduType type) {
  // Both trap_v1 and trap_v2 read as "trap".
  return type == TrapPduType::inform ? "inform" : "trap";
}

std::optional<TrapMessage> decode_snmp_datagram(std::string_view datagram, std::string& error) {
  try {
    BerReader top(datagram, 0);
    const Tlv outer = top.next(SEQUENCE, "message");
    // The datagram must be exactly one SEQUENCE, with no bytes after it.
    top.expect_end("datagram");
    BerReader reader(outer);
    TrapMessage message;
    switch (read_integer(reader, "version")) {
      case 0:
        message.version = TrapVersion::v1;
        break;
      case 1:
        message.version = TrapVersion::v2c;
        break;
      case 3:
        message.version = TrapVersion::v3;
        // The message must end right after msgData. The returned message has no PDU fields yet,
        // and its community stays empty.
        read_usm(reader, message);
        reader.expect_end("message");
        return message;
      default:
        // Version 2 is refused here along with any other unlisted value.
        fail("unknown SNMP version");
    }
    message.community = reader.next(OCTET_STRING, "community").contents;
    read_pdu(reader.next("PDU"), message);
    reader.expect_end("message");
    return message;
  } catch (const Malformed& malformed) {
    error = malformed.why;
    return std::nullopt;
  }
}

// `message` is written field by field, so when this returns false some context or PDU fields may
// already be set.
bool decode_scoped_pdu(std::string_view scoped_pdu, TrapMessage& message, std::string& error) {
  try {
    BerReader top(scoped_pdu, 0);
    // Decrypted bytes carry padding after the ScopedPDU: only its own
    // length counts.
    BerReader reader(top.next(SEQUENCE, "ScopedPDU"));
    message.context_engine_id = reader.next(OCTET_STRING, "contextEngineID").contents;
    message.context_name = reader.next(OCTET_STRING, "contextName").contents;
    read_pdu(reader.next("PDU"), message);
    reader.expect_end("ScopedPDU");
    return true;
  } catch (const Malformed& malformed) {
    error = malformed.why;
    return false;
  }
}

namespace {

// Short form below 128. Example: 300 gives 0x82 0x01 0x2C, with the length bytes built from the
// low byte upward by inserting at the front.
void append_length(std::string& out, std::size_t length) {
  if (length < 0x80) {
    out += static_cast<char>(length);
    return;
  }
  std::string bytes;
  for (; length > 0; length >>= 8) bytes.insert(bytes.begin(), static_cast<char>(length & 0xFF));
  out += static_cast<char>(0x80 | bytes.size());
  out += bytes;
}

std::string tlv(std::uint8_t tag, std::string_view contents) {
  std::string out(1, static_cast<char>(tag));
  append_length(out, contents.size());
  out += contents;
  return out;
}

// The shortest two's-complement form, as BER asks.
std::string integer_tlv(std::int64_t value) {
  std::string bytes;
  // Writes all eight bytes big-endian; redundant leading bytes are then skipped.
  for (int shift = 56; shift >= 0; shift -= 8) bytes += static_cast<char>((value >> shift) & 0xFF);
  std::size_t skip = 0;
  // A 0x00 or 0xFF byte is dropped only when the next byte carries the same sign bit. Example: 128
  // keeps 00 80, -1 becomes FF, and 0 becomes 00. The bound of 7 always leaves one byte.
  while (skip < 7) {
    const auto first = static_cast<std::uint8_t>(bytes[skip]);
    const auto next = static_cast<std::uint8_t>(bytes[skip + 1]);
    if (!((first == 0x00 && !(next & 0x80)) || (first == 0xFF && (next & 0x80)))) break;
    ++skip;
  }
  return tlv(INTEGER, std::string_view(bytes).substr(skip));
}

}  // namespace

std::string encode_inform_response(const TrapMessage& inform) {
  const std::string pdu = tlv(RESPONSE_PDU, integer_tlv(inform.request_id) + integer_tlv(0) +
                                                integer_tlv(0) + inform.varbind_list);
  // Only v2c informs reach this, so the version field is 1; 0 would be written for a v1 message.
  const std::int64_t version = inform.version == TrapVersion::v1 ? 0 : 1;
  return tlv(SEQUENCE, integer_tlv(version) + tlv(OCTET_STRING, inform.community) + pdu);
}

// Stops after the request-id without checking the PDU tag, so a GetRequest probe yields its id
// too. A request-id outside int32 gives nullopt, like malformed input.
std::optional<std::int32_t> scoped_pdu_request_id(std::string_view scoped_pdu) {
  try {
    BerReader top(scoped_pdu, 0);
    BerReader reader(top.next(SEQUENCE, "ScopedPDU"));
    reader.next(OCTET_STRING, "contextEngineID");
    reader.next(OCTET_STRING, "contextName");
    BerReader pdu(reader.next("PDU"));
    const std::int64_t request_id = read_integer(pdu, "request-id");
    if (request_id < INT32_MIN || request_id > INT32_MAX) return std::nullopt;
    return static_cast<std::int32_t>(request_id);
  } catch (const Malformed&) {
    return std::nullopt;
  }
}

// Mirrors the ScopedPDU layout: the received context engine ID and name, then a Response with
// error status and index 0 and the original binding bytes.
std::string encode_scoped_response(const TrapMessage& inform) {
  return tlv(SEQUENCE, tlv(OCTET_STRING, inform.context_engine_id) +
                           tlv(OCTET_STRING, inform.context_name) +
                           tlv(RESPONSE_PDU, integer_tlv(inform.request_id) + integer_tlv(0) +
                                                 integer_tlv(0) + inform.varbind_list));
}

std::string encode_discovery_report(std::int32_t request_id, std::string_view engine_id,
                                    std::uint32_t unknown_engine_ids) {
  // usmStatsUnknownEngineIDs.0 = 1.3.6.1.6.3.15.1.1.4.0
  const std::string name =
      tlv(OBJECT_ID, std::string_view("\x2b\x06\x01\x06\x03\x0f\x01\x01\x04\x00", 10));
  // integer_tlv builds the shortest encoding, then the INTEGER tag byte is replaced by Counter32.
  // Values of 2^31 and above keep a leading zero byte, which unsigned_integer accepts.
  std::string counter = integer_tlv(unknown_engine_ids);
  counter[0] = static_cast<char>(COUNTER32);
  // The outer SEQUENCE is the VarBindList and the inner one its single binding.
  const std::string varbinds = tlv(SEQUENCE, tlv(SEQUENCE, name + counter));
  // The Report carries `engine_id` as contextEngineID, an empty context name, and error status and
  // index 0.
  return tlv(SEQUENCE, tlv(OCTET_STRING, engine_id) + tlv(OCTET_STRING, "") +
                           tlv(REPORT_PDU, integer_tlv(request_id) + integer_tlv(0) +
                                               integer_tlv(0) + varbinds));
}

std::string encode_v3_message(const UsmHeader& header, std::string_view data) {
  // Rebuilt from the three booleans, so any other bits of the received msgFlags are not carried
  // over.
  const char flags =
      static_cast<char>((header.authenticated ? 0x01 : 0) | (header.encrypted ? 0x02 : 0) |
                        (header.reportable ? 0x04 : 0));
  const std::string global =
      tlv(SEQUENCE, integer_tlv(header.message_id) + integer_tlv(header.max_size) +
                        tlv(OCTET_STRING, std::string_view(&flags, 1)) + integer_tlv(3));
  const std::string parameters =
      tlv(SEQUENCE, tlv(OCTET_STRING, header.engine_id) + integer_tlv(header.engine_boots) +
                        integer_tlv(header.engine_time) + tlv(OCTET_STRING, header.user) +
                        tlv(OCTET_STRING, header.auth_parameters) +
                        tlv(OCTET_STRING, header.priv_parameters));
  // Ciphertext is wrapped as an OCTET STRING, while a plaintext ScopedPDU is already a complete
  // SEQUENCE and is inserted unchanged.
  const std::string body = header.encrypted ? tlv(OCTET_STRING, data) : std::string(data);
  // msgSecurityParameters is wrapped in an OCTET STRING, matching what read_usm unwraps, and the
  // security model and version are both 3.
  return tlv(SEQUENCE, integer_tlv(3) + global + tlv(OCTET_STRING, parameters) + body);
}

}  // namespace quelmo
