// Discovery of a site's switches: every host address of the site's IPv4
// subnets is asked for sysDescr.0 with each of its SNMP profiles (v2c or
// v3), on the one probe pool of the program; the first profile (in the
// site's order) that an address answers is stored with it, so the monitor
// takes that profile's credentials, and any later change of them. A discovery runs as a job the
// dashboard can follow; when it ends its result is stored in the site (and
// becomes the inventory when the site is active). Safe from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>
#include <vector>

#include "diagnostics/probe_jobs.h"
#include "diagnostics/probe_pool.h"
#include "poller/snmp_credentials.h"
#include "sites/client_registry.h"

namespace quelmo {

class SnmpProfiles;

// More probes than this in one discovery are refused.
inline constexpr std::size_t MAX_SITE_PROBES = 4096;

struct SiteProbe {
  std::string ip;
  std::string profile;  // its name
};

// The probes of a site with `subnets` and `profiles` (names), addresses in
// subnet order and ascending, each with every profile in order. Subnets
// that are not IPv4 networks ("10.1.20.7/24", or a bare address for one
// host) are skipped. None (and `count` set) when there would be more than
// `limit`.
std::optional<std::vector<SiteProbe>> site_probes(const std::vector<std::string>& subnets,
                                                  const std::vector<std::string>& profiles,
                                                  std::size_t limit, std::size_t& count);

// The found switches of a discovery, {"ip", "profile"}: the first answering
// probe of each address, in probe order. `answered[i]` tells whether probe i answered.
nlohmann::ordered_json first_answers(const std::vector<SiteProbe>& probes,
                                     const std::vector<bool>& answered);

// Whether the agent at `ip` answers a GET of sysDescr.0 with `credentials`
// within about 2 seconds (two tries of one second; a v3 agent's engine ID
// is learnt first).
bool site_probe_answers(const std::string& ip, const SnmpCredentials& credentials);

class SiteDiscoveries {
 public:
  // The site's profiles are read from `profiles` when a discovery starts.
  SiteDiscoveries(ClientRegistry& registry, const SnmpProfiles& profiles,
                  diagnostics::ProbePool& pool, diagnostics::ProbeJobs& jobs);

  struct Started {
    std::string job_id;
    std::size_t total = 0;
  };
  struct Refused {
    int status;
    std::string error;
  };
  // Starts the discovery of `client` (a stored client object). Profiles it
  // names that no longer exist are left out.
  std::variant<Started, Refused> start(const nlohmann::ordered_json& client);
  // {"job_id", "client_id", "running", "done", "total", "found"}; "running"
  // stays true until the result is stored.
  std::optional<nlohmann::json> status(const std::string& job_id) const;
  // Blocks until the discovery `job_id` has stored its result.
  void wait(const std::string& job_id) const;

 private:
  struct Discovery {
    std::string client_id;
    std::shared_ptr<diagnostics::ProbeJob> job;
    std::shared_ptr<const std::vector<SiteProbe>> probes;
    nlohmann::ordered_json found;  // set when stored
    bool stored = false;
  };
  static nlohmann::ordered_json answers_so_far(const Discovery& discovery);
  void store(const std::shared_ptr<Discovery>& discovery, const std::vector<SiteProbe>& probes);

  ClientRegistry& registry_;
  const SnmpProfiles& profiles_;
  diagnostics::ProbePool& pool_;
  diagnostics::ProbeJobs& jobs_;
  mutable std::mutex mutex_;  // guards discoveries_ and every Discovery's found/stored
  mutable std::condition_variable stored_;
  std::deque<std::shared_ptr<Discovery>> discoveries_;  // oldest first
};

}  // namespace quelmo
