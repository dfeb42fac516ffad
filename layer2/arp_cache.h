// The monitoring host's own ARP cache, read through `arp -n`.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quelmo::layer2 {

// The MAC (canonical text) that `arp -n <ip>` shows for `ip`; none when the
// cache has no entry, the command cannot run or takes over 3 s, or `ip`
// would reach the command as an option (begins with "-").
std::optional<std::string> get_mac_from_arp_local(const std::string& ip);

// The first colon-separated MAC in `output` (one or two hex digits per
// group, any letter case) in canonical form; none when there is none.
std::optional<std::string> first_mac_in_arp_output(std::string_view output);

}  // namespace quelmo::layer2
