#include "poller/switch_routes.h"

#include <httplib.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>

#include "common/host_address.h"
#include "common/log.h"
#include "common/utf8_text.h"
#include "core/shared_text_answer.h"
#include "core/web_server.h"
#include "poller/inventory.h"
#include "poller/record_cache.h"
#include "poller/snmp_profiles.h"
#include "poller/switch_monitor.h"
#include "poller/switch_snmp.h"

namespace quelmo {
namespace {

auto logger() {
  static auto instance = log::get("poller.routes");
  return instance;
}

// The switch list as one JSON text, made from the brief text of each record
// (kept until the monitor replaces the record) and itself kept while no
// record changed: the dashboard reads the whole list every few seconds.
// Safe from any thread.
class BriefListText {
 public:
  std::shared_ptr<const std::string> list_text(
      const std::vector<std::shared_ptr<const SwitchData>>& switches) {
    auto parts = texts_.values(
        switches, [](const SwitchData& sw) { return json_answer_text(switch_to_dict(sw)); });
    {
      std::lock_guard lock(mutex_);
      if (list_ && parts == parts_) return list_;
    }
    auto out = std::make_shared<std::string>("[");
    for (const auto& part : parts) {
      if (out->size() > 1) *out += ',';
      *out += *part;
    }
    *out += ']';
    std::lock_guard lock(mutex_);
    parts_ = std::move(parts);
    list_ = out;
    return out;
  }

