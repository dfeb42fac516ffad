/*
 * Converts SNMP credentials between their JSON forms and SnmpCredentials or SwitchSnmp values.
 * Coming in, credentials_from_json takes a non-null "snmpv3" object to v3_from_json, else a
 * "community" member, else the stored credentials or v2c "public"; pass_phrase and the community
 * check swap a sent-back mask for the stored secret. Going out, switch_snmp_to_json writes a
 * profile name alone or calls credentials_to_json, where masked hides each non-empty secret unless
 * the stored form is asked for. Every rejected form ends in a CredentialError whose text is meant
 * for the user.
 */
#include "poller/switch_snmp.h"

#include <fmt/format.h>

#include <optional>
#include <string_view>

#include "common/secret_mask.h"
#include "common/utf8_text.h"

namespace quelmo {
namespace {

// Fewer characters than this cannot make a USM key (RFC 3414).
constexpr std::size_t MIN_PASS_PHRASE = 8;

// The text member `name` of `object`, trimmed when `trim`; nothing when absent or null.
std::optional<std::string> text(const nlohmann::json& object, const char* name, bool trim = true) {
  const auto found = object.find(name);
  if (found == object.end() || found->is_null()) return std::nullopt;
  // A member of another type, such as a number, is an error rather than being read as absent.
  if (!found->is_string()) throw CredentialError(fmt::format("\"{}\" must be a text", name));
  const std::string value = found->get<std::string>();
  return trim ? utf8::trim(value) : value;
}

// A pass phrase as sent: the mask (or nothing) stands for the stored one,
// which belongs to the stored user only.
std::string pass_phrase(const nlohmann::json& form, const char* name, const std::string* stored) {
  // Pass phrases are not trimmed, so leading or trailing spaces are part of the phrase; a mask or
  // a missing member gives the stored phrase, or empty when there is none.
  const auto given = text(form, name, /*trim=*/false);
  if (given && *given != SECRET_MASK) return *given;
  return stored != nullptr ? *stored : std::string();
}

SnmpSecurityLevel level_from(const nlohmann::json& form, bool has_auth, bool has_priv) {
  const auto given = text(form, "level");
  // With no level given, the phrases present choose it: an auth phrase alone gives authNoPriv, and
  // any priv phrase gives authPriv, which the auth length check below then rejects if the auth
  // phrase is short.
  if (!given || given->empty()) {
    if (has_priv) return SnmpSecurityLevel::auth_priv;
    return has_auth ? SnmpSecurityLevel::auth_no_priv : SnmpSecurityLevel::no_auth_no_priv;
  }
  const auto level = parse_security_level(*given);
  if (!level) {
    throw CredentialError(fmt::format(
        "Unknown security level \"{}\" (use noAuthNoPriv, authNoPriv or authPriv)", *given));
  }
  return *level;
}

SnmpCredentials v3_from_json(const nlohmann::json& form, const SnmpCredentials* stored) {
  if (!form.is_object()) throw CredentialError("\"snmpv3\" must be an object");
  SnmpCredentials credentials;
  credentials.version = SnmpVersion::v3;
  credentials.user = text(form, "user").value_or("");
  if (credentials.user.empty()) throw CredentialError("SNMPv3 user name required");
  // Stored pass phrases follow only their own user.
  const bool same_user =
      stored != nullptr && stored->version == SnmpVersion::v3 && stored->user == credentials.user;
  // same_user is false when stored is null, not v3, or names another user; a mask then resolves to
  // an empty phrase, which the length checks reject for any level that needs it.
  credentials.auth_pass_phrase =
      pass_phrase(form, "auth_password", same_user ? &stored->auth_pass_phrase : nullptr);
  credentials.priv_pass_phrase =
      pass_phrase(form, "priv_password", same_user ? &stored->priv_pass_phrase : nullptr);
  credentials.level = level_from(form, !credentials.auth_pass_phrase.empty(),
                                 !credentials.priv_pass_phrase.empty());
  // An absent or empty protocol member leaves the field as the default-constructed credentials
  // hold it.
  if (const auto auth = text(form, "auth_protocol"); auth && !auth->empty()) {
    const auto protocol = parse_auth_protocol(*auth);
    if (!protocol) {
      throw CredentialError(fmt::format(
          "Unknown authentication protocol \"{}\" (use MD5, SHA, SHA-224, SHA-256, SHA-384 or "
          "SHA-512)",
          *auth));
    }
    credentials.auth_protocol = *protocol;
  }
  if (const auto priv = text(form, "priv_protocol"); priv && !priv->empty()) {
    const auto protocol = parse_priv_protocol(*priv);
    if (!protocol) {
      throw CredentialError(fmt::format(
          "Unknown privacy protocol \"{}\" (use DES, AES-128, AES-192, AES-256, AES-192-C or "
          "AES-256-C)",
          *priv));
    }
    credentials.priv_protocol = *protocol;
  }
  credentials.context = text(form, "context").value_or("");
  // Lengths are std::string sizes in bytes, so a seven-byte phrase with authNoPriv throws, and
  // multi-byte UTF-8 characters count for more than one.
  if (credentials.level != SnmpSecurityLevel::no_auth_no_priv &&
      credentials.auth_pass_phrase.size() < MIN_PASS_PHRASE) {
    throw CredentialError(
        fmt::format("{} needs an authentication pass phrase of at least {} characters",
                    to_text(credentials.level), MIN_PASS_PHRASE));
  }
  if (credentials.level == SnmpSecurityLevel::auth_priv &&
      credentials.priv_pass_phrase.size() < MIN_PASS_PHRASE) {
    throw CredentialError(fmt::format(
        "authPriv needs a privacy pass phrase of at least {} characters", MIN_PASS_PHRASE));
  }
  // Phrases the level does not use are not kept.
  if (credentials.level == SnmpSecurityLevel::no_auth_no_priv) credentials.auth_pass_phrase.clear();
  if (credentials.level != SnmpSecurityLevel::auth_priv) credentials.priv_pass_phrase.clear();
  return credentials;
}

// An empty secret stays empty rather than becoming the mask, so the masked form still shows
// whether a secret is set.
std::string masked(const std::string& secret, SecretForm form) {
  if (form == SecretForm::stored) return secret;
  return secret.empty() ? std::string() : std::string(SECRET_MASK);
}

}  // namespace

SnmpCredentials credentials_from_json(const nlohmann::json& form, const SnmpCredentials* stored) {
  if (!form.is_object()) throw CredentialError("SNMP credentials must be an object");
  // When both members are present, "snmpv3" wins; a null "snmpv3" falls through to "community".
  if (form.contains("snmpv3") && !form["snmpv3"].is_null())
    return v3_from_json(form["snmpv3"], stored);
  if (const auto community = text(form, "community")) {
    if (*community == SECRET_MASK) {
      // A masked community resolves only against stored v2c credentials; with stored v3
      // credentials or none it is an error. An empty community becomes "public".
      if (stored != nullptr && stored->version == SnmpVersion::v2c) return *stored;
      throw CredentialError("Community required");
    }
    return SnmpCredentials::v2c(community->empty() ? "public" : *community);
  }
  return stored != nullptr ? *stored : SnmpCredentials::v2c("public");
}

nlohmann::ordered_json credentials_to_json(const SnmpCredentials& credentials, SecretForm form) {
  // The v3 form lists both protocol names even when the level uses neither.
  if (credentials.version == SnmpVersion::v2c) {
    return {{"community", masked(credentials.community, form)}};
  }
  nlohmann::ordered_json v3 = {
      {"user", credentials.user},
      {"level", to_text(credentials.level)},
      {"auth_protocol", to_text(credentials.auth_protocol)},
      {"auth_password", masked(credentials.auth_pass_phrase, form)},
      {"priv_protocol", to_text(credentials.priv_protocol)},
      {"priv_password", masked(credentials.priv_pass_phrase, form)},
      {"context", credentials.context},
  };
  return {{"snmpv3", std::move(v3)}};
}

nlohmann::ordered_json switch_snmp_to_json(const SwitchSnmp& snmp, SecretForm form) {
  // With a profile set, only its name is written and the switch's own credentials are left out.
  if (!snmp.profile.empty()) return {{"profile", snmp.profile}};
  return credentials_to_json(snmp.credentials, form);
}

SwitchSnmp switch_snmp_from_entry(const nlohmann::json& entry) {
  SwitchSnmp snmp;
  // A "profile" that is not a string or is empty is ignored and the credential members are read
  // instead; those still throw on a wrong type.
  if (const auto profile = entry.find("profile");
      profile != entry.end() && profile->is_string() && !profile->get<std::string>().empty()) {
    snmp.profile = profile->get<std::string>();
    return snmp;
  }
  // With no stored credentials, a masked community in the entry throws "Community required", and
  // masked v3 phrases resolve to empty.
  snmp.credentials = credentials_from_json(entry, nullptr);
  return snmp;
}

}  // namespace quelmo
