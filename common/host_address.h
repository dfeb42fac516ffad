// Telling a usable device address from anything else a user may type.
#pragma once

#include <string>

namespace quelmo {

// True for an IPv4 address in dotted decimal, an IPv6 address, or a host
// name: at most 253 characters of labels joined by ".", each label 1 to 63
// letters, digits and "-", not beginning or ending with "-" (so a name can
// never be taken for an option by an outside command), whose last label is
// not all digits (so "999.1.1.1" is a wrong address, not a name to look up).
bool is_host_address(const std::string& text);

}  // namespace quelmo
