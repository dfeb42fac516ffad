/*
 * Registers the layer-2 HTTP routes and turns each request into a call to the layer-2 readers,
 * answering with JSON, an error status or a file download. Handlers that need a switch look it up
 * in the monitor by the first path capture and stop after a 404 when it is unknown. Trace and
 * lookup handlers check the JSON body first and answer 400 on bad input. Live reads work on a copy
 * of the monitor's inventory and get the left-out VLANs as they stand at request time.
 */
#include "layer2/layer2_routes.h"

#include <fmt/format.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "common/host_address.h"
#include "common/log.h"
#include "common/utf8_text.h"
#include "core/web_server.h"
#include "layer2/layer2_settings.h"
#include "layer2/lookups.h"
#include "layer2/node_routes.h"
#include "layer2/node_store.h"
#include "layer2/path_trace.h"
#include "layer2/switch_views.h"
#include "layer2/trace_jobs.h"
#include "poller/switch_monitor.h"

namespace quelmo {
namespace {

auto logger() {
  static auto instance = log::get("layer2.routes");
  return instance;
}

std::vector<SwitchData> inventory_of(const SwitchMonitor& monitor) {
  std::vector<SwitchData> switches;
  // Copies each shared switch record, so the readers work on values of their own rather than on
  // the monitor's objects.
  for (const auto& sw : monitor.get_all()) switches.push_back(*sw);
  return switches;
}

// The switch named in the path, or a 404 answer already sent.
std::shared_ptr<const SwitchData> switch_or_404(Request& request, const SwitchMonitor& monitor) {
  auto sw = monitor.get_switch(request.param(1));
  if (!sw) request.send_error(404, "Switch not found");
  return sw;
}

struct TraceEnds {
  std::string src_ip;
  std::string dst_ip;
};

// The two hosts of a trace, or a 400 answer already sent.
std::optional<TraceEnds> trace_ends(Request& request) {
  const auto body = request.json_forced();
  // A missing member falls back to "", and both ends are trimmed, so an all-blank address is
  // refused like a missing one.
  TraceEnds ends{utf8::trim(text_member(body, "src_ip", "")),
                 utf8::trim(text_member(body, "dst_ip", ""))};
  if (ends.src_ip.empty() || ends.dst_ip.empty()) {
    request.send_error(400, "Source and destination IPs required");
    return std::nullopt;
  }
  return ends;
}

// The VLANs the settings leave out, as they stand now.
layer2::LeftOutVlans left_out_now(const Layer2Settings& settings) {
  // Copies the settings once, when the callback is built. A trace therefore sees one fixed set of
  // VLANs even if the settings change while it runs.
  return [values = settings.get()](const std::string& ip) { return values.left_out_for(ip); };
}

void trace(Request& request, const Layer2RouteContext& context) {
  const auto ends = trace_ends(request);
  if (!ends) return;
  const std::vector<SwitchData> switches = inventory_of(context.monitor);
  // Only errors thrown by the trace become a 500 carrying the exception text; a bad body was
  // already answered by trace_ends.
  try {
    request.send_json(layer2::l2_trace(ends->src_ip, ends->dst_ip, switches,
                                       {.left_out = left_out_now(context.settings)}));
  } catch (const std::exception& e) {
    logger()->error("L2 trace error: {}", e.what());
    request.send_error(500, e.what());
  }
}

void start_trace_job(Request& request, const Layer2RouteContext& context) {
  const auto ends = trace_ends(request);
  if (!ends) return;
  const auto id = context.traces.start(ends->src_ip, ends->dst_ip, inventory_of(context.monitor),
                                       left_out_now(context.settings));
  // No id means the job table refused the start with MAX_RUNNING traces already running, so the
  // client gets 429.
  if (!id) {
    request.send_error(429, fmt::format("Too many path traces are running (at most {}); wait for "
                                        "one to end or cancel one",
                                        layer2::TraceJobs::MAX_RUNNING));
    return;
  }
  // Answers 202 with the id; the client follows the job through the status and cancel routes
  // below.
  request.send_json({{"job_id", *id}}, 202);
}

void cancel_trace_job(Request& request, layer2::TraceJobs& traces) {
  // A job still running answers true, a job that has already ended answers false, and only an
  // unknown id gets 404.
  switch (traces.cancel(request.param(1))) {
    case layer2::TraceJobs::CancelOutcome::unknown:
      return request.send_error(404, "Job not found");
    case layer2::TraceJobs::CancelOutcome::cancelling:
      return request.send_json({{"cancelled", true}});
    case layer2::TraceJobs::CancelOutcome::ended:
      return request.send_json({{"cancelled", false}});
  }
}

// Whether the body asks for a live read of the switches.
bool wants_live(const nlohmann::json& body) {
  const auto live = body.find("live");
  // Only a JSON true counts. The string "true" or the number 1 leaves the lookup on stored data.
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
  // Without live, the stored node data answers when it knows the address. Otherwise, or with live,
  // the switches are read.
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
  // Upper-cases ASCII letters only, so "aa:bb" and "AA:BB" search alike; every other byte stays as
  // typed.
  for (char& c : searched) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (searched.empty()) {
    request.send_error(400, "MAC address required");
    return;
  }
  const std::string digits = layer2::mac_search_digits(searched);
  // The four-character minimum applies to what mac_search_digits returns, not to the typed text.
  if (digits.size() < 4) {
    request.send_error(400, "Enter at least 4 hex characters to search");
    return;
  }
  // Stored data is used only once the node store holds collections. Before that, every search
  // reads the switches live.
  if (!wants_live(body) && context.nodes.has_collections()) {
    request.send_json(layer2::stored_mac_lookup(context.nodes, context.vendors,
                                                known_switches(context.monitor), searched, digits));
    return;
  }
  request.send_json(layer2::mac_lookup(searched, digits, inventory_of(context.monitor),
                                       layer2::SWITCH_READ_POOL, {},
                                       left_out_now(context.settings)));
}

void snapshot(Request& request, const SwitchMonitor& monitor, const Clock& clock) {
  const auto sw = switch_or_404(request, monitor);
  if (!sw) return;
  const auto file = layer2::switch_snapshot(*sw, clock.now());
  auto& response = request.response();
  response.set_header("Content-Disposition", "attachment; filename=" + file.file_name);
  // Content-Disposition set to attachment makes the browser save the text under file.file_name
  // instead of showing it.
  response.set_content(file.text, "text/plain; charset=utf-8");
}

}  // namespace

void register_layer2_routes(WebServer& web, Layer2RouteContext context) {
  // The lambdas capture these references, so the monitor, clock and trace jobs must outlive the
  // registered handlers. The other handlers copy the context itself.
  SwitchMonitor& monitor = context.monitor;
  const Clock& clock = context.clock;
  layer2::TraceJobs& traces = context.traces;
  web.post("/api/l2trace", [context](Request& request) { trace(request, context); });
  web.post("/api/l2trace/jobs", [context](Request& request) { start_trace_job(request, context); });
  // Only lower-case hex ids match this pattern and the delete route's.
  web.get("/api/l2trace/jobs/([0-9a-f]+)", [&traces](Request& request) {
    const auto status = traces.status(request.param(1));
    if (!status) return request.send_error(404, "Job not found");
    request.send_json(*status);
  });
  web.del("/api/l2trace/jobs/([0-9a-f]+)",
          [&traces](Request& request) { cancel_trace_job(request, traces); });
  web.post("/api/arp_lookup", [context](Request& request) { arp_lookup(request, context); });
  web.post("/api/mac_lookup", [context](Request& request) { mac_lookup(request, context); });
  web.get("/api/debug/cam/([^/]+)", [context](Request& request) {
    if (const auto sw = switch_or_404(request, context.monitor)) {
      request.send_json(layer2::debug_cam(*sw, {}, left_out_now(context.settings)));
    }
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
    // count is read before vlans is moved into the reply.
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
