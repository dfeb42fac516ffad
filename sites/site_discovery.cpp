/*
 * Finds a site's switches by probing each host address of its IPv4 subnets with each of its SNMP
 * profiles. site_probes lists the (address, profile) pairs and refuses a discovery that would make
 * too many. start snapshots the profile credentials, opens a job and posts one pool task per
 * probe; each answering probe records an entry carrying its index. When the job's probes are done,
 * store rebuilds the found switches from those entries through first_answers, hands them to the
 * registry and wakes wait. status and wait find discoveries by job id in a bounded list guarded by
 * mutex_.
 */
#include "sites/site_discovery.h"

#include <arpa/inet.h>

#include <condition_variable>
#include <map>

#include "common/ip_network.h"
#include "common/log.h"
#include "poller/snmp_client.h"
#include "poller/snmp_profiles.h"

namespace quelmo {
namespace {

auto logger() {
  static auto instance = log::get("sites.discovery");
  return instance;
}

constexpr std::size_t KEPT_DISCOVERIES = 20;

// "a.b.c.d/nn" or "a.b.c.d" as an IPv4 network; none for anything else.
std::optional<std::pair<std::string, int>> ipv4_network(const std::string& subnet) {
  const auto slash = subnet.find('/');
  const std::string address = subnet.substr(0, slash);
  in_addr parsed{};
  if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) return std::nullopt;
  if (slash == std::string::npos) return std::make_pair(address, 32);
  const std::string prefix = subnet.substr(slash + 1);
  if (prefix.empty() || prefix.size() > 2 ||
      prefix.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const int length = std::stoi(prefix);
  if (length > 32) return std::nullopt;
  return std::make_pair(address, length);
}

}  // namespace

std::optional<std::vector<SiteProbe>> site_probes(const std::vector<std::string>& subnets,
                                                  const std::vector<std::string>& profiles,
                                                  std::size_t limit, std::size_t& count) {
  std::vector<SiteProbe> probes;
  count = 0;
  // Without profiles there are no probes; this also avoids dividing by zero below.
  if (profiles.empty()) return probes;
  // Listing stops just past the limit, so a /8 costs no more than a /20.
  const std::size_t hosts_allowed = limit / profiles.size() + 1;
  for (const std::string& subnet : subnets) {
    const auto network = ipv4_network(subnet);
    if (!network) continue;
    for (const std::string& ip : cidr_hosts(network->first, network->second, hosts_allowed)) {
      for (const std::string& profile : profiles) {
        ++count;
        // count keeps growing past the limit so the check below sees the overflow, but the vector
        // never holds more than `limit` probes.
        if (count <= limit) probes.push_back({ip, profile});
      }
    }
    if (count > limit) {
      // Count the rest of this and the later subnets only roughly: enough
      // to say the request is too large.
      return std::nullopt;
    }
  }
  return probes;
}

nlohmann::ordered_json first_answers(const std::vector<SiteProbe>& probes,
                                     const std::vector<bool>& answered) {
  nlohmann::ordered_json found = nlohmann::ordered_json::array();
  std::vector<std::string> seen;
  for (std::size_t i = 0; i < probes.size(); ++i) {
    // Probes are ordered address first, then profiles in site order, so the first answered probe
    // of an address is its earliest answering profile. With (a, p1) unanswered and (a, p2)
    // answered, this gives {"ip": a, "profile": p2}.
    if (!answered[i]) continue;
    if (std::find(seen.begin(), seen.end(), probes[i].ip) != seen.end()) continue;
    seen.push_back(probes[i].ip);
    found.push_back({{"ip", probes[i].ip}, {"profile", probes[i].profile}});
  }
  return found;
}

bool site_probe_answers(const std::string& ip, const SnmpCredentials& credentials) {
  // The secrets stay inside the process: a command line is readable by
  // every user of the host.
  return async_get(ip, credentials, {"1.3.6.1.2.1.1.1.0"}, 161, 1.0, 1).ok();
}

SiteDiscoveries::SiteDiscoveries(ClientRegistry& registry, const SnmpProfiles& profiles,
                                 diagnostics::ProbePool& pool, diagnostics::ProbeJobs& jobs)
    : registry_(registry), profiles_(profiles), pool_(pool), jobs_(jobs) {}

std::variant<SiteDiscoveries::Started, SiteDiscoveries::Refused> SiteDiscoveries::start(
    const nlohmann::ordered_json& client) {
  std::vector<std::string> subnets, names;
  for (const auto& subnet : client.value("subnets", nlohmann::ordered_json::array())) {
    if (subnet.is_string()) subnets.push_back(subnet.get<std::string>());
  }
  // The credentials as they are now: a profile changed during the
  // discovery does not mix two versions in it.
  auto credentials = std::make_shared<std::map<std::string, SnmpCredentials>>();
  for (const auto& name : client.value("profiles", nlohmann::ordered_json::array())) {
    if (!name.is_string()) continue;
    const auto found = profiles_.find(name.get<std::string>());
    // A profile that no longer exists, or a name already listed, is skipped, so each name is
    // probed once.
    if (!found || credentials->count(name.get<std::string>()) != 0) continue;
    credentials->emplace(name.get<std::string>(), *found);
    names.push_back(name.get<std::string>());
  }
  std::size_t count = 0;
  auto probes = site_probes(subnets, names, MAX_SITE_PROBES, count);
  if (!probes) {
    return Refused{400,
                   "This discovery would make more than " + std::to_string(MAX_SITE_PROBES) +
                       " probes (addresses times profiles); use smaller subnets or fewer profiles"};
  }
  auto job =
      jobs_.create(client.value("name", ""), probes->size(), "found", std::chrono::seconds(0));
  if (!job) {
    return Refused{
        429,
        "Too many sweeps and discoveries are running (at most 8); try again when one has finished"};
  }
  auto discovery = std::make_shared<Discovery>();
  discovery->client_id = client.value("id", "");
  discovery->job = job;
  auto shared_probes = std::make_shared<const std::vector<SiteProbe>>(std::move(*probes));
  discovery->probes = shared_probes;
  {
    std::lock_guard lock(mutex_);
    // Added before any probe is posted, so status and wait can find the job as soon as its id is
    // returned.
    discoveries_.push_back(discovery);
    // Pruning only drops stored discoveries from the front; a still-running one at the front keeps
    // the list growing past 20 until it is stored.
    while (discoveries_.size() > KEPT_DISCOVERIES && discoveries_.front()->stored)
      discoveries_.pop_front();
  }
  // The callback holds `this`, so this object must outlive every job it starts.
  job->on_probes_done([this, discovery, shared_probes] { store(discovery, *shared_probes); });
  for (std::size_t index = 0; index < shared_probes->size(); ++index) {
    // Each task holds its own references to the probes and the credential snapshot, so both live
    // until the last probe finishes.
    pool_.post([job, index, shared_probes, credentials] {
      const SiteProbe& probe = (*shared_probes)[index];
      if (site_probe_answers(probe.ip, credentials->at(probe.profile))) {
        // The entry's "probe" index is what answers_so_far reads back to mark this probe answered.
        job->finish_probe(index, nlohmann::json{{"probe", index}});
      } else {
        job->finish_probe(index, std::nullopt);
      }
    });
  }
  return Started{job->id(), shared_probes->size()};
}

nlohmann::ordered_json SiteDiscoveries::answers_so_far(const Discovery& discovery) {
  const auto& probes = *discovery.probes;
  std::vector<bool> answered(probes.size(), false);
  for (const auto& entry : discovery.job->entries())
    answered.at(entry["probe"].get<std::size_t>()) = true;
  return first_answers(probes, answered);
}

void SiteDiscoveries::store(const std::shared_ptr<Discovery>& discovery,
                            const std::vector<SiteProbe>&) {
  const nlohmann::ordered_json found = answers_so_far(*discovery);
  // A failed store is only logged; the discovery is still marked stored below, so waiters are
  // never left blocked.
  try {
    if (!registry_.store_discovery(discovery->client_id, found)) {
      logger()->warn("Discovery of a deleted site dropped ({} switches found)", found.size());
    }
  } catch (const std::exception& e) {
    logger()->error("Could not store the discovery of a site: {}", e.what());
  }
  {
    std::lock_guard lock(mutex_);
    discovery->found = found;
    discovery->stored = true;
  }
  // Notified after the lock is released, so woken waiters can take it at once.
  stored_.notify_all();
}

std::optional<nlohmann::json> SiteDiscoveries::status(const std::string& job_id) const {
  std::lock_guard lock(mutex_);
  for (const auto& discovery : discoveries_) {
    if (discovery->job->id() != job_id) continue;
    const auto progress = discovery->job->status();
    // While it runs, the switches found so far.
    const auto so_far = discovery->stored ? discovery->found : answers_so_far(*discovery);
    // Names only: a profile's secrets never leave the server.
    auto found = nlohmann::json::parse(so_far.dump());
    return nlohmann::json{{"job_id", job_id},
                          {"client_id", discovery->client_id},
                          {"running", !discovery->stored},
                          {"done", progress["done"]},
                          {"total", progress["total"]},
                          {"found", std::move(found)}};
  }
  return std::nullopt;
}

void SiteDiscoveries::wait(const std::string& job_id) const {
  std::unique_lock lock(mutex_);
  std::shared_ptr<Discovery> discovery;
  // The latest discovery with this id wins.
  for (const auto& d : discoveries_) {
    if (d->job->id() == job_id) discovery = d;
  }
  // An unknown or already pruned id returns at once instead of blocking.
  if (!discovery) return;
  // The predicate guards against spurious wakeups and returns at once if the result was already
  // stored.
  stored_.wait(lock, [&] { return discovery->stored; });
}

}  // namespace quelmo
