#include "layer2/layer2_routes.h"

#include <httplib.h>

#include <nlohmann/json.hpp>
#include <set>

#include "common/host_address.h"
#include "common/log.h"
#include "common/utf8_text.h"
#include "core/web_server.h"
#include "layer2/lookups.h"
#include "layer2/node_routes.h"
#include "layer2/node_store.h"
#include "layer2/path_trace.h"
#include "layer2/switch_views.h"
#include "poller/switch_monitor.h"

namespace quelmo {
namespace {

auto logger() {
  static auto instance = log::get("layer2.routes");
  return instance;
}

std::vector<SwitchData> inventory_of(const SwitchMonitor& monitor) {
  std::vector<SwitchData> switches;
  for (const auto& sw : monitor.get_all()) switches.push_back(*sw);
  return switches;
}

// The switch named in the path, or a 404 answer already sent.
std::shared_ptr<const SwitchData> switch_or_404(Request& request, const SwitchMonitor& monitor) {
  auto sw = monitor.get_switch(request.param(1));
  if (!sw) request.send_error(404, "Switch not found");
  return sw;
}

void trace(Request& request, const SwitchMonitor& monitor) {
  const auto body = request.json_forced();
  const std::string src_ip = utf8::trim(text_member(body, "src_ip", ""));
  const std::string dst_ip = utf8::trim(text_member(body, "dst_ip", ""));
  if (src_ip.empty() || dst_ip.empty()) {
    request.send_error(400, "Source and destination IPs required");
    return;
  }
  const std::vector<SwitchData> switches = inventory_of(monitor);
  try {
    request.send_json(layer2::l2_trace(src_ip, dst_ip, switches));
  } catch (const std::exception& e) {
    logger()->error("L2 trace error: {}", e.what());
    request.send_error(500, e.what());
  }
}

// Whether the body asks for a live read of the switches.
bool wants_live(const nlohmann::json& body) {
  const auto live = body.find("live");
  return live != body.end() && live->is_boolean() && live->get<bool>();
}

void arp_lookup(Request& request, const Layer2RouteContext& context) {
  const nlohmann::json body = request.json_forced();
  const std::string ip = utf8::trim(text_member(body, "ip", ""));
  if (ip.empty()) {
    request.send_error(400, "No IP provided");
    return;
  }
  // The address reaches `arp` as an argument: nothing that reads as an
  // option, nothing but an address or a host name.
  if (!is_host_address(ip)) {
    request.send_error(400, "Invalid IP address");
    return;
  }
  if (!wants_live(body)) {
    if (auto stored = layer2::stored_arp_lookup(context.nodes, context.vendors, ip)) {
      request.send_json(*stored);
      return;
    }
  }
  request.send_json(layer2::arp_lookup(ip, inventory_of(context.monitor)));
}

void mac_lookup(Request& request, const Layer2RouteContext& context) {
  const nlohmann::json body = request.json_forced();
  std::string searched = utf8::trim(text_member(body, "mac", ""));
  for (char& c : searched) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (searched.empty()) {
    request.send_error(400, "MAC address required");
    return;
  }
  const std::string digits = layer2::mac_search_digits(searched);
  if (digits.size() < 4) {
    request.send_error(400, "Enter at least 4 hex characters to search");
    return;
  }
  if (!wants_live(body) && context.nodes.has_collections()) {
    request.send_json(layer2::stored_mac_lookup(context.nodes, context.vendors,
                                                known_switches(context.monitor), searched, digits));
    return;
  }
  request.send_json(layer2::mac_lookup(searched, digits, inventory_of(context.monitor)));
}

void snapshot(Request& request, const SwitchMonitor& monitor, const Clock& clock) {
  const auto sw = switch_or_404(request, monitor);
  if (!sw) return;
  const auto file = layer2::switch_snapshot(*sw, clock.now());
  auto& response = request.response();
  response.set_header("Content-Disposition", "attachment; filename=" + file.file_name);
  response.set_content(file.text, "text/plain; charset=utf-8");
}

}  // namespace

void register_layer2_routes(WebServer& web, Layer2RouteContext context) {
  SwitchMonitor& monitor = context.monitor;
  const Clock& clock = context.clock;
  web.post("/api/l2trace", [&monitor](Request& request) { trace(request, monitor); });
  web.post("/api/arp_lookup", [context](Request& request) { arp_lookup(request, context); });
  web.post("/api/mac_lookup", [context](Request& request) { mac_lookup(request, context); });
  web.get("/api/debug/cam/([^/]+)", [&monitor](Request& request) {
    if (const auto sw = switch_or_404(request, monitor)) request.send_json(layer2::debug_cam(*sw));
  });
  web.get("/api/debug/cdp/([^/]+)", [&monitor](Request& request) {
    if (const auto sw = switch_or_404(request, monitor)) request.send_json(layer2::debug_cdp(*sw));
  });
  web.get("/api/switch/([^/]+)/config",
          [&monitor, &clock](Request& request) { snapshot(request, monitor, clock); });
  web.get("/api/switch/([^/]+)/vlans", [&monitor](Request& request) {
    const auto sw = switch_or_404(request, monitor);
    if (!sw) return;
    auto vlans = layer2::switch_vlans(sw->ip, sw->snmp.credentials);
    const std::size_t count = vlans.size();
    request.send_json({{"switch", sw->ip}, {"vlans", std::move(vlans)}, {"count", count}});
  });
  web.get("/api/switch/([^/]+)/routes", [&monitor](Request& request) {
    const auto sw = switch_or_404(request, monitor);
    if (!sw) return;
    auto routes = layer2::switch_routes(sw->ip, sw->snmp.credentials);
    const std::size_t count = routes.size();
    request.send_json({{"switch", sw->ip}, {"routes", std::move(routes)}, {"count", count}});
  });
}

}  // namespace quelmo
