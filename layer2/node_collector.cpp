/*
 * Collects MAC sightings and ARP address pairs from the inventory's switches on a background
 * thread and records them in the NodeStore. run_loop waits on a condition variable, waking at
 * least each second to check the schedule or an on-demand request, and runs collect with the lock
 * released. collect snapshots the monitor's switches and reads them in parallel through
 * read_switch_nodes. It records each read that succeeded, prunes the store and keeps a run
 * summary. mutex_ guards the scheduling flags, while the atomic stopping_reads_ lets stop cut
 * short reads already in progress without taking the lock.
 */
#include "layer2/node_collector.h"

#include <cmath>
#include <map>
#include <unordered_map>

#include "common/log.h"
#include "layer2/mac_address.h"
#include "layer2/parallel_read.h"
#include "layer2/row_text.h"
#include "poller/snmp_client.h"
#include "poller/switch_monitor.h"

namespace quelmo::layer2 {
namespace {

// Created once on first use; later calls return the same logger.
auto logger() {
  static auto instance = log::get("layer2.nodes");
  return instance;
}

// Row limit handed to the ARP walk.
constexpr int ARP_MAX_ROWS = 16384;
constexpr const char* OID_SYS_UPTIME = "1.3.6.1.2.1.1.3.0";

// ipNetToMediaPhysAddress: the row index ends with the address, the value
// is the MAC.
std::vector<AddressPair> read_arp_table(const std::string& ip, const SnmpCredentials& credentials,
                                        double timeout) {
  // One bulk walk of the ARP table with the FDB timeout the caller passes.
  const SnmpWalkResult walk = async_bulk_walk(ip, credentials, OID_IP_NET_TO_MEDIA_PHYS_ADDRESS,
                                              161, timeout, 1, ARP_MAX_ROWS);
  std::vector<AddressPair> pairs;
  for (const auto& [oid, value] : walk.rows) {
    const auto parts = oid_parts(oid);
    // An index with fewer than four components cannot end in an IPv4 address, so the row is
    // skipped.
    if (parts.size() < 4) continue;
    std::string address;
    for (auto part = parts.end() - 4; part != parts.end(); ++part) {
      if (!address.empty()) address += '.';
      address += *part;
    }
    std::string mac = mac_from_octets(value);
    // Drops values that did not parse to the 17-character canonical form, as well as the all-zero
    // and broadcast MACs.
    if (mac.size() != MAC_TEXT_LENGTH || mac == "00:00:00:00:00:00" || mac == "FF:FF:FF:FF:FF:FF") {
      continue;
    }
    pairs.push_back({std::move(mac), std::move(address)});
  }
  return pairs;
}

// Interface indexes of the ports behind which another inventory switch
// answers CDP or LLDP.
std::set<std::string> ports_toward_switches(const SwitchData& sw,
                                            const std::set<std::string>& switch_names,
                                            const ReaderTimeouts& timeouts) {
  std::set<std::string> ports;
  // An exact name match first, then the name cut at the first "." or "(": "core1.lan" and
  // "core1(FOC1)" both become "core1". An empty name never matches.
  const auto known = [&](const std::string& name) {
    if (name.empty()) return false;
    if (switch_names.contains(name)) return true;
    // CDP device ids often carry the domain or a serial in brackets.
    const std::string short_name = name.substr(0, name.find_first_of(".("));
    return switch_names.contains(short_name);
  };
  for (const CdpNeighbour& neighbour : get_cdp_neighbours(sw.ip, sw.snmp.credentials, timeouts)) {
    // CDP ports count when either the neighbour's address or its device id is known; LLDP is
    // matched by name only.
    if (known(neighbour.neighbour_ip) || known(neighbour.neighbour_id))
      ports.insert(neighbour.local_ifindex);
  }
  for (const LldpNeighbour& neighbour : get_lldp_neighbours(sw.ip, sw.snmp.credentials, timeouts)) {
    if (known(neighbour.neighbour_name)) ports.insert(neighbour.local_ifindex);
  }
  return ports;
}

}  // namespace

SwitchNodeRead read_switch_nodes(const SwitchData& sw, const std::set<std::string>& switch_names,
                                 const Layer2Values& settings, const NodeCollectorOptions& options,
                                 TimePoint now, const std::atomic<bool>* stop) {
  SwitchNodeRead read;
  read.sighting.switch_ip = sw.ip;
  read.sighting.time = now;
  // The probe uses the short client timeout, so a silent switch returns before any table is
  // walked.
  const SnmpGetResult probe =
      async_get(sw.ip, sw.snmp.credentials, {OID_SYS_UPTIME}, 161, options.timeouts.client, 1);
  if (!probe.ok()) {
    read.error = probe.error.empty() ? "no answer" : probe.error;
    return read;
  }
  VlanCamOptions cam_options;
  cam_options.timeouts = options.timeouts;
  cam_options.vlans_at_once = options.vlans_at_once;
  // The budget and the cancel flag bound the per-VLAN reads, so a stop ends them early.
  cam_options.budget = options.switch_budget;
  cam_options.left_out = settings.left_out_for(sw.ip);
  cam_options.cancelled = stop;
  VlanCamTable table = get_vlan_cam_table(sw.ip, sw.snmp.credentials, cam_options);

  // A read stopped mid-way returns an error, so collect does not record a partial table.
  if (stop && *stop) {
    read.error = "collection stopped";
    return read;
  }
  const std::set<std::string> neighbour_ports =
      ports_toward_switches(sw, switch_names, options.timeouts);
  std::unordered_map<std::string, std::size_t> macs_per_port;
  // Counted over all VLANs before any entry is classified, so the threshold sees the port's whole
  // population; counts are keyed by port name.
  for (const auto& [mac, entry] : table.entries) ++macs_per_port[entry.if_descr];

  read.skipped = std::move(table.skipped);
  for (const auto& [mac, entry] : table.entries) {
    // Marked uplink if its ifIndex faces a known switch, or if the port has more MACs than the
    // threshold. With a threshold of 10, a port holding 11 entries qualifies. Entries without an
    // ifIndex rely on the count alone.
    const bool uplink =
        (!entry.if_index.empty() && neighbour_ports.contains(entry.if_index)) ||
        macs_per_port[entry.if_descr] > static_cast<std::size_t>(settings.uplink_mac_threshold);
    read.sighting.sightings.push_back({mac, entry.vlan, entry.if_descr, entry.if_alias, uplink});
  }
  // The ARP walk is not checked against stop and runs even if stop is set after the check above.
  read.sighting.addresses = read_arp_table(sw.ip, sw.snmp.credentials, options.timeouts.client_fdb);
  return read;
}

// Keeps references, so the store, monitor, settings and clock must outlive the collector.
NodeCollector::NodeCollector(NodeStore& store, const SwitchMonitor& monitor,
                             const Layer2Settings& settings, const Clock& clock,
                             NodeCollectorOptions options)
    : store_(store), monitor_(monitor), settings_(settings), clock_(clock), options_(options) {}

// Stops and joins, so the thread never runs on a destroyed object.
NodeCollector::~NodeCollector() { stop(); }

// Does nothing while a thread exists. Otherwise it clears both stop flags, so a stopped collector
// can start again, and schedules the first run.
void NodeCollector::start() {
  std::lock_guard lock(mutex_);
  if (thread_.joinable()) return;
  stopping_ = false;
  stopping_reads_ = false;
  next_run_ = clock_.now() + options_.first_run_delay;
  thread_ = std::thread([this] { run_loop(); });
}

// stopping_ is set under the lock, so run_loop cannot test it and then miss the wake-up.
// stopping_reads_ reaches reads running without the lock. A second stop finds nothing to join.
void NodeCollector::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stopping_reads_ = true;
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool NodeCollector::request_collection() {
  {
    std::lock_guard lock(mutex_);
    // Refused while a run is under way or already pending, so repeated clicks queue at most one
    // run.
    if (running_ || requested_) return false;
    requested_ = true;
  }
  wake_.notify_all();
  return true;
}

void NodeCollector::run_loop() {
  // The lock is held except while collect runs, so flags change only between checks.
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    // The clock may be a test's; wake at least every second to look at it.
    wake_.wait_for(lock, std::chrono::seconds(1));
    if (stopping_) break;
    // No run is due until next_run_ has been set.
    const bool due = next_run_ && clock_.now() >= *next_run_;
    if (!requested_ && !due) continue;
    lock.unlock();
    try {
      collect();
    } catch (const std::exception& e) {
      logger()->error("Node collection failed: {}", e.what());
    }
    lock.lock();
  }
}

