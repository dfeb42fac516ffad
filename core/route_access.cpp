/*
 * Holds the single table that maps each route, by HTTP method and the pattern text it is
 * registered with, to the least gate it requires, and answers questions against that table. Gates
 * and roles share one scale: role_rank turns a stored role text into the gate it reaches, and rank
 * compares gates by their enumerator order. role_passes combines the two, route_class looks a
 * route up, and gate_name gives each gate's display text. The table is constexpr and no function
 * here keeps state.
 */
#include "core/route_access.h"

#include <array>

namespace quelmo {
namespace {

// One row of the table. Method and pattern are compared as plain text with what the web layer
// registers, so "/api/users/([^/]+)" matches only that exact regex text, never a concrete path
// such as "/api/users/bob".
struct RouteClass {
  std::string_view method;
  std::string_view pattern;
  Gate gate;
};

// Keep in step with the route table of the README.
constexpr std::array ROUTE_CLASSES = {
    // Pages, assets, signing in and out.
    RouteClass{"GET", "/", Gate::view},
    RouteClass{"GET", "/favicon.svg", Gate::none},
    RouteClass{"GET", "/favicon.ico", Gate::none},
    RouteClass{"GET", "/static/(.+)", Gate::none},
    RouteClass{"GET", "/login", Gate::none},
    RouteClass{"POST", "/login", Gate::none},
    // Ending a session that has already expired must still clear its cookie.
    RouteClass{"GET", "/logout", Gate::none},
    RouteClass{"GET", "/api/me", Gate::none},
    RouteClass{"GET", "/metrics", Gate::none},  // bearer token of its own

    // Accounts and the audit trail.
    RouteClass{"GET", "/api/users", Gate::admin},
    RouteClass{"POST", "/api/users", Gate::admin},
    RouteClass{"DELETE", "/api/users/([^/]+)", Gate::admin},
    RouteClass{"POST", "/api/users/([^/]+)/role", Gate::admin},
    // One's own password; another account's needs an administrator (checked
    // by the route).
    RouteClass{"POST", "/api/users/([^/]+)/password", Gate::view},
    RouteClass{"GET", "/api/audit", Gate::admin},
    RouteClass{"GET", "/api/metrics/token", Gate::admin},
    RouteClass{"POST", "/api/metrics/token", Gate::admin},

    // Switches and their monitoring data.
    RouteClass{"GET", "/api/events", Gate::view},
    RouteClass{"GET", "/api/events/history", Gate::view},
    RouteClass{"GET", "/api/events/settings", Gate::view},
    RouteClass{"POST", "/api/events/settings", Gate::admin},
    RouteClass{"GET", "/api/receivers", Gate::view},
    RouteClass{"GET", "/api/switches", Gate::view},
    RouteClass{"GET", "/api/summary", Gate::view},
    RouteClass{"GET", "/api/switch/([^/]+)", Gate::view},
    RouteClass{"GET", "/api/switch/([^/]+)/history", Gate::view},
    RouteClass{"POST", "/api/switch/([^/]+)/poll", Gate::operate},
    RouteClass{"POST", "/api/switches", Gate::operate},
    RouteClass{"PUT", "/api/switches/([^/]+)", Gate::operate},
    RouteClass{"GET", "/api/switches/([^/]+)/snmp", Gate::operate},
    RouteClass{"DELETE", "/api/switches/([^/]+)", Gate::operate},
    // Credential profiles: their names for the switch forms; the profiles
    // themselves (secrets masked) to administrators.
    RouteClass{"GET", "/api/snmp_profiles/names", Gate::operate},
    RouteClass{"GET", "/api/snmp_profiles", Gate::admin},
    RouteClass{"POST", "/api/snmp_profiles", Gate::admin},
    RouteClass{"DELETE", "/api/snmp_profiles", Gate::admin},
    RouteClass{"DELETE", "/api/snmp_profiles/([^/]+)", Gate::admin},
    RouteClass{"GET", "/api/config/polling", Gate::view},
    RouteClass{"POST", "/api/config/polling", Gate::operate},
    RouteClass{"GET", "/api/node/summary", Gate::view},

    // Alerts and reports; the e-mail settings say where mail goes and hold
    // the SMTP password.
    RouteClass{"GET", "/api/alerts", Gate::view},
    RouteClass{"POST", "/api/alerts/acknowledge_all", Gate::operate},
    RouteClass{"POST", "/api/alerts/([\\s\\S]+)/acknowledge", Gate::operate},
    RouteClass{"GET", "/api/report", Gate::view},
    RouteClass{"GET", "/api/export/csv", Gate::view},
    RouteClass{"POST", "/api/report/send", Gate::operate},
    RouteClass{"GET", "/api/alert_config", Gate::admin},
    RouteClass{"POST", "/api/alert_config", Gate::admin},
    RouteClass{"POST", "/api/alert_test", Gate::admin},

    // Diagnostics.
    RouteClass{"POST", "/api/ping_sweep", Gate::operate},
    RouteClass{"POST", "/api/ping_sweep/start", Gate::operate},
    RouteClass{"GET", "/api/ping_sweep/([0-9a-f]+)", Gate::operate},
    RouteClass{"POST", "/api/discover", Gate::operate},
    RouteClass{"POST", "/api/discover/start", Gate::operate},
    RouteClass{"GET", "/api/discover/([0-9a-f]+)", Gate::operate},
    RouteClass{"POST", "/api/discover/add", Gate::operate},
    RouteClass{"POST", "/api/traceroute", Gate::operate},
    RouteClass{"POST", "/api/pingplot/start", Gate::operate},
    RouteClass{"GET", "/api/pingplot/history", Gate::operate},
    RouteClass{"GET", "/api/pingplot/([^/]+)", Gate::operate},
    RouteClass{"POST", "/api/pingplot/([^/]+)/stop", Gate::operate},
    RouteClass{"GET", "/api/iperf_info", Gate::operate},
    RouteClass{"POST", "/api/iperf_run", Gate::operate},
    RouteClass{"POST", "/api/l2trace", Gate::operate},
    RouteClass{"POST", "/api/l2trace/jobs", Gate::operate},
    RouteClass{"GET", "/api/l2trace/jobs/([0-9a-f]+)", Gate::operate},
    RouteClass{"DELETE", "/api/l2trace/jobs/([0-9a-f]+)", Gate::operate},
    RouteClass{"POST", "/api/arp_lookup", Gate::operate},
    RouteClass{"POST", "/api/mac_lookup", Gate::operate},
    RouteClass{"GET", "/api/nodes", Gate::view},
    RouteClass{"GET", "/api/nodes/status", Gate::view},
    RouteClass{"POST", "/api/nodes/collect", Gate::operate},
    RouteClass{"GET", "/api/switch/([^/]+)/nodes", Gate::view},
    RouteClass{"GET", "/api/layer2/settings", Gate::view},
    RouteClass{"POST", "/api/layer2/settings", Gate::admin},
    RouteClass{"GET", "/api/debug/cam/([^/]+)", Gate::operate},
    RouteClass{"GET", "/api/debug/cdp/([^/]+)", Gate::operate},

    // Switch views, topology and saved links.
    RouteClass{"GET", "/api/switch/([^/]+)/config", Gate::view},
    RouteClass{"GET", "/api/switch/([^/]+)/vlans", Gate::view},
    RouteClass{"GET", "/api/switch/([^/]+)/routes", Gate::view},
    RouteClass{"GET", "/api/topology", Gate::view},
    RouteClass{"GET", "/api/topology/drawio", Gate::view},
    RouteClass{"GET", "/api/links", Gate::view},
    RouteClass{"POST", "/api/links", Gate::operate},
    RouteClass{"DELETE", "/api/links/([0-9]+)", Gate::operate},

    // Configuration backups. Texts are masked below admin (by the routes).
    RouteClass{"GET", "/api/backup_server", Gate::view},
    RouteClass{"GET", "/api/backups", Gate::view},
    RouteClass{"GET", "/api/switch/([^/]+)/backups", Gate::view},
    RouteClass{"GET", "/api/switch/([^/]+)/backup_status", Gate::view},
    RouteClass{"GET", "/api/backup_schedule", Gate::view},
    RouteClass{"POST", "/api/switch/([^/]+)/backup", Gate::operate},
    RouteClass{"GET", "/api/switch/([^/]+)/diff", Gate::operate},
    RouteClass{"GET", "/api/backup/(.+)/download", Gate::operate},
    RouteClass{"GET", "/api/switch/([^/]+)/ssh_creds", Gate::operate},
    RouteClass{"POST", "/api/switch/([^/]+)/ssh_creds", Gate::admin},
    RouteClass{"POST", "/api/switch/([^/]+)/restore", Gate::admin},
    RouteClass{"DELETE", "/api/backup/(.+)/delete", Gate::admin},
    RouteClass{"DELETE", "/api/ssh_known_hosts/([^/]+)", Gate::admin},
    // Configuration history: texts and diffs as for backups.
    RouteClass{"GET", "/api/switch/([^/]+)/versions", Gate::view},
    RouteClass{"GET", "/api/switch/([^/]+)/versions/diff", Gate::operate},
    RouteClass{"GET", "/api/switch/([^/]+)/versions/([0-9a-f]{40})", Gate::operate},
    RouteClass{"POST", "/api/switch/([^/]+)/versions/([0-9a-f]{40})/restore", Gate::admin},
    RouteClass{"GET", "/api/changes", Gate::view},
    RouteClass{"GET", "/api/config_history/bundle", Gate::admin},
    RouteClass{"GET", "/api/config_history/settings", Gate::view},
    RouteClass{"POST", "/api/config_history/settings", Gate::admin},
    RouteClass{"GET", "/api/switch/([^/]+)/backup_method", Gate::view},
    RouteClass{"POST", "/api/switch/([^/]+)/backup_method", Gate::admin},

    // Sites: an activation replaces the inventory, a discovery sends the
    // site's communities.
    RouteClass{"GET", "/api/clients", Gate::view},
    RouteClass{"GET", "/api/clients/active", Gate::view},
    RouteClass{"POST", "/api/clients", Gate::admin},
    RouteClass{"PUT", "/api/clients/([^/]+)", Gate::admin},
    RouteClass{"DELETE", "/api/clients/([^/]+)", Gate::admin},
    RouteClass{"POST", "/api/clients/([^/]+)/activate", Gate::admin},
    RouteClass{"POST", "/api/clients/([^/]+)/discover", Gate::admin},
    RouteClass{"POST", "/api/clients/([^/]+)/discover/start", Gate::admin},
    RouteClass{"GET", "/api/clients/discover/([0-9a-f]+)", Gate::admin},
    RouteClass{"POST", "/api/clients/([^/]+)/remove_not_seen", Gate::admin},

    // The enterprise link sends data to the URL it holds, with its key.
    RouteClass{"GET", "/api/enterprise/config", Gate::admin},
    RouteClass{"POST", "/api/enterprise/config", Gate::admin},
    RouteClass{"POST", "/api/enterprise/test", Gate::admin},
    RouteClass{"POST", "/api/enterprise/push", Gate::admin},
};

// Relies on the declared order of Gate's enumerators (none 0, view 1, operate 2, admin 3), so a
// higher number is a stricter gate; reordering them would change what role_passes allows.
int rank(Gate gate) { return static_cast<int>(gate); }

// Maps a stored role text to the strictest gate it reaches. The comparison is by content and
// case-sensitive, so "Admin" or any unlisted text falls through to none, and known_role and
// role_passes share this one mapping.
Gate role_rank(std::string_view role) {
  if (role == ROLE_ADMIN) return Gate::admin;
  if (role == ROLE_OPERATOR) return Gate::operate;
  if (role == ROLE_VIEWER) return Gate::view;
  return Gate::none;
}

}  // namespace

// Only the three stored role texts are known; any other text maps to Gate::none and is refused.
bool known_role(std::string_view role) { return role_rank(role) != Gate::none; }

// A role passes when its rank is at least the gate's. For example, "user" ranks 2, so it passes
// view (1) and operate (2) but not admin (3); an unknown role ranks 0 and passes only none (0).
bool role_passes(std::string_view role, Gate gate) { return rank(role_rank(role)) >= rank(gate); }

// A linear scan that returns the first row whose method and pattern both match exactly. Methods
// are case-sensitive, so "get" finds nothing. A route missing from the table yields nothing rather
// than a default gate.
std::optional<Gate> route_class(std::string_view method, std::string_view pattern) {
  for (const auto& entry : ROUTE_CLASSES)
    if (entry.method == method && entry.pattern == pattern) return entry.gate;
  return std::nullopt;
}

// Names follow the roles as shown to people, so operate reads as "operator" although its stored
// role text is "user".
const char* gate_name(Gate gate) {
  switch (gate) {
    case Gate::none:
      return "none";
    case Gate::view:
      return "viewer";
    case Gate::operate:
      return "operator";
    case Gate::admin:
      return "admin";
  }
  // Reached only for a value outside the four enumerators, such as one made by a cast; that value
  // gets the strictest name.
  return "admin";
}

}  // namespace quelmo
