// Ping sweeps and SNMP discoveries of a network: the hosts are listed, a
// job is registered, and every host's probe is queued on the shared probe
// pool; the caller gets the job at once and may wait for it. Safe to call
// from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "diagnostics/probe_jobs.h"
#include "diagnostics/probe_pool.h"
#include "diagnostics/reverse_dns.h"
#include "poller/snmp_credentials.h"

namespace quelmo::diagnostics {

// How many host addresses of a network a sweep or discovery probes at most.
inline constexpr std::size_t MAX_SWEEP_HOSTS = 254;

struct SweepServices {
  ProbeJobs& jobs;
  ProbePool& pool;
  ReverseResolver& resolver;
  // How long a sweep waits for host names after its last probe.
  std::chrono::steady_clock::duration name_wait = std::chrono::seconds(5);
};

// Entries {"ip", "alive", "rtt_ms", "hostname", "vendor"}: with
// `resolve_names`, a host that answers gets its reverse-lookup name and the
// vendor "Unknown"; otherwise both are "". None when too many jobs run.
// REQUIRES: `hosts` in ascending order.
std::shared_ptr<ProbeJob> start_ping_sweep(SweepServices& services, const std::string& network,
                                           const std::vector<std::string>& hosts,
                                           bool resolve_names);

// A named credential profile a discovery asks with.
struct DiscoveryProfile {
  std::string name;
  SnmpCredentials credentials;
};

// What a discovery asks each host with: the v2c `community` in the hand-made
// probe datagram, or, when `profiles` holds any, each profile in turn (v2c
// or v3, through the SNMP client) until one answers.
struct DiscoveryCredentials {
  std::string community = "public";
  std::vector<DiscoveryProfile> profiles{};
};

// Entries {"ip", "status": "found"} with "community" (the one asked with)
// or "profile" (the name of the first that answered) for hosts that answer,
// and {"ip", "status": "already_added"} for `monitored` hosts, which are not
// probed. None when too many jobs run.
std::shared_ptr<ProbeJob> start_discovery(SweepServices& services, const std::string& network,
                                          const std::vector<std::string>& hosts,
                                          DiscoveryCredentials credentials,
                                          const std::set<std::string>& monitored);

}  // namespace quelmo::diagnostics
