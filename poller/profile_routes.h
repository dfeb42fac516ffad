// The SNMP credential profile API: administrators list, add, change and
// remove profiles (secrets masked in every answer); operators read the
// names for the switch forms.
#pragma once

namespace quelmo {

class WebServer;
class SnmpProfiles;
class SwitchMonitor;

struct ProfileRouteContext {
  SnmpProfiles& profiles;
  const SwitchMonitor& monitor;
};

void register_profile_routes(WebServer& web, ProfileRouteContext context);

}  // namespace quelmo
