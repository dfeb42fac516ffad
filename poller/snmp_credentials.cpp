/*
 * Maps the SNMP version, security level, authentication protocol and privacy protocol enums to and
 * from their text names, with one name table per enum. Parsing folds both the input and each table
 * name to upper case without hyphens, then returns the first entry that matches, or nothing.
 * Formatting returns the table's spelling for a value. The auth and privacy parsers first check
 * one extra alias each before looking in the table.
 */
#include "poller/snmp_credentials.h"

#include <array>
#include <cctype>
#include <cstddef>
#include <string>
#include <utility>

namespace quelmo {
namespace {

// Upper case without hyphens, so that "sha-256", "SHA256" and "Sha256" meet.
std::string folded(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // The char is cast to unsigned char because toupper on a negative char is undefined. For
    // example, "aes-192-c" becomes "AES192C".
    if (c != '-') out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  return out;
}

template <typename Enum, std::size_t N>
std::optional<Enum> parse_folded(std::string_view text,
                                 const std::array<std::pair<std::string_view, Enum>, N>& names) {
  const std::string key = folded(text);
  for (const auto& [name, value] : names) {
    // Table names are folded on every call, so the tables keep the hyphenated spelling that
    // to_text returns. For example, "sha256" and "SHA-256" both fold to "SHA256".
    if (folded(name) == key) return value;
  }
  return std::nullopt;
}

constexpr std::array AUTH_NAMES = {
    std::pair{std::string_view("MD5"), SnmpAuthProtocol::md5},
    std::pair{std::string_view("SHA"), SnmpAuthProtocol::sha},
    std::pair{std::string_view("SHA-224"), SnmpAuthProtocol::sha224},
    std::pair{std::string_view("SHA-256"), SnmpAuthProtocol::sha256},
    std::pair{std::string_view("SHA-384"), SnmpAuthProtocol::sha384},
    std::pair{std::string_view("SHA-512"), SnmpAuthProtocol::sha512},
};

constexpr std::array PRIV_NAMES = {
    std::pair{std::string_view("DES"), SnmpPrivProtocol::des},
    std::pair{std::string_view("AES-128"), SnmpPrivProtocol::aes128},
    std::pair{std::string_view("AES-192"), SnmpPrivProtocol::aes192},
    std::pair{std::string_view("AES-256"), SnmpPrivProtocol::aes256},
    std::pair{std::string_view("AES-192-C"), SnmpPrivProtocol::aes192_cisco},
    std::pair{std::string_view("AES-256-C"), SnmpPrivProtocol::aes256_cisco},
};

// Folding also makes these mixed-case names match in any case, so "AUTHPRIV" parses as authPriv.
constexpr std::array LEVEL_NAMES = {
    std::pair{std::string_view("noAuthNoPriv"), SnmpSecurityLevel::no_auth_no_priv},
    std::pair{std::string_view("authNoPriv"), SnmpSecurityLevel::auth_no_priv},
    std::pair{std::string_view("authPriv"), SnmpSecurityLevel::auth_priv},
};

constexpr std::array VERSION_NAMES = {
    std::pair{std::string_view("v2c"), SnmpVersion::v2c},
    std::pair{std::string_view("v3"), SnmpVersion::v3},
};

template <typename Enum, std::size_t N>
std::string_view name_of(Enum value,
                         const std::array<std::pair<std::string_view, Enum>, N>& names) {
  for (const auto& [name, candidate] : names) {
    if (candidate == value) return name;
  }
  // A value with no table entry, such as an enum cast from an out-of-range integer, formats as
  // "?".
  return "?";
}

}  // namespace

std::string_view to_text(SnmpVersion version) { return name_of(version, VERSION_NAMES); }

std::optional<SnmpVersion> parse_snmp_version(std::string_view text) {
  return parse_folded(text, VERSION_NAMES);
}

std::string_view to_text(SnmpSecurityLevel level) { return name_of(level, LEVEL_NAMES); }

std::optional<SnmpSecurityLevel> parse_security_level(std::string_view text) {
  return parse_folded(text, LEVEL_NAMES);
}

std::string_view to_text(SnmpAuthProtocol protocol) { return name_of(protocol, AUTH_NAMES); }

std::optional<SnmpAuthProtocol> parse_auth_protocol(std::string_view text) {
  // "SHA1" has no table entry. "sha-1" folds to the same key, so it is accepted too.
  if (folded(text) == "SHA1") return SnmpAuthProtocol::sha;
  return parse_folded(text, AUTH_NAMES);
}

std::string_view to_text(SnmpPrivProtocol protocol) { return name_of(protocol, PRIV_NAMES); }

std::optional<SnmpPrivProtocol> parse_priv_protocol(std::string_view text) {
  // A bare "AES" in any case means AES-128. It cannot clash with "AES-192-C", which folds to
  // "AES192C".
  if (folded(text) == "AES") return SnmpPrivProtocol::aes128;
  return parse_folded(text, PRIV_NAMES);
}

}  // namespace quelmo
