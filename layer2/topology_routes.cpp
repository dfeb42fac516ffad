/*
 * Serves HTTP routes for the topology graph as JSON, the same graph as a draw.io download, and the
 * saved web links (list, add, remove). Each topology request calls network_topology, which reads
 * every inventory switch live, so the request blocks until all of them are read. The handlers hold
 * references to the context's monitor and links store, so both must outlive the web server's
 * routes.
 */
#include "layer2/topology_routes.h"

#include <httplib.h>

#include <charconv>
#include <nlohmann/json.hpp>

#include "common/utf8_text.h"
#include "core/web_server.h"
#include "layer2/drawio_export.h"
#include "layer2/links_store.h"
#include "layer2/topology.h"
#include "poller/switch_monitor.h"

namespace quelmo {
namespace {

void send_topology(Request& request, const SwitchMonitor& monitor) {
  const auto answer = layer2::network_topology(monitor.get_all());
  request.send_json(answer.body, answer.status);
}

// Each call reads the switches afresh; nothing is shared with a preceding /api/topology request.
void send_drawio(Request& request, const SwitchMonitor& monitor) {
  const auto answer = layer2::network_topology(monitor.get_all());
  // An empty inventory gives the 404 error body, which is sent as JSON rather than as a file with
  // nothing to draw.
  if (answer.body.contains("error")) {
    request.send_json(answer.body, answer.status);
    return;
  }
  auto& response = request.response();
  response.set_header("Content-Disposition", "attachment; filename=quelmo_topology.drawio");
  response.set_content(drawio_document(answer.body), "application/xml");
}

void add_link(Request& request, LinksStore& links) {
  const auto body = request.json_forced();
  // Both members are trimmed first, so a label or URL of only blanks counts as missing and gets
  // the 400.
  const std::string label = utf8::trim(text_member(body, "label", ""));
  const std::string url = utf8::trim(text_member(body, "url", ""));
  if (label.empty() || url.empty()) {
    request.send_error(400, "Label and URL required");
    return;
  }
  links.add_link(label, link_url(url));
  request.send_json({{"ok", true}});
}

void remove_link(Request& request, LinksStore& links) {
  // The route's pattern admits only digits, but a long run of them can still overflow size_t;
  // from_chars then reports an error and nothing is removed.
  const std::string digits = request.param(1);
  std::size_t index = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
  // An index too large to hold names no entry, like any index past the end.
  if (error == std::errc() && end == digits.data() + digits.size()) links.remove_link(index);
  // The answer is ok even when no entry was removed.
  request.send_json({{"ok", true}});
}

}  // namespace

void register_topology_routes(WebServer& web, TopologyRouteContext context) {
  web.get("/api/topology",
          [&monitor = context.monitor](Request& request) { send_topology(request, monitor); });
  web.get("/api/topology/drawio",
          [&monitor = context.monitor](Request& request) { send_drawio(request, monitor); });
  web.get("/api/links", [&links = context.links](Request& request) {
    request.send_json(nlohmann::json::parse(links.load_links().dump()));
  });
  web.post("/api/links", [&links = context.links](Request& request) { add_link(request, links); });
  web.del("/api/links/([0-9]+)",
          [&links = context.links](Request& request) { remove_link(request, links); });
}

}  // namespace quelmo