 private:
  RecordCache<std::string> texts_;
  std::mutex mutex_;
  RecordCache<std::string>::Values parts_;   // the texts of list_, in order
  std::shared_ptr<const std::string> list_;  // the last whole list
};

// The optional "port" member (only 161 is polled; the member is checked so
// that a typing mistake answers 400).
int port_member(const nlohmann::json& body, int fallback) {
  std::optional<long long> port = fallback;
  if (body.contains("port")) port = whole_number(body["port"]);
  if (!port || *port < 1 || *port > 65535) throw HttpError(400, "Invalid port");
  return static_cast<int>(*port);
}

// The credentials a switch form asks for: "profile", "snmpv3" or
// "community" (v2c "public" when none and nothing `stored`). Answers 400
// with the reason for anything that cannot be used.
SwitchSnmp snmp_from_body(const SwitchRouteContext& c, const nlohmann::json& body,
                          const SwitchSnmp* stored) {
  if (const auto profile = body.find("profile"); profile != body.end() && !profile->is_null()) {
    if (!profile->is_string()) throw HttpError(400, "\"profile\" must be a text");
    const std::string name = utf8::trim(profile->get<std::string>());
    if (!name.empty()) {
      const auto credentials = c.profiles.find(name);
      if (!credentials) throw HttpError(400, "No SNMP profile named \"" + name + "\"");
      return {name, *credentials};
    }
  }
  // Masks stand for the switch's own stored secrets, not a profile's.
  const SnmpCredentials* own =
      stored != nullptr && stored->profile.empty() ? &stored->credentials : nullptr;
  const bool has_credentials = body.contains("snmpv3") || body.contains("community");
  if (!has_credentials && stored != nullptr) return *stored;
  try {
    return SwitchSnmp::own(credentials_from_json(body, own));
  } catch (const CredentialError& e) {
    throw HttpError(400, e.what());
  }
}

// Polls `ip` in the background; false when the background queue is full.
bool start_poll(const SwitchRouteContext& c, const std::string& ip) {
  SwitchMonitor& monitor = c.monitor;
  return c.tasks.spawn([&monitor, ip] { monitor.poll_now(ip); });
}

}  // namespace

nlohmann::json switch_summary(const std::vector<std::shared_ptr<const SwitchData>>& switches,
                              AlertTotals alerts, const Clock& clock) {
  int pending = 0, ok = 0, warning = 0, critical = 0;
  long long total_errors = 0, total_alarms = 0;
  for (const auto& sw : switches) {
    // Nothing is known of a switch not yet polled: it is not "ok" either.
    if (sw->poll_status == "unknown") {
      ++pending;
      continue;
    }
    const std::string status = sw->overall_status();
    ok += status == "ok";
    warning += status == "warning";
    critical += status == "critical";
    total_errors += sw->error_count();
    total_alarms += sw->active_alarm_count();
  }
  return {{"total", switches.size()},
          {"pending", pending},
          {"ok", ok},
          {"warning", warning},
          {"critical", critical},
          {"total_errors", total_errors},
          {"total_alarms", total_alarms},
          {"active_alerts", alerts.active},
          {"new_alerts", alerts.unacknowledged},
          {"last_update", local_time_text(clock.now())}};
}

void register_switch_routes(WebServer& web, SwitchRouteContext c) {
  auto brief_list = std::make_shared<BriefListText>();
  web.get("/api/switches", [c, brief_list](Request& request) {
    send_shared_text(request, {brief_list->list_text(c.monitor.get_all())}, "application/json");
  });

  web.get("/api/switch/([^/]+)", [c](Request& request) {
    auto sw = c.monitor.get_switch(request.param(1));
    if (!sw) return request.send_error(404, "Switch not found");
    request.send_json(switch_to_dict(*sw, /*full=*/true));
  });

  web.get("/api/switch/([^/]+)/history", [c](Request& request) {
    const std::string ip = request.param(1);
    if (!c.monitor.get_switch(ip)) return request.send_error(404, "Switch not found");
    std::optional<std::int64_t> interface;
    if (request.http().has_param("interface")) {
      interface = as_number(request.http().get_param_value("interface"), -1);
      if (*interface < 0) return request.send_error(400, "Invalid interface");
    }
    const auto history = c.monitor.history().to_json(ip, interface);
    if (!history) return request.send_error(404, "Interface not found");
    // A day of a switch's points is large: packed for clients that take gzip.
    send_shared_text(request, {std::make_shared<const std::string>(json_answer_text(*history))},
                     "application/json", TextPacking::gzip_fast);
  });

  web.post("/api/switch/([^/]+)/poll", [c](Request& request) {
    const std::string ip = request.param(1);
    if (!c.monitor.get_switch(ip)) return request.send_error(404, "Switch not found");
    // A poll already under way answers for this request too.
    if (!c.monitor.is_polling(ip) && !start_poll(c, ip))
      return request.send_error(503, "Too many polls waiting; try again shortly");
    request.send_json({{"status", "polling"}, {"ip", ip}});
  });

  web.post("/api/switches", [c](Request& request) {
    const auto body = request.json_strict();
    const std::string ip = utf8::trim(text_member(body, "ip", ""));
    const auto port = port_member(body, 161);
    if (ip.empty()) return request.send_error(400, "IP required");
    if (!is_host_address(ip)) return request.send_error(400, "Invalid IP address");
    const SwitchSnmp snmp = snmp_from_body(c, body, nullptr);
    c.monitor.add_switch(ip, snmp, port);
    save_config(c.monitor, c.dir);
    c.inventory_changes.switch_added(ip, snmp);
    // When the background queue is full, the next poll cycle polls it.
    start_poll(c, ip);
    request.send_json({{"status", "added"}, {"ip", ip}});
  });

  web.put("/api/switches/([^/]+)", [c](Request& request) {
    const std::string ip = request.param(1);
    const auto sw = c.monitor.get_switch(ip);
    if (!sw) return request.send_error(404, "Switch not found");
    const auto body = request.json_strict();
    port_member(body, 161);
    const SwitchSnmp snmp = snmp_from_body(c, body, &sw->snmp);
    if (!c.monitor.set_snmp(ip, snmp)) return request.send_error(404, "Switch not found");
    save_config(c.monitor, c.dir);
    c.inventory_changes.switch_changed(ip, snmp);
    logger()->info("SNMP settings of {} changed", ip);
    start_poll(c, ip);
    request.send_json({{"status", "updated"}, {"ip", ip}});
  });

  // The switch's SNMP settings for its edit form, secrets masked.
  web.get("/api/switches/([^/]+)/snmp", [c](Request& request) {
    const auto sw = c.monitor.get_switch(request.param(1));
    if (!sw) return request.send_error(404, "Switch not found");
    nlohmann::ordered_json answer = {{"ip", sw->ip},
                                     {"snmp_version", snmp_version_number(sw->snmp.credentials)}};
    answer.update(switch_snmp_to_json(sw->snmp, SecretForm::masked));
    request.send_json(answer);
  });

  web.del("/api/switches/([^/]+)", [c](Request& request) {
    const std::string ip = request.param(1);
    c.monitor.remove_switch(ip);
    save_config(c.monitor, c.dir);
    c.inventory_changes.switch_removed(ip);
    request.send_json({{"status", "removed"}, {"ip", ip}});
  });

  web.get("/api/summary", [c](Request& request) {
    request.send_json(switch_summary(c.monitor.get_all(), c.alert_totals(), c.clock));
  });

  web.get("/api/config/polling", [c](Request& request) {
    request.send_json({{"interval", static_cast<long long>(c.monitor.poll_interval())}});
  });

  web.post("/api/config/polling", [c](Request& request) {
    const auto body = request.json_forced();
    std::optional<long long> interval = 60;
    if (body.contains("interval")) interval = whole_number(body["interval"]);
    bool allowed = false;
    for (int value : ALLOWED_POLL_INTERVALS) allowed = allowed || (interval && *interval == value);
    if (!allowed) return request.send_json({{"ok", false}, {"error", "Invalid interval"}}, 400);
    c.monitor.set_poll_interval(static_cast<double>(*interval));
    logger()->info("Polling interval set to {}s", *interval);
    request.send_json({{"ok", true}, {"interval", *interval}});
  });
}

}  // namespace quelmo
