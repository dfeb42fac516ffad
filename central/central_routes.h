// The routes of central reporting: the node summary and the enterprise
// link's settings, test and push.
#pragma once

#include <functional>

#include "central/enterprise_settings.h"
#include "central/summaries.h"
#include "common/time_text.h"
#include "core/data_dir.h"

namespace quelmo {

class WebServer;
class SwitchMonitor;
class ClientRegistry;

struct CentralRouteContext {
  const SwitchMonitor& monitor;
  const ClientRegistry& registry;
  EnterpriseSettings& settings;
  const NodeIdentity& node;
  const DataDir& dir;
  const Clock& clock;
  // The open alerts the summaries count.
  std::function<OpenAlerts()> open_alerts;
  long test_timeout_seconds = 5;
  long push_timeout_seconds = 10;
};

void register_central_routes(WebServer& web, CentralRouteContext context);

}  // namespace quelmo
