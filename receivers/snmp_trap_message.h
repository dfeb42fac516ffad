// SNMP notifications as switches send them: one UDP datagram read into a
// TrapMessage (SNMPv1 Trap-PDU, SNMPv2-Trap or InformRequest, in v1, v2c
// or v3 messages), and the Response that acknowledges an inform.
//
// The BER reader is our own and bounded: every length is checked against
// the bytes that hold it, nesting follows the message's fixed layout (no
// recursion), and a datagram past the limits below is refused with an
// error text, never read past its end.
//
// An SNMPv3 message is read in two steps: decode_snmp_datagram reads the
// header and the USM parameters (nothing in them is trusted yet); once
// trap_usm.h has checked the digest and decrypted, decode_scoped_pdu reads
// the notification itself.
//
// Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelmo {

enum class TrapVersion { v1, v2c, v3 };
enum class TrapPduType { trap_v1, trap_v2, inform };

std::string_view to_text(TrapVersion version);  // "v1", "v2c", "v3"
std::string_view to_text(TrapPduType type);     // "trap", "trap", "inform"

struct TrapVarbind {
  std::string oid;   // dotted decimal, no leading dot
  std::string type;  // "INTEGER", "OCTET STRING", "OID", "IpAddress", "Counter32",
                     // "Gauge32", "TimeTicks", "Opaque", "Counter64", "NULL",
                     // "noSuchObject", "noSuchInstance", "endOfMibView"
  // Numbers as decimal digits, an OID dotted, an IpAddress as a dotted quad,
  // an OCTET STRING as its text when printable UTF-8 (tab, CR and LF the
  // only control characters) else "0x" and two lower-case hex digits per
  // byte, Opaque as such hex, NULL and the exceptions as empty text.
  std::string value;
};

// The v3 header and USM security parameters, as received (RFC 3412, 3414).
struct UsmHeader {
  std::int64_t message_id = 0;
  std::int64_t max_size = 0;
  bool authenticated = false;  // msgFlags auth
  bool encrypted = false;      // msgFlags priv
  bool reportable = false;
  std::string engine_id;  // msgAuthoritativeEngineID, raw bytes
  std::int64_t engine_boots = 0;
  std::int64_t engine_time = 0;
  std::string user;
  std::string auth_parameters;  // the digest as sent
  // Where auth_parameters start in the datagram (the digest is computed
  // with them zeroed).
  std::size_t auth_parameters_offset = 0;
  std::string priv_parameters;  // the salt
  // The ScopedPDU's BER bytes, or the encrypted bytes when `encrypted`.
  std::string scoped_pdu;
};

struct TrapMessage {
  static constexpr std::size_t MAX_VARBINDS = 256;
  static constexpr std::size_t MAX_OID_ARCS = 128;

  TrapVersion version = TrapVersion::v2c;
  std::string community;          // v1 and v2c
  std::optional<UsmHeader> usm;   // v3
  std::string context_engine_id;  // v3, raw bytes
  std::string context_name;       // v3

  TrapPduType pdu_type = TrapPduType::trap_v2;
  std::int32_t request_id = 0;  // v2 PDUs

  // v1 Trap-PDU fields.
  std::string enterprise;
  std::string agent_address;
  int generic_trap = 0;
  int specific_trap = 0;

  // The notification: snmpTrapOID.0 and sysUpTime.0 for v2 PDUs; for a
  // v1 trap converted as RFC 3584 3.1 does (generic 0..5 to
  // 1.3.6.1.6.3.1.1.5.<generic+1>, 6 to <enterprise>.0.<specific>, the
  // time-stamp as sysUpTime).
  std::string trap_oid;
  std::uint32_t uptime = 0;  // hundredths of a second

  // Every variable binding as sent, in order (for v2 PDUs the first two
  // are sysUpTime.0 and snmpTrapOID.0).
  std::vector<TrapVarbind> varbinds;
  // The VarBindList's BER bytes as received: an inform's Response echoes them.
  std::string varbind_list;
};

// Reads one datagram. On success for v1 and v2c the message is complete;
// for v3 only `version`, `usm` are set (the scoped PDU waits for USM). On
// failure returns nullopt and sets `error` to why (malformed, not a
// notification, past a limit).
std::optional<TrapMessage> decode_snmp_datagram(std::string_view datagram, std::string& error);

// Reads a v3 ScopedPDU (plaintext; trailing padding from decryption is
// ignored) into `message`'s context and PDU fields. False with `error` set
// when it is malformed or not a notification.
bool decode_scoped_pdu(std::string_view scoped_pdu, TrapMessage& message, std::string& error);

// The Response-PDU datagram acknowledging `inform`: same version and
// community, request id and variable bindings, error status 0.
// REQUIRES: `inform` is a v2c InformRequest read by decode_snmp_datagram.
std::string encode_inform_response(const TrapMessage& inform);

// SNMPv3 pieces for acknowledging informs, where we are the authoritative
// engine (RFC 3412, RFC 3414).

// The request id of any PDU in a plaintext ScopedPDU (a discovery probe is
// a GetRequest), or nullopt when it cannot be read.
std::optional<std::int32_t> scoped_pdu_request_id(std::string_view scoped_pdu);

// The ScopedPDU of the Response to the v3 `inform` (same context, request
// id and bindings). REQUIRES: decode_scoped_pdu has read `inform`.
std::string encode_scoped_response(const TrapMessage& inform);

// The ScopedPDU of the Report that answers a discovery probe: our
// `engine_id` as context and usmStatsUnknownEngineIDs.0 = `unknown_engine_ids`.
std::string encode_discovery_report(std::int32_t request_id, std::string_view engine_id,
                                    std::uint32_t unknown_engine_ids);

// A whole v3 message around `data` (a ScopedPDU, or ciphertext when
// header.encrypted): header's message id, flags, engine, boots, time, user,
// authentication and privacy parameters as given.
std::string encode_v3_message(const UsmHeader& header, std::string_view data);

}  // namespace quelmo
