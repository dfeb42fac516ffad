// The layer-2 routes built on the table readers: path trace (at once, or as
// a job with progress and cancel), ARP and MAC lookups, the MAC-table and
// CDP diagnostic views, and the switch page's snapshot download, VLAN and
// route views.
#pragma once

namespace quelmo {

class WebServer;
class SwitchMonitor;
class Clock;
class Layer2Settings;
namespace layer2 {
class NodeStore;
class OuiVendors;
class TraceJobs;
}  // namespace layer2

struct Layer2RouteContext {
  SwitchMonitor& monitor;
  const Clock& clock;
  // The MAC and ARP lookups answer from the node store once it holds a
  // collection; {"live": true} in the body reads the switches instead.
  const layer2::NodeStore& nodes;
  const layer2::OuiVendors& vendors;
  layer2::TraceJobs& traces;
  // VLANs every live read leaves out.
  const Layer2Settings& settings;
};

void register_layer2_routes(WebServer& web, Layer2RouteContext context);

}  // namespace quelmo
