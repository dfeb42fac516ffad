/*
 * Registers the HTTP handlers of the network diagnostics: ping sweep, SNMP discovery, adding a
 * discovered switch, traceroute, ping plot sessions and the iperf3 test. Sweep and discovery each
 * have two forms. The blocking form waits for the job and answers with its results. The /start
 * form answers with the job id, which the client then polls through a GET route with a hex
 * capture. Both forms share one start helper that reads the body and sends the 400 or 429 itself,
 * returning null once it has answered. Every handler works on the one Diagnostics object, which
 * holds the resolver, the probe pool, the job table and the ping plots. User text that reaches a
 * command line must first pass is_host_address.
 */
#include "diagnostics/diagnostics_routes.h"

#include <nlohmann/json.hpp>
#include <set>

#include "common/host_address.h"
#include "common/ip_network.h"
#include "common/log.h"
#include "common/rounding.h"
#include "common/utf8_text.h"
#include "core/web_server.h"
#include "diagnostics/iperf.h"
#include "diagnostics/request_values.h"
#include "diagnostics/sweeps.h"
#include "diagnostics/traceroute.h"
#include "poller/inventory.h"
#include "poller/snmp_profiles.h"
#include "poller/switch_monitor.h"
#include "poller/switch_snmp.h"

namespace quelmo {
namespace {

using diagnostics::ProbeJob;

// Created once on first use; the function-local static makes every later call return the same
// logger.
auto logger() {
  static auto instance = log::get("diagnostics.routes");
  return instance;
}

// Sent with status 429 whenever start_ping_sweep or start_discovery returns no job.
constexpr const char* TOO_MANY_JOBS =
    "Too many sweeps and discoveries are running (at most 8); try again when one has finished";

// Gathers the job table, the probe pool, the resolver and the name wait from the one Diagnostics
// object, so every sweep and discovery shares them.
diagnostics::SweepServices sweep_services(diagnostics::Diagnostics& d) {
  return {d.jobs, d.pool, d.resolver, d.options.name_wait};
}

// The network as typed, kept for the job's status, and the host addresses to probe in it.
struct NetworkRequest {
  std::string network_text;  // "{network}/{prefix}" as typed
  std::vector<std::string> hosts;
};

// The hosts of the request's network; none when it cannot be read (a
// prefix that is not a whole number included).
std::optional<NetworkRequest> read_network(const std::string& network,
                                           const std::optional<long long>& prefix) {
  if (!prefix || *prefix < 0 || *prefix > 128) return std::nullopt;
  NetworkRequest request;
  request.network_text = network + "/" + std::to_string(*prefix);
  request.hosts = cidr_hosts(network, static_cast<int>(*prefix), diagnostics::MAX_SWEEP_HOSTS);
  // An empty host list is answered as an invalid network too.
  if (request.hosts.empty()) return std::nullopt;
  return request;
}

// On a null return the 400 or 429 answer has already been sent, so callers must only return.
std::shared_ptr<ProbeJob> start_sweep(Request& request, diagnostics::Diagnostics& d) {
  const auto body = request.json_forced();
  const auto network =
      read_network(text_member(body, "network", ""), diagnostics::whole_member(body, "prefix", 24));
  if (!network) {
    request.send_error(400, "Invalid network");
    return nullptr;
  }
  const auto resolve = body.find("resolve_vendor");
  // Only a JSON true turns on name lookup; a string "true" or the number 1 leaves it off.
  const bool resolve_names = resolve != body.end() && resolve->is_boolean() && resolve->get<bool>();
  auto services = sweep_services(d);
  auto job =
      diagnostics::start_ping_sweep(services, network->network_text, network->hosts, resolve_names);
  if (!job) request.send_error(429, TOO_MANY_JOBS);
  return job;
}

// The credentials of profile `name`; HttpError 400 when there is none.
SnmpCredentials profile_credentials(const SnmpProfiles& profiles, const std::string& name) {
  const auto credentials = profiles.find(name);
  if (!credentials) throw HttpError(400, "Unknown SNMP profile \"" + name + "\"");
  return *credentials;
}

// "profiles" (names, tried in that order) or "profile" when the body names
// any; else "community".
diagnostics::DiscoveryCredentials discovery_credentials(const nlohmann::json& body,
                                                        const SnmpProfiles& profiles) {
  // The community defaults to "public" and is kept even when profiles are named, so the discovery
  // receives both.
  diagnostics::DiscoveryCredentials credentials;
  credentials.community = text_member(body, "community", "public");
  std::vector<std::string> names;
  if (const auto list = body.find("profiles"); list != body.end() && !list->is_null()) {
    // A null "profiles" counts as absent. Any other non-list, or a list holding a non-string, is
    // refused with 400.
    if (!list->is_array()) throw HttpError(400, "\"profiles\" must be a list of names");
    for (const auto& name : *list) {
      if (!name.is_string()) throw HttpError(400, "\"profiles\" must be a list of names");
      names.push_back(name.get<std::string>());
    }
  }
  // The single "profile" goes after the list, so it is tried last.
  if (const std::string one = text_member(body, "profile", ""); !one.empty()) names.push_back(one);
  // Duplicates keep their first place and are looked up only once: the list ["a","b"] plus profile
  // "a" gives a, then b. An unknown name throws HttpError 400 out of the route.
  for (const auto& name : names) {
    const bool repeated = std::any_of(credentials.profiles.begin(), credentials.profiles.end(),
                                      [&](const auto& p) { return p.name == name; });
    if (!repeated) credentials.profiles.push_back({name, profile_credentials(profiles, name)});
  }
  return credentials;
}

// The body is read strictly, and credential errors throw before any network is read.
std::shared_ptr<ProbeJob> start_discovery(Request& request, const DiagnosticsRouteContext& c) {
  const auto body = request.json_strict();
  auto credentials = discovery_credentials(body, c.profiles);
  std::string network = text_member(body, "network", "");
  if (network.empty()) network = text_member(body, "subnet", "") + ".0";
  const auto hosts = read_network(network, diagnostics::whole_member(body, "prefix", 24));
  if (!hosts) {
    request.send_error(400, "Invalid network address");
    return nullptr;
  }
  // The monitored switch addresses are handed to the job as a set, so repeats collapse.
  std::set<std::string> monitored;
  for (const auto& sw : c.monitor.get_all()) monitored.insert(sw->ip);
  auto services = sweep_services(c.diagnostics);
  auto job = diagnostics::start_discovery(services, hosts->network_text, hosts->hosts,
                                          std::move(credentials), monitored);
  if (!job) request.send_error(429, TOO_MANY_JOBS);
  return job;
}

// The network and total come from the job's first status, so the client can show them before its
// first poll.
void send_job_started(Request& request, const ProbeJob& job) {
  const auto status = job.status();
  request.send_json(
      {{"job_id", job.id()}, {"network", status["network"]}, {"total", status["total"]}});
}

// The id is the route's hex capture; when no job is found for it with `kind`, the answer is 404.
void send_job_status(Request& request, const diagnostics::ProbeJobs& jobs, const char* kind) {
  const auto job = jobs.find(request.param(1), kind);
  if (!job) return request.send_error(404, "Job not found");
  request.send_json(job->status());
}

// The switch is added to the monitor, the config is saved, the inventory listener is told and a
// first poll is queued, in that order. The answer does not wait for the poll.
void discover_add(Request& request, const DiagnosticsRouteContext& c) {
  const auto body = request.json_strict();
  const std::string ip = utf8::trim(text_member(body, "ip", ""));
  if (ip.empty()) return request.send_error(400, "IP required");
  if (!is_host_address(ip)) return request.send_error(400, "Invalid IP address");
  // Found with a profile: the switch names it, and follows its changes.
  const std::string profile = text_member(body, "profile", "");
  // Without a profile the switch keeps its own v2c community, trimmed and "public" by default.
  // With a profile, an unknown name stops the request with 400 before anything is added.
  const SwitchSnmp snmp = profile.empty()
                              ? SwitchSnmp::own(SnmpCredentials::v2c(
                                    utf8::trim(text_member(body, "community", "public"))))
                              : SwitchSnmp{profile, profile_credentials(c.profiles, profile)};
  c.monitor.add_switch(ip, snmp);
  save_config(c.monitor, c.dir);
  c.inventory_changes.switch_added(ip, snmp);
  // The task takes the monitor by reference and the ip by copy, because it may run after this
  // handler and its context have returned.
  SwitchMonitor& monitor = c.monitor;
  // When the background queue is full, the next poll cycle polls it.
  c.tasks.spawn([&monitor, ip] { monitor.poll_now(ip); });
  request.send_json({{"status", "added"}, {"ip", ip}});
}

// The destination of a trace or ping plot, or an answer already sent.
std::optional<std::string> read_destination(Request& request) {
  const std::string destination = utf8::trim(text_member(request.json_forced(), "destination", ""));
  if (destination.empty()) {
    request.send_error(400, "No destination");
    return std::nullopt;
  }
  // It reaches the trace command as its last argument: an address or a
  // host name only, never an option.
  if (!is_host_address(destination)) {
    request.send_error(400, "Invalid destination");
    return std::nullopt;
  }
  return destination;
}

void traceroute(Request& request, const DiagnosticsRouteContext& c) {
  const auto destination = read_destination(request);
  if (!destination) return;
  const auto timeout = c.diagnostics.options.traceroute_timeout_seconds;
  // The trace runs on the request's thread with a one-second wait per probe. A time-out is
  // answered 504, and a command that never started is answered 500 with its error.
  const diagnostics::TraceRun run = diagnostics::run_trace(*destination, 1, timeout);
  if (run.timed_out) {
    return request.send_error(
        504, "Traceroute timed out after " + diagnostics::seconds_text(timeout) + "s");
  }
  if (!run.started) {
    logger()->error("Traceroute could not start: {}", run.error);
    return request.send_error(500, run.error);
  }
  const auto parsed = diagnostics::parse_traceroute_hops(run.output);
  // Star hops have no address and stay out of the lookup, so the lookup sees only real hops, in
  // trace order.
  std::vector<std::string> addresses;
  for (const auto& hop : parsed) {
    if (hop.ip != "*") addresses.push_back(hop.ip);
  }
  // All names share one deadline, name_wait from now, rather than one wait per hop.
  const auto names = c.diagnostics.resolver.lookup_all(
      addresses, std::chrono::steady_clock::now() + c.diagnostics.options.name_wait);
  nlohmann::json hops = nlohmann::json::array();
  std::size_t named = 0;
  for (const auto& hop : parsed) {
    if (hop.ip == "*") {
      hops.push_back(
          {{"hop", hop.hop}, {"ip", "*"}, {"hostname", ""}, {"rtt_ms", nlohmann::json::array()}});
      continue;
    }
    nlohmann::json avg = nullptr;
    if (!hop.rtt_ms.empty()) {
      double sum = 0;
      for (double rtt : hop.rtt_ms) sum += rtt;
      // The mean of the hop's replies, rounded half to even to two places: 1.0, 2.0 and 4.0 give
      // 2.33. A hop with no replies keeps a null average.
      avg = round_half_even(sum / hop.rtt_ms.size(), 2);
    }
    hops.push_back({{"hop", hop.hop},
                    {"ip", hop.ip},
                    {"hostname", names[named++]},
                    {"rtt_ms", hop.rtt_ms},
                    {"avg_rtt", avg},
                    {"switch_info", c.diagnostics.switch_info(hop.ip)}});
  }
  nlohmann::json answer = {
      {"destination", *destination}, {"hops", std::move(hops)}, {"output", run.output}};
  // The command's own complaint (an unknown name, no route) is shown with
  // whatever hops it printed.
  if (!run.error.empty()) answer["error"] = run.error;
  request.send_json(answer);
}

void pingplot_start(Request& request, const DiagnosticsRouteContext& c) {
  const auto body = request.json_forced();
  const std::string destination = utf8::trim(text_member(body, "destination", ""));
  if (destination.empty()) return request.send_error(400, "No destination");
  if (!is_host_address(destination)) return request.send_error(400, "Invalid destination");
  // The count defaults to 100, and a non-whole value is 400. The clamp keeps the later cast to int
  // in range: 1000 becomes 500 and -5 becomes 0.
  const auto count = diagnostics::whole_member(body, "count", 100);
  if (!count) return request.send_error(400, "Count must be a whole number");
  const long long capped = std::clamp<long long>(*count, 0, diagnostics::PingPlots::MAX_COUNT);
  const auto id = c.diagnostics.ping_plots.start(destination, static_cast<int>(capped),
                                                 local_time_text(c.clock.now(), "%H:%M:%S"));
  // No id also comes back when the table is shutting down.
  if (!id) {
    return request.send_error(429, "Too many ping plots are running (at most 10); stop one first");
  }
  request.send_json({{"session_id", *id}});
}

void iperf_run(Request& request, const DiagnosticsRouteContext& c) {
  const auto test = diagnostics::read_iperf_request(request.json_forced());
  // A message in place of a test is answered 400; otherwise the request blocks for the whole test.
  if (const auto* error = std::get_if<std::string>(&test)) return request.send_error(400, *error);
  const auto outcome = diagnostics::run_iperf(std::get<diagnostics::IperfTest>(test),
                                              c.diagnostics.options.iperf_grace_seconds);
  // run_iperf picks the status, and a failed test is still answered 200 with success false.
  request.send_json(outcome.body, outcome.status);
}

}  // namespace

// The [&d] lambdas refer to the Diagnostics object itself, which must outlive the server's routes.
// The [c] lambdas copy the context, whose members are references as well.
void register_diagnostics_routes(WebServer& web, DiagnosticsRouteContext c) {
  auto& d = c.diagnostics;
  web.post("/api/ping_sweep", [&d](Request& request) {
    const auto job = start_sweep(request, d);
    if (!job) return;
    // The blocking form waits for the whole job, then answers with the results, total and alive
    // count.
    job->wait();
    const auto status = job->status();
    request.send_json(
        {{"results", status["results"]}, {"total", status["total"]}, {"alive", status["alive"]}});
  });
  web.post("/api/ping_sweep/start", [&d](Request& request) {
    if (const auto job = start_sweep(request, d)) send_job_started(request, *job);
  });
  web.get("/api/ping_sweep/([0-9a-f]+)",
          [&d](Request& request) { send_job_status(request, d.jobs, "results"); });

  web.post("/api/discover", [c](Request& request) {
    const auto job = start_discovery(request, c);
    if (!job) return;
    job->wait();
    const auto status = job->status();
    request.send_json({{"found", status["found"]}, {"network", status["network"]}});
  });
  web.post("/api/discover/start", [c](Request& request) {
    if (const auto job = start_discovery(request, c)) send_job_started(request, *job);
  });
  web.get("/api/discover/([0-9a-f]+)",
          [&d](Request& request) { send_job_status(request, d.jobs, "found"); });
  web.post("/api/discover/add", [c](Request& request) { discover_add(request, c); });

  web.post("/api/traceroute", [c](Request& request) { traceroute(request, c); });

  web.post("/api/pingplot/start", [c](Request& request) { pingplot_start(request, c); });
  web.get("/api/pingplot/history",
          [&d](Request& request) { request.send_json(d.ping_plots.history()); });
  web.get("/api/pingplot/([^/]+)", [&d](Request& request) {
    const auto status = d.ping_plots.status(request.param(1));
    if (!status) return request.send_error(404, "Session not found");
    request.send_json(*status);
  });
  web.post("/api/pingplot/([^/]+)/stop", [&d](Request& request) {
    // The answer is ok even for an unknown id.
    d.ping_plots.stop(request.param(1));
    request.send_json({{"ok", true}});
  });

  web.get("/api/iperf_info",
          [](Request& request) { request.send_json(diagnostics::iperf_info()); });
  web.post("/api/iperf_run", [c](Request& request) { iperf_run(request, c); });
}

}  // namespace quelmo
