// The routes of the site registry: list, create, change, delete, activate
// and discover sites (also as a job to follow), and drop the switches the
// last discovery did not see.
#pragma once

#include "sites/client_registry.h"
#include "sites/site_discovery.h"

namespace quelmo {

class WebServer;

struct SitesRouteContext {
  ClientRegistry& registry;
  SiteDiscoveries& discoveries;
};

void register_sites_routes(WebServer& web, SitesRouteContext context);

}  // namespace quelmo
