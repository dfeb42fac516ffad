/*
 * Registers the HTTP routes for the node summary and for the enterprise link: reading and saving
 * its settings, testing the connection, and pushing a summary on demand. Each handler holds its
 * own copy of the CentralRouteContext, whose references must stay valid for as long as the routes
 * can be called. Settings are reloaded from EnterpriseSettings on every call, so a saved change
 * applies to the next test or push without a restart. The network work goes through post_json, and
 * every push outcome, success or failure, is written back into the settings.
 */
#include "central/central_routes.h"

#include <httplib.h>

#include "central/enterprise_link.h"
#include "common/log.h"
#include "common/secret_mask.h"
#include "core/audit_log.h"
#include "core/web_server.h"
#include "poller/switch_monitor.h"
#include "sites/client_registry.h"

namespace quelmo {
namespace {

auto logger() {
  static auto instance = log::get("central.routes");
  return instance;
}

// Serializes and reparses because send_json takes the plain json type; that type keeps members in
// sorted order, so the ordered layout is not kept in the answer.
nlohmann::json answer_of(const nlohmann::ordered_json& value) {
  return nlohmann::json::parse(value.dump());
}

// An absent member and a non-string member both read as "", so callers treat either one as not
// configured.
std::string text_or_empty(const nlohmann::ordered_json& settings, const char* name) {
  const auto it = settings.find(name);
  return it != settings.end() && it->is_string() ? it->get<std::string>() : "";
}

// Problems come back as {"ok": false, "error": ...} in a normal JSON answer, not as HTTP errors,
// and the ping uses the shorter test time-out.
nlohmann::json test_connection(const CentralRouteContext& c) {
  const auto settings = c.settings.load();
  const std::string url = enterprise_base_url(text_or_empty(settings, "enterprise_url"));
  const std::string key = text_or_empty(settings, "enterprise_api_key");
  if (url.empty() || key.empty())
    return {{"ok", false}, {"error", "Enterprise URL and API key are required"}};
  const nlohmann::json body = {{"api_key", key}, {"node_id", c.node.id}};
  const auto outcome = post_json(url + "/api/nodes/ping", body.dump(), c.test_timeout_seconds,
                                 c.dir.file(ENTERPRISE_CA_FILE));
  if (!outcome.answered) return {{"ok", false}, {"error", outcome.error}};
  if (outcome.status != 200)
    return {{"ok", false}, {"error", "Enterprise returned " + std::to_string(outcome.status)}};
  return {{"ok", true}, {"message", "Connected to Enterprise Dashboard"}};
}

// The payload is built inside the try, so an exception while building it is reported and recorded
// in the same way as a network failure.
nlohmann::json push(const CentralRouteContext& c) {
  const auto settings = c.settings.load();
  const std::string url = enterprise_base_url(text_or_empty(settings, "enterprise_url"));
  if (url.empty()) return {{"ok", false}, {"error", "Enterprise URL not configured"}};
  std::string failure;
  try {
    const nlohmann::ordered_json body = {
        {"api_key", text_or_empty(settings, "enterprise_api_key")},
        {"data", push_payload(c.monitor, c.registry, c.open_alerts(), c.dir, c.node, c.clock)}};
    const auto outcome = post_json(url + "/api/nodes/update", body.dump(), c.push_timeout_seconds,
                                   c.dir.file(ENTERPRISE_CA_FILE));
    // Any HTTP answer counts as a push and records its time: a 503 is stored as status "error_503"
    // with a fresh last_push.
    if (outcome.answered) {
      const std::string status =
          outcome.status == 200 ? "ok" : "error_" + std::to_string(outcome.status);
      const std::string now = iso_local_time_text(c.clock.now());
      c.settings.record_push(now, status);
      logger()->info("Enterprise push: {}", status);
      return {{"ok", outcome.status == 200}, {"status", status}, {"last_push", now}};
    }
    failure = outcome.error;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // This write has its own try, so a failing settings write cannot hide the push failure; nullopt
  // leaves the previous last_push time in place.
  try {
    c.settings.record_push(std::nullopt, "error: " + failure);
  } catch (const std::exception& e) {
    logger()->error("Could not record the push outcome: {}", e.what());
  }
  logger()->error("Enterprise push failed: {}", failure);
  return {{"ok", false}, {"error", failure}};
}

}  // namespace

void register_central_routes(WebServer& web, CentralRouteContext c) {
  web.get("/api/node/summary", [c](Request& request) {
    request.send_json(answer_of(node_summary(c.monitor, c.registry, c.open_alerts(), c.node,
                                             request.http().get_header_value("Host"), c.clock)));
  });
  web.get("/api/enterprise/config",
          [c](Request& request) { request.send_json(answer_of(c.settings.masked())); });
  web.post("/api/enterprise/config", [c](Request& request) {
    const auto body = request.json_forced();
    const auto before = c.settings.masked();
    c.settings.save_from_request(body);
    // The audit note names the members that changed, never their values, and compares masked views
    // so the key itself never enters the note.
    std::string changed = changed_member_names(before, c.settings.masked());
    // The mask hides a new key from that comparison.
    const std::string key = text_member(body, "enterprise_api_key", "");
    // A non-empty key that is not the mask is listed as changed even when it equals the stored
    // key, because the masked views cannot tell the two apart.
    if (!key.empty() && key != SECRET_MASK &&
        changed.find("enterprise_api_key") == std::string::npos)
      changed += (changed.empty() ? "" : ", ") + std::string("enterprise_api_key");
    request.set_audit_note(changed);
    request.send_json({{"ok", true}, {"message", "Enterprise settings saved"}});
  });
  web.post("/api/enterprise/test",
           [c](Request& request) { request.send_json(test_connection(c)); });
  web.post("/api/enterprise/push", [c](Request& request) { request.send_json(push(c)); });
}

}  // namespace quelmo
