// Secrets in Cisco configuration texts (IOS, IOS-XE, NX-OS): the one place
// that knows which lines of a configuration carry a password, key or
// community, so that a configuration can be shown to someone who may read
// it but not log in with what it holds. Pure functions, safe from any
// thread.
#pragma once

#include <string>
#include <string_view>

namespace quelmo {

// What stands in a masked configuration where a secret was.
inline constexpr const char* CONFIG_SECRET_MASK = "<removed>";

// `text` with the secret of every line that carries one replaced by
// CONFIG_SECRET_MASK and everything else kept byte for byte (line ends,
// the words around the secret, its encryption type, quotes around it):
// "enable secret 9 $9$abc" becomes "enable secret 9 <removed>" and
// "snmp-server community s3cr3t RO 10" becomes
// "snmp-server community <removed> RO 10".
std::string mask_config_secrets(std::string_view text);

}  // namespace quelmo
