// The layer-2 routes built on the table readers: path trace, ARP and MAC
// lookups, the MAC-table and CDP diagnostic views, and the switch page's
// snapshot download, VLAN and route views.
#pragma once

namespace quelmo {

class WebServer;
class SwitchMonitor;
class Clock;

namespace layer2 {
class NodeStore;
class OuiVendors;
}  // namespace layer2

struct Layer2RouteContext {
  SwitchMonitor& monitor;
  const Clock& clock;
  // The MAC and ARP lookups answer from the node store once it holds a
  // collection; {"live": true} in the body reads the switches instead.
  const layer2::NodeStore& nodes;
  const layer2::OuiVendors& vendors;
};

void register_layer2_routes(WebServer& web, Layer2RouteContext context);

}  // namespace quelmo
