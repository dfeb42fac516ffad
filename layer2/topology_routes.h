// The topology routes (the graph and its draw.io download) and the saved
// web links routes.
#pragma once

namespace quelmo {

class WebServer;
class SwitchMonitor;
class LinksStore;

struct TopologyRouteContext {
  SwitchMonitor& monitor;
  LinksStore& links;
};

void register_topology_routes(WebServer& web, TopologyRouteContext context);

}  // namespace quelmo
