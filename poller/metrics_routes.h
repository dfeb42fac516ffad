// "/metrics" for Prometheus (bearer token, no session) and the token routes
// of the Settings area (administrators only):
//   GET  /metrics            Authorization: Bearer <token>; 401 otherwise
//   GET  /api/metrics/token  {"token": ...}
//   POST /api/metrics/token  a new token, {"token": ...}
#pragma once

namespace quelmo {

class WebServer;
class SwitchMonitor;
class MetricsToken;

struct MetricsRouteContext {
  SwitchMonitor& monitor;
  MetricsToken& token;
};

void register_metrics_routes(WebServer& web, MetricsRouteContext c);

}  // namespace quelmo
