// The canonical MAC text of the layer-2 views: six groups of two upper-case
// hexadecimal digits joined by ":" ("00:1A:2B:3C:4D:5E"), and the reading of
// the many forms in which switches and tools write a MAC address. Pure
// functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace quelmo::layer2 {

// Length of a canonical MAC text.
inline constexpr std::size_t MAC_TEXT_LENGTH = 17;

// The MAC text of `value`, trying in turn: "0x" and twelve characters;
// six pairs of hex digits split by ":" or "-"; six decimal numbers split by
// white space or commas (each masked to eight bits); six characters of one
// byte each (code points up to U+00FF); six pairs of hex digits once every
// ":" and "-" is removed (the dotted "001a.2b3c.4d5e" form). When no form
// applies: `value` trimmed, ASCII letters in upper case.
std::string mac_from_octets(std::string_view value);

}  // namespace quelmo::layer2
