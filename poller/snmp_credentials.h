// How the SNMP client speaks to an agent: v2c with a community, or v3 with a
// USM user, its security level, protocols and pass phrases. Protocol names
// parse from and format to the texts below (as net-snmp's command line
// spells them), so that settings files and forms share one vocabulary.
//
// Pass phrases are secrets: nothing here or in the client ever logs them or
// puts them in an error text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quelmo {

enum class SnmpVersion { v2c, v3 };

enum class SnmpSecurityLevel { no_auth_no_priv, auth_no_priv, auth_priv };

enum class SnmpAuthProtocol { md5, sha, sha224, sha256, sha384, sha512 };

// aes192_cisco / aes256_cisco extend the localized key as Cisco does (the
// Reeder draft); plain aes192 / aes256 follow the Blumenthal draft. The two
// give different keys for the same pass phrase, so a switch answers only
// the one it is configured for.
enum class SnmpPrivProtocol { des, aes128, aes192, aes256, aes192_cisco, aes256_cisco };

struct SnmpCredentials {
  SnmpVersion version = SnmpVersion::v2c;
  std::string community = "public";  // v2c only

  // v3 only.
  std::string user;
  SnmpSecurityLevel level = SnmpSecurityLevel::no_auth_no_priv;
  SnmpAuthProtocol auth_protocol = SnmpAuthProtocol::sha;
  std::string auth_pass_phrase;  // used from authNoPriv up
  SnmpPrivProtocol priv_protocol = SnmpPrivProtocol::aes128;
  std::string priv_pass_phrase;  // used at authPriv
  std::string context;           // empty: the default context

  bool operator==(const SnmpCredentials&) const = default;

  static SnmpCredentials v2c(std::string community) {
    SnmpCredentials credentials;
    credentials.community = std::move(community);
    return credentials;
  }
};

// How a switch is spoken to: a named profile, or credentials of its own.
struct SwitchSnmp {
  std::string profile;  // empty: `credentials` are the switch's own
  // For a profile, a copy of the profile's credentials, replaced whenever
  // the profile changes.
  SnmpCredentials credentials;
  // The named profile does not exist (a hand-edited file): the switch is
  // not polled and says why.
  bool profile_missing = false;

  bool operator==(const SwitchSnmp&) const = default;

  static SwitchSnmp own(SnmpCredentials credentials) { return {"", std::move(credentials)}; }
  static SwitchSnmp v2c(std::string community) {
    return own(SnmpCredentials::v2c(std::move(community)));
  }
};

// "v2c", "v3".
std::string_view to_text(SnmpVersion version);
std::optional<SnmpVersion> parse_snmp_version(std::string_view text);

// "noAuthNoPriv", "authNoPriv", "authPriv".
std::string_view to_text(SnmpSecurityLevel level);
std::optional<SnmpSecurityLevel> parse_security_level(std::string_view text);

// "MD5", "SHA", "SHA-224", "SHA-256", "SHA-384", "SHA-512". Parsing ignores
// case and also takes "SHA1" and the names without the hyphen ("SHA256").
std::string_view to_text(SnmpAuthProtocol protocol);
std::optional<SnmpAuthProtocol> parse_auth_protocol(std::string_view text);

// "DES", "AES-128", "AES-192", "AES-256", "AES-192-C", "AES-256-C". Parsing
// ignores case and hyphens and also takes "AES" for AES-128.
std::string_view to_text(SnmpPrivProtocol protocol);
std::optional<SnmpPrivProtocol> parse_priv_protocol(std::string_view text);

}  // namespace quelmo
