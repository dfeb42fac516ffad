// Hand-built SNMP datagrams for the trap tests: BER pieces put together
// byte by byte, so that a test can state a malformed message exactly.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace quelmo::test::ber {

// Short form below 0x80; otherwise 0x80 | byte count, then the length big-endian, e.g. 300 gives
// 0x82 0x01 0x2C.
inline std::string length(std::size_t size) {
  if (size < 0x80) return std::string(1, static_cast<char>(size));
  std::string bytes;
  for (; size > 0; size >>= 8) bytes.insert(bytes.begin(), static_cast<char>(size & 0xFF));
  return static_cast<char>(0x80 | bytes.size()) + bytes;
}

inline std::string tlv(std::uint8_t tag, std::string_view contents) {
  return static_cast<char>(tag) + length(contents.size()) + std::string(contents);
}

// Joins the parts in order inside a SEQUENCE (tag 0x30).
inline std::string seq(std::initializer_list<std::string> parts) {
  std::string contents;
  for (const auto& part : parts) contents += part;
  return tlv(0x30, contents);
}

inline std::string integer(std::int64_t value) {
  std::string bytes;
  // All eight bytes are written big-endian first; leading bytes are dropped below.
  for (int shift = 56; shift >= 0; shift -= 8) bytes += static_cast<char>((value >> shift) & 0xFF);
  std::size_t skip = 0;
  // A leading 0x00 is dropped only if the next byte's top bit is clear, and a leading 0xFF only if
  // it is set, so the sign survives; at least one byte always stays, e.g. 128 keeps 00 80 and -1
  // keeps FF.
  while (skip < 7 && ((bytes[skip] == 0 && !(bytes[skip + 1] & 0x80)) ||
                      (bytes[skip] == '\xFF' && (bytes[skip + 1] & 0x80)))) {
    ++skip;
  }
  return tlv(0x02, bytes.substr(skip));
}

inline std::string octets(std::string_view text) { return tlv(0x04, text); }

// An OID from its arcs (the first two at least).
inline std::string oid_of(const std::vector<std::uint32_t>& arcs) {
  std::string bytes;
  // Each arc is written in base 128, most significant group first, with the top bit set on every
  // byte except the last.
  const auto base128 = [&](std::uint32_t value) {
    std::string group(1, static_cast<char>(value & 0x7F));
    for (value >>= 7; value > 0; value >>= 7) {
      group.insert(group.begin(), static_cast<char>(0x80 | (value & 0x7F)));
    }
    bytes += group;
  };
  // The first two arcs share one value, 40 × first + second, e.g. 1.3 gives 43.
  base128(arcs[0] * 40 + arcs[1]);
  for (std::size_t i = 2; i < arcs.size(); ++i) base128(arcs[i]);
  return tlv(0x06, bytes);
}

inline std::string oid(std::string_view dotted) {
  std::vector<std::uint32_t> arcs;
  std::uint32_t value = 0;
  // The arcs are split at each dot and read as decimal digits; no other characters are expected.
  for (const char c : dotted) {
    if (c == '.') {
      arcs.push_back(value);
      value = 0;
    } else {
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
  }
  arcs.push_back(value);
  return oid_of(arcs);
}

inline std::string varbind(std::string_view name, const std::string& value) {
  return seq({oid(name), value});
}

// A v2c message around `pdu_tag` with the standard first two bindings.
inline std::string v2c_notification(std::uint8_t pdu_tag, std::string_view community,
                                    std::int32_t request_id, std::string_view trap_oid,
                                    const std::string& more_varbinds = {}) {
  // The binding list starts with an uptime value tagged 0x43 (TimeTicks) and the trap OID, then
  // any extra bindings the caller has encoded already.
  const std::string list =
      tlv(0x30, varbind("1.3.6.1.2.1.1.3.0", tlv(0x43, std::string("\x01\x00", 2))) +
                    varbind("1.3.6.1.6.3.1.1.4.1.0", oid(trap_oid)) + more_varbinds);
  // Version integer 1 marks v2c; the PDU holds the request id, then error status and error index
  // both 0, then the bindings.
  return seq({integer(1), octets(community),
              tlv(pdu_tag, integer(request_id) + integer(0) + integer(0) + list)});
}

}  // namespace quelmo::test::ber
