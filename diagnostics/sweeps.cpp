/*
 * Starts ping sweeps and SNMP discoveries: each registers a job sized to the host list and queues
 * one pool task per host, and each task writes its entry into the job by index. A sweep may go on
 * to ask the resolver for a live host's name.
 */
#include "diagnostics/sweeps.h"

#include <nlohmann/json.hpp>

#include "diagnostics/ping_probe.h"
#include "diagnostics/snmp_probe.h"
#include "poller/snmp_client.h"

namespace quelmo::diagnostics {
namespace {

// The found entry of `ip`, or none when nothing answers.
std::optional<nlohmann::json> ask(const std::string& ip, const DiscoveryCredentials& credentials) {
  // With no profiles, the hand-built probe with the community is sent; otherwise each profile is
  // tried in order and the first that answers is named.
  if (credentials.profiles.empty()) {
    if (!snmp_probe_answers(ip, credentials.community)) return std::nullopt;
    return nlohmann::json{{"ip", ip}, {"status", "found"}, {"community", credentials.community}};
  }
  for (const auto& profile : credentials.profiles) {
    // Short, as a site discovery asks: two tries of one second (a v3 agent
    // is first asked for its engine ID).
    if (async_get(ip, profile.credentials, {"1.3.6.1.2.1.1.1.0"}, 161, 1.0, 1).ok())
      return nlohmann::json{{"ip", ip}, {"status", "found"}, {"profile", profile.name}};
  }
  return std::nullopt;
}

}  // namespace

std::shared_ptr<ProbeJob> start_ping_sweep(SweepServices& services, const std::string& network,
                                           const std::vector<std::string>& hosts,
                                           bool resolve_names) {
  auto job = services.jobs.create(network, hosts.size(), "results", services.name_wait);
  if (!job) return nullptr;
  ReverseResolver& resolver = services.resolver;
  for (std::size_t index = 0; index < hosts.size(); ++index) {
    // Each task holds its own pointer to the job, so the job outlives eviction from ProbeJobs; the
    // resolver is held by reference and must outlive the tasks.
    services.pool.post([job, index, ip = hosts[index], resolve_names, &resolver] {
      nlohmann::json entry = probe_to_json(ping_host(ip));
      const bool alive = entry.value("alive", false);
      // Only live hosts wait for a name; the others finish with no name pending.
      const bool named = resolve_names && alive;
      entry["hostname"] = "";
      entry["vendor"] = named ? "Unknown" : "";
      // The entry is stored before the lookup starts, so set_name finds it even when a cached name
      // answers at once on this thread.
      job->finish_probe(index, std::move(entry), named);
      if (named) {
        resolver.lookup(ip, [job, index](const std::string& name) { job->set_name(index, name); });
      }
    });
  }
  return job;
}

std::shared_ptr<ProbeJob> start_discovery(SweepServices& services, const std::string& network,
                                          const std::vector<std::string>& hosts,
                                          DiscoveryCredentials credentials,
                                          const std::set<std::string>& monitored) {
  // A discovery waits for no names, so it completes once its last probe is done.
  auto job = services.jobs.create(network, hosts.size(), "found", std::chrono::seconds(0));
  if (!job) return nullptr;
  // One shared read-only copy of the credentials serves every task.
  const auto shared = std::make_shared<const DiscoveryCredentials>(std::move(credentials));
  for (std::size_t index = 0; index < hosts.size(); ++index) {
    const std::string& ip = hosts[index];
    // A monitored host's entry is stored here on the calling thread, before any pool task runs.
    if (monitored.count(ip) != 0) {
      // Known already: reported without a packet, even when switched off.
      job->finish_probe(index, nlohmann::json{{"ip", ip}, {"status", "already_added"}});
      continue;
    }
    services.pool.post([job, index, ip, shared] { job->finish_probe(index, ask(ip, *shared)); });
  }
  return job;
}

}  // namespace quelmo::diagnostics
