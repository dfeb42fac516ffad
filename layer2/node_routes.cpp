/*
 * Registers the node store's HTTP routes and implements the handlers behind them. Each route
 * lambda holds a copy of NodeRouteContext, whose members are references, so every request reaches
 * the same monitor, store, collector, vendors and settings. Handlers that need switch names
 * rebuild them on each request with known_switches, from the monitor's latest poll data, and pass
 * them on to the lookup functions. Bad input is answered with 400, an unknown switch with 404 and
 * a collection already under way with 409.
 */
#include "layer2/node_routes.h"

#include <httplib.h>

#include "common/log.h"
#include "common/utf8_text.h"
#include "core/web_server.h"
#include "layer2/layer2_settings.h"
#include "layer2/node_collector.h"
#include "poller/switch_monitor.h"

namespace quelmo {
namespace {

// Created on the first call and reused afterwards; a function-local static is initialised once,
// even when first calls run at the same time.
auto logger() {
  static auto instance = log::get("layer2.nodes");
  return instance;
}

// `q` is trimmed first, so a query of spaces becomes empty and find_nodes rejects it with 400.
// Only NodeQueryError is turned into 400; other exceptions pass through.
void find(Request& request, const NodeRouteContext& context) {
  const std::string query = utf8::trim(request.http().get_param_value("q"));
  try {
    request.send_json(
        layer2::find_nodes(context.store, context.vendors, known_switches(context.monitor), query));
  } catch (const layer2::NodeQueryError& e) {
    request.send_error(400, e.what());
  }
}

void switch_nodes(Request& request, const NodeRouteContext& context) {
  const auto sw = context.monitor.get_switch(request.param(1));
  if (!sw) {
    request.send_error(404, "Switch not found");
    return;
  }
  const auto names = known_switches(context.monitor);
  const std::string port = request.http().get_param_value("port");
  // Without `port`, only the switch's current sightings are listed. With it, every stored sighting
  // on that port, current or not, is listed up to the store's limit.
  const auto rows =
      port.empty() ? context.store.current_of_switch(sw->ip) : context.store.on_port(sw->ip, port);
  nlohmann::json nodes = nlohmann::json::array();
  for (const auto& row : rows) nodes.push_back(layer2::node_json(row, context.vendors, names));
  // "collected" is null until the switch has been collected once.
  const auto collected = context.store.collected_at(sw->ip);
  nlohmann::json answer = {
      {"switch", sw->ip},
      {"collected",
       collected ? nlohmann::json(layer2::store_time_text(*collected)) : nlohmann::json()},
      {"nodes", std::move(nodes)}};
  if (!port.empty()) answer["port"] = port;
  request.send_json(answer);
}

void update_settings(Request& request, Layer2Settings& settings) {
  // The body's top-level member names, joined with ", ", become the audit note; {"a":1,"b":2}
  // gives "a, b". The note is set before the update runs, so it is in place even when the update
  // throws.
  const nlohmann::json body = request.json_strict();
  std::string changed;
  for (const auto& [member, value] : body.items())
    changed += (changed.empty() ? "" : ", ") + member;
  request.set_audit_note(changed);
  try {
    request.send_json(layer2_values_json(settings.update(body)));
  } catch (const Layer2SettingsError& e) {
    request.send_error(400, e.what());
  } catch (const std::system_error& e) {
    logger()->error("Layer-2 settings not saved: {}", e.what());
    request.send_error(500, "Settings could not be saved");
  }
}

}  // namespace

// An empty or "Unknown" host name is replaced by the switch address. Ports are keyed by their
// description, so when two interfaces share one, the last listed wins. A state is "1" only when
// the oper status is exactly "up".
layer2::SwitchNames known_switches(const SwitchMonitor& monitor) {
  layer2::SwitchNames names;
  for (const auto& sw : monitor.get_all()) {
    layer2::KnownSwitch& known = names[sw->ip];
    known.hostname = sw->hostname;
    if (known.hostname.empty() || known.hostname == "Unknown") known.hostname = sw->ip;
    for (const auto& port : sw->interfaces) {
      const char state = port.oper_status == "up" ? '1' : '0';
      known.oper_by_port.insert_or_assign(port.description, std::string(1, state));
    }
  }
  return names;
}

// Each lambda copies the context, but its members are references, so the objects they name must
// outlive the registered routes.
void register_node_routes(WebServer& web, NodeRouteContext context) {
  web.get("/api/nodes", [context](Request& request) { find(request, context); });
  web.get("/api/nodes/status",
          [context](Request& request) { request.send_json(context.collector.status()); });
  web.post("/api/nodes/collect", [context](Request& request) {
    // When request_collection refuses, a run is already going; otherwise the answer is 202 at
    // once, before the run ends.
    if (!context.collector.request_collection()) {
      request.send_error(409, "A collection is already running");
      return;
    }
    request.send_json({{"started", true}}, 202);
  });
  web.get("/api/switch/([^/]+)/nodes",
          [context](Request& request) { switch_nodes(request, context); });
  web.get("/api/layer2/settings", [context](Request& request) {
    request.send_json(layer2_values_json(context.settings.get()));
  });
  web.post("/api/layer2/settings",
           [context](Request& request) { update_settings(request, context.settings); });
}

}  // namespace quelmo