nlohmann::json NodeCollector::collect() {
  {
    std::lock_guard lock(mutex_);
    running_ = true;
    requested_ = false;
  }
  // One settings snapshot for the whole run; `started` stamps every sighting and anchors the
  // retention cut.
  const Layer2Values settings = settings_.get();
  const TimePoint started = clock_.now();
  const auto steady_start = std::chrono::steady_clock::now();

  std::vector<SwitchData> switches;
  std::set<std::string> switch_names;
  for (const auto& sw : monitor_.get_all()) {
    // Names are taken from every switch, including skipped ones, so ports facing an unreachable
    // switch still count as uplinks.
    switch_names.insert(sw->ip);
    if (sw->hostname != "Unknown" && !sw->hostname.empty()) switch_names.insert(sw->hostname);
    // A switch without usable credentials or that the poller cannot reach
    // would only spend its budget waiting.
    if (sw->snmp.profile_missing || sw->poll_status == "timeout") continue;
    switches.push_back(*sw);
  }

  nlohmann::json skipped = nlohmann::json::array();
  nlohmann::json errors = nlohmann::json::array();
  std::size_t sightings = 0;
  std::size_t pairs = 0;
  const auto reads = read_all(switches, options_.switches_at_once, [&](const SwitchData& sw) {
    // Checked before each switch, so switches still queued after stop return at once.
    if (stopping_reads_) {
      SwitchNodeRead stopped;
      stopped.error = "collection stopped";
      return stopped;
    }
    return read_switch_nodes(sw, switch_names, settings, options_, started, &stopping_reads_);
  });
  for (std::size_t i = 0; i < switches.size(); ++i) {
    const SwitchNodeRead& read = reads[i];
    for (const SkippedVlan& vlan : read.skipped) {
      skipped.push_back({{"switch", switches[i].ip}, {"vlan", vlan.vlan}, {"reason", vlan.reason}});
    }
    // A switch that errored is not recorded, so the store keeps its earlier data.
    if (read.error) {
      errors.push_back({{"switch", switches[i].ip}, {"error", *read.error}});
      continue;
    }
    try {
      store_.record(read.sighting);
      // Totals grow only after the record succeeds.
      sightings += read.sighting.sightings.size();
      pairs += read.sighting.addresses.size();
    } catch (const std::exception& e) {
      errors.push_back({{"switch", switches[i].ip}, {"error", e.what()}});
      logger()->error("Node store: {} not stored: {}", switches[i].ip, e.what());
    }
  }
  // Retention in seconds before the start: 30 days gives 2,592,000 seconds.
  const std::int64_t oldest =
      store_seconds(started) - std::int64_t{settings.retention_days} * 24 * 3600;
  try {
    // The size limit in bytes: 100 MB gives 104,857,600.
    store_.prune(oldest, std::int64_t{settings.max_database_mb} * 1024 * 1024);
  } catch (const std::exception& e) {
    errors.push_back({{"switch", nullptr}, {"error", std::string("prune: ") + e.what()}});
  }
  // Measured on the steady clock, so a shifted or test clock does not distort it; rounded to one
  // decimal, so 12.34 becomes 12.3.
  const double duration =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - steady_start).count();
  nlohmann::json summary = {{"started", local_time_text(started)},
                            {"duration_s", std::round(duration * 10) / 10},
                            {"switches", switches.size()},
                            {"sightings", sightings},
                            {"ip_pairs", pairs},
                            {"skipped_vlans", std::move(skipped)},
                            {"errors", std::move(errors)}};
  try {
    // A failure here is only logged; the summary is still returned.
    store_.save_last_run(summary);
  } catch (const std::exception& e) {
    logger()->error("Node store: run summary not kept: {}", e.what());
  }
  logger()->info("Node collection: {} switches, {} sightings, {} address pairs in {:.1f} s",
                 switches.size(), sightings, pairs, duration);
  {
    std::lock_guard lock(mutex_);
    running_ = false;
    // Scheduled from the end of the run: with a 5-minute run and a 60-minute interval, the next
    // run starts 65 minutes after this one began.
    next_run_ = clock_.now() + std::chrono::minutes(settings.collect_interval_minutes);
  }
  return summary;
}

nlohmann::json NodeCollector::status() const {
  bool running = false;
  std::optional<TimePoint> next_run;
  {
    std::lock_guard lock(mutex_);
    // A pending request counts as running.
    running = running_ || requested_;
    next_run = next_run_;
  }
  nlohmann::json status = {
      {"running", running},
      {"interval_minutes", settings_.get().collect_interval_minutes},
      {"next_run", next_run ? nlohmann::json(local_time_text(*next_run)) : nlohmann::json()},
      {"sightings", store_.sighting_count()},
      {"database_bytes", store_.database_bytes()}};
  const auto last = store_.last_run();
  // null when no run has been kept.
  status["last_run"] = last ? *last : nlohmann::json();
  return status;
}

}  // namespace quelmo::layer2
