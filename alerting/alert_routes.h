// The alert API (list and acknowledge alerts, read and change the alert
// settings, send a test e-mail), the daily report on request, the CSV
// export and the report view's data.
#pragma once

#include "alerting/email.h"
#include "common/secret_mask.h"
#include "common/task_group.h"
#include "common/time_text.h"
#include "core/data_dir.h"

namespace quelmo {

class WebServer;
class AlertManager;
class SwitchMonitor;

struct AlertRouteContext {
  AlertManager& alerts;
  SwitchMonitor& monitor;
  const DataDir& dir;
  const Clock& clock;
  TaskGroup& tasks;
  EmailTransport transport;
};

void register_alert_routes(WebServer& web, AlertRouteContext context);

}  // namespace quelmo
