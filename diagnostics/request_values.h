// Reading whole-number members of a request body for the diagnostics
// routes. Pure functions.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>

namespace quelmo::diagnostics {

// The member `name` as a whole number (a JSON number, a fraction cut toward
// zero, or numeric text); `fallback` when absent or null; none for anything
// else, so that the route can answer 400.
std::optional<long long> whole_member(const nlohmann::json& body, const char* name,
                                      long long fallback);

}  // namespace quelmo::diagnostics
