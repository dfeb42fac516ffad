/*
 * Registers the HTTP routes of sites: listing, creating, changing, deleting and activating clients
 * go to the client registry, and discoveries, blocking or followed by polling, go to the site
 * discoveries. Every client object sent back passes through mask_client first, and ordered JSON is
 * converted to the plain type send_json takes by a dump and parse. Registry errors thrown as
 * HttpError are left to the web server.
 */
#include "sites/sites_routes.h"

#include <httplib.h>

#include "common/log.h"
#include "common/utf8_text.h"
#include "core/web_server.h"

namespace quelmo {
namespace {

auto logger() {
  static auto instance = log::get("sites.routes");
  return instance;
}

nlohmann::ordered_json masked_registry(nlohmann::ordered_json registry) {
  for (auto& client : registry["clients"]) client = mask_client(client);
  return registry;
}

std::vector<std::string> text_list_member(const nlohmann::json& body, const char* name) {
  std::vector<std::string> texts;
  const auto it = body.find(name);
  if (it == body.end() || it->is_null()) return texts;
  if (!it->is_array())
    throw HttpError(400, std::string("\"") + name + "\" must be a list of texts");
  for (const auto& item : *it) {
    if (!item.is_string())
      throw HttpError(400, std::string("\"") + name + "\" must be a list of texts");
    texts.push_back(item.get<std::string>());
  }
  return texts;
}

void send_client(Request& request, const nlohmann::ordered_json& client) {
  request.send_json(nlohmann::json::parse(mask_client(client).dump()));
}

// Starts the discovery of the client in the path; its job id, or an answer
// already sent.
std::optional<std::string> start_discovery(Request& request, const SitesRouteContext& c) {
  // The client id is the first capture of the route's path pattern.
  const auto client = c.registry.find(request.param(1));
  if (!client) {
    request.send_error(404, "Client not found");
    return std::nullopt;
  }
  const auto started = c.discoveries.start(*client);
  if (const auto* refused = std::get_if<SiteDiscoveries::Refused>(&started)) {
    // Passes the refusal on unchanged: 400 for too many probes, 429 when too many jobs run.
    request.send_error(refused->status, refused->error);
    return std::nullopt;
  }
  const auto& job = std::get<SiteDiscoveries::Started>(started);
  return job.job_id;
}

}  // namespace

void register_sites_routes(WebServer& web, SitesRouteContext c) {
  web.get("/api/clients", [c](Request& request) {
    request.send_json(nlohmann::json::parse(masked_registry(c.registry.load()).dump()));
  });
  web.get("/api/clients/active", [c](Request& request) {
    const auto active = c.registry.active_client();
    if (!active) return request.send_error(404, "No active client");
    send_client(request, *active);
  });
  web.post("/api/clients", [c](Request& request) {
    const auto body = request.json_forced();
    // Trimmed here because create requires a trimmed, non-empty name.
    const std::string name = utf8::trim(text_member(body, "name", ""));
    if (name.empty()) return request.send_error(400, "Client name required");
    // Scripts may still give communities: each becomes a profile.
    send_client(request, c.registry.create(name, text_list_member(body, "subnets"),
                                           text_list_member(body, "profiles"),
                                           text_list_member(body, "communities")));
  });
  web.put("/api/clients/([^/]+)", [c](Request& request) {
    const auto updated = c.registry.update(request.param(1), request.json_forced());
    if (!updated) return request.send_error(404, "Client not found");
    send_client(request, *updated);
  });
  web.del("/api/clients/([^/]+)", [c](Request& request) {
    // Answers ok even when no client has the id, since remove reports nothing.
    c.registry.remove(request.param(1));
    request.send_json({{"ok", true}});
  });
  web.post("/api/clients/([^/]+)/activate", [c](Request& request) {
    const auto client = c.registry.activate(request.param(1));
    if (!client) return request.send_error(404, "Client not found");
    // Logs the acting user by name.
    logger()->info("Client activated: {} by {}", client->value("name", ""),
                   request.user()->username);
    request.send_json(
        {{"ok", true}, {"client", nlohmann::json::parse(mask_client(*client).dump())}});
  });
  web.post("/api/clients/([^/]+)/discover", [c](Request& request) {
    const auto job_id = start_discovery(request, c);
    if (!job_id) return;
    // Blocks this request thread until the result is stored in the client, which can take as long
    // as the whole discovery.
    c.discoveries.wait(*job_id);
    const auto status = c.discoveries.status(*job_id);
    const auto& found = (*status)["found"];
    // "found" is the number of switches found, "switches" their {"ip", "profile"} list.
    request.send_json({{"found", found.size()}, {"switches", found}});
  });
  web.post("/api/clients/([^/]+)/discover/start", [c](Request& request) {
    const auto job_id = start_discovery(request, c);
    if (!job_id) return;
    // Read right after starting, so "total" is the number of probes the discovery will make.
    const auto status = c.discoveries.status(*job_id);
    // The caller then follows the job through the discovery status route below.
    request.send_json({{"job_id", *job_id}, {"total", (*status)["total"]}});
  });
  web.post("/api/clients/([^/]+)/remove_not_seen", [c](Request& request) {
    const auto removed = c.registry.remove_not_seen(request.param(1));
    if (!removed) return request.send_error(404, "Client not found");
    logger()->info("{} switches not seen removed from a site by {}", removed->size(),
                   request.user()->username);
    request.send_json({{"ok", true}, {"removed", *removed}});
  });
  // 404 for an id never started or no longer among the kept discoveries.
  web.get("/api/clients/discover/([0-9a-f]+)", [c](Request& request) {
    const auto status = c.discoveries.status(request.param(1));
    if (!status) return request.send_error(404, "Job not found");
    request.send_json(*status);
  });
}

}  // namespace quelmo
