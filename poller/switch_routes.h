// The switch API: list, show, add, remove and poll switches, the summary
// counts and the poll interval. Routes read the monitor's records and
// rewrite "switches.json" after each change; polls asked for here run on
// short-lived threads of `tasks`.
#pragma once

#include <cstddef>
#include <functional>

#include "common/task_group.h"
#include "common/time_text.h"
#include "core/data_dir.h"

namespace quelmo {

class WebServer;
class SwitchMonitor;

struct SwitchRouteContext {
  SwitchMonitor& monitor;
  const DataDir& dir;
  const Clock& clock;
  TaskGroup& tasks;
  // The number of active alerts (acknowledged ones included).
  std::function<std::size_t()> active_alert_count;
};

void register_switch_routes(WebServer& web, SwitchRouteContext context);

// The poll intervals the API admits, in seconds.
inline constexpr int ALLOWED_POLL_INTERVALS[] = {60, 120, 180, 240, 300};

}  // namespace quelmo
