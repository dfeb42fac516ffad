// Reading the OID and value texts of walked rows, as the layer-2 readers
// need them: index parts of an OID, values without their type word and
// quotes. Pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelmo::layer2 {

// `text` without white space at either end.
std::string_view trim_blank(std::string_view text);

// The sub-identifiers of `oid` once leading and trailing dots are removed
// (".1.3.6" and "1.3.6." both give {"1", "3", "6"}).
std::vector<std::string_view> oid_parts(std::string_view oid);

// The last sub-identifier of `oid`, "" when it has none.
std::string last_part(std::string_view oid);

// The second-to-last sub-identifier of `oid`, "" when it has fewer than two.
std::string second_to_last_part(std::string_view oid);

// `value` with every `prefix` (a type word such as "STRING:") removed,
// trimmed, and with double quotes stripped from both ends.
std::string clean_value(std::string_view value, std::string_view prefix = "STRING:");

// Four hex pairs as dotted decimal ("0a000001" gives "10.0.0.1"); none when
// `hex` is not exactly eight hex digits.
std::optional<std::string> dotted_from_hex(std::string_view hex);

}  // namespace quelmo::layer2
