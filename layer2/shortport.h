// Short port names for diagram labels: "GigabitEthernet1/0/1" becomes
// "G1/0/1". A pure function, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace quelmo {

// `name` with, in this order and ignoring ASCII letter case: every
// "TenGigabitEthernet" replaced by "T", every "GigabitEthernet" by "G",
// every "FastEthernet" by "F", then a leading "Gi" by "G" and a leading
// "Fa" by "F". Any other name comes back unchanged.
std::string shortport(std::string_view name);

}  // namespace quelmo
