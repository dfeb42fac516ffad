// The switch API: list, show, add, change, remove and poll switches, the summary
// counts and the poll interval. Routes read the monitor's records and
// rewrite "switches.json" after each change; polls asked for here run on
// short-lived threads of `tasks`.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <vector>

#include "common/task_group.h"
#include "common/time_text.h"
#include "core/data_dir.h"
#include "poller/inventory.h"

namespace quelmo {

class WebServer;
class SnmpProfiles;
class SwitchMonitor;
struct SwitchData;

// Active alerts, and those of them nobody acknowledged yet.
struct AlertTotals {
  std::size_t active = 0;
  std::size_t unacknowledged = 0;
};

struct SwitchRouteContext {
  SwitchMonitor& monitor;
  const SnmpProfiles& profiles;
  const DataDir& dir;
  const Clock& clock;
  TaskGroup& tasks;
  // The alerts of the summary.
  std::function<AlertTotals()> alert_totals;
  // Told of each switch added or removed here.
  InventoryListener inventory_changes{};
};

void register_switch_routes(WebServer& web, SwitchRouteContext context);

// The summary counts of "/api/summary": statuses ("pending" for switches not
// yet polled, which count in no other status), syslog errors, alarms,
// `active_alerts` and `new_alerts` (not acknowledged), with the time of the
// answer.
nlohmann::json switch_summary(const std::vector<std::shared_ptr<const SwitchData>>& switches,
                              AlertTotals alerts, const Clock& clock);

// The poll intervals the API admits, in seconds.
inline constexpr int ALLOWED_POLL_INTERVALS[] = {60, 120, 180, 240, 300};

}  // namespace quelmo
