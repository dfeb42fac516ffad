// The routes of the node store: the host search, a switch's hosts, the
// collector's status and a run on demand, and the layer-2 settings.
#pragma once

#include "layer2/node_lookups.h"

namespace quelmo {

class WebServer;
class SwitchMonitor;
class Layer2Settings;

namespace layer2 {
class NodeStore;
class NodeCollector;
class OuiVendors;
}  // namespace layer2

struct NodeRouteContext {
  SwitchMonitor& monitor;
  layer2::NodeStore& store;
  layer2::NodeCollector& collector;
  const layer2::OuiVendors& vendors;
  Layer2Settings& settings;
};

void register_node_routes(WebServer& web, NodeRouteContext context);

// Host names and port states of the inventory's switches, from their last
// polls.
layer2::SwitchNames known_switches(const SwitchMonitor& monitor);

}  // namespace quelmo
