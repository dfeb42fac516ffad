// Who may call which route: the one table of route classes. Every route the
// web layer registers takes its gate from here by method and pattern, so the
// access rules of the whole dashboard can be read (and audited) in one place.
//
//  - none:    anyone (the login page, static files, the Prometheus scrape
//             with its own token)
//  - view:    every signed-in account ("viewer" and up): reads of monitoring
//             data, the event stream, one's own password
//  - operate: "user" (shown as Operator) and "admin": actions on the network
//             and the inventory that neither move data elsewhere nor touch
//             secrets
//  - admin:   whatever changes where the server sends data or which secrets
//             it holds or uses, or destroys data
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quelmo {

enum class Gate { none, view, operate, admin };

// The stored role texts; "user" is shown as "Operator".
inline constexpr const char* ROLE_ADMIN = "admin";
inline constexpr const char* ROLE_OPERATOR = "user";
inline constexpr const char* ROLE_VIEWER = "viewer";

// True when `role` is one of the three roles.
bool known_role(std::string_view role);

// True when an account of `role` passes `gate` (an unknown role passes only
// `none`).
bool role_passes(std::string_view role, Gate gate);

// The class of the route `method` ("GET", "POST", "PUT", "DELETE") with
// `pattern` exactly as registered; nothing when the table does not list it.
std::optional<Gate> route_class(std::string_view method, std::string_view pattern);

// "none", "viewer", "operator" or "admin".
const char* gate_name(Gate gate);

}  // namespace quelmo
