// The text forms of SNMP variable bindings, as every reader of switch data
// sees them: the OID in dotted decimal (no leading dot) and the value with
// numbers as decimal digits, printable octet strings as their text, other
// octet strings and raw types as "0x" and two lower-case hex digits per
// byte, IP addresses as dotted quads and exception values as the texts of
// snmp_client.h.
//
// Kept apart from the SNMP client so that net-snmp's headers stay out of
// every header of ours: the binding type is only declared here. Pure
// functions, safe from any thread.
#pragma once

#include <string>

// net-snmp's binding type (netsnmp_variable_list), defined in its headers.
struct variable_list;

namespace quelmo {

// The binding's OID, e.g. "1.3.6.1.2.1.1.5.0".
std::string snmp_name_text(const variable_list& var);

// The binding's value as text. REQUIRES: `var` is shaped as net-snmp's
// decoder leaves it (val pointing at val_len bytes of the type's form).
std::string snmp_value_text(const variable_list& var);

}  // namespace quelmo
