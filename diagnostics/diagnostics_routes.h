// The routes of the network diagnostics: ping sweep and SNMP discovery (each
// also as a job to follow), adding a discovered switch, traceroute, ping
// plot sessions and the iperf3 throughput test.
#pragma once

#include "common/task_group.h"
#include "common/time_text.h"
#include "core/data_dir.h"
#include "diagnostics/diagnostics.h"
#include "poller/inventory.h"

namespace quelmo {

class WebServer;
class SnmpProfiles;
class SwitchMonitor;

struct DiagnosticsRouteContext {
  diagnostics::Diagnostics& diagnostics;
  SwitchMonitor& monitor;
  // The named profiles a discovery may ask with.
  const SnmpProfiles& profiles;
  const DataDir& dir;
  TaskGroup& tasks;
  const Clock& clock;
  // Told of each discovered switch added to the inventory here.
  InventoryListener inventory_changes{};
};

void register_diagnostics_routes(WebServer& web, DiagnosticsRouteContext context);

}  // namespace quelmo
