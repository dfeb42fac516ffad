// How a switch is spoken to, and the JSON forms of SNMP credentials.
//
// A switch uses a named credential profile or credentials of its own. The
// stored form (the inventory file, a site's switch list, the profile file)
// holds pass phrases; the answered form masks every secret with SECRET_MASK
// and is what any API answer carries. A form sent back with masks stands
// for the stored secrets, unless the v3 user name changed: a new user's
// pass phrases must be given again.
//
//   {"community": "public"}                      v2c
//   {"profile": "campus-v3"}                     a profile
//   {"snmpv3": {"user", "level", "auth_protocol", "auth_password",
//               "priv_protocol", "priv_password", "context"}}
#pragma once

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "poller/snmp_credentials.h"

namespace quelmo {

// A form that cannot be used; what() is a sentence for the user.
class CredentialError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Reads the credential members of `form` ("community" or "snmpv3"; other
// members ignored). `stored` resolves masks and is the fallback when `form`
// has neither member (v2c "public" when null). Throws CredentialError for an
// unknown level or protocol, a level that lacks its pass phrases, a user
// name missing, or a member of the wrong type.
SnmpCredentials credentials_from_json(const nlohmann::json& form, const SnmpCredentials* stored);

// The credential members of `credentials`: {"community"} or {"snmpv3"},
// secrets in clear (`stored`) or masked.
enum class SecretForm { stored, masked };
nlohmann::ordered_json credentials_to_json(const SnmpCredentials& credentials, SecretForm form);

// A switch's members as the inventory file keeps them: "profile", or its own
// credentials. `switch_snmp_from_entry` reads a file entry leniently (no
// member: v2c "public"); the profile's credentials are left to the caller.
nlohmann::ordered_json switch_snmp_to_json(const SwitchSnmp& snmp, SecretForm form);
SwitchSnmp switch_snmp_from_entry(const nlohmann::json& entry);

// 2 or 3, as switch records show it.
inline int snmp_version_number(const SnmpCredentials& credentials) {
  return credentials.version == SnmpVersion::v3 ? 3 : 2;
}

}  // namespace quelmo
