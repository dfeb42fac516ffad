// The mask the API shows in place of a stored secret (a password, an SNMP
// community, an API key); the mask sent back stands for the stored value.
#pragma once

namespace quelmo {

inline constexpr const char* SECRET_MASK = "********";

}  // namespace quelmo
