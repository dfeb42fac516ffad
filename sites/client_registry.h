// The registry of sites ("clients"): the file "clients.json" (owner-only,
// its switch lists may hold SNMP credentials) with the sites in creation
// order and the id of the active one. A site names the SNMP credential
// profiles its discovery tries ("profiles", in order). Activating a site makes its switches the
// monitor's whole inventory. The active site's switch list follows the inventory: switches added or
// removed while it is active join or leave it, and a discovery only adds to it. A switch a
// discovery did not find stays (monitored, if the site is active), marked "not_seen" with the time
// of that discovery in "not_seen_at", until the user removes it.
//
// Every read-change-write of the file runs under the registry's lock. Lock
// order: the registry, then the SNMP profiles (a community given to a site
// becomes a profile), then the inventory file ("switches.json"), then the
// monitor; never the other way round. Safe to use from any thread.
#pragma once

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/time_text.h"
#include "core/data_dir.h"

namespace quelmo {

class SnmpProfiles;
class SwitchMonitor;
struct SwitchSnmp;

inline constexpr const char* CLIENTS_FILE = "clients.json";

// A client object as answers carry it: every secret of its switch list
// masked, and no "communities" (a file not yet converted).
nlohmann::ordered_json mask_client(nlohmann::ordered_json client);

// A site's switch list after a discovery at `when` found `found` ({"ip",
// "profile"} objects): every stored entry stays in its place, a found one
// with the profile that answered (in place of any credentials of its own)
// and without a mark, the others marked
// "not_seen" (true) with "not_seen_at" `when`; found addresses the list did
// not hold follow, in the order found.
nlohmann::ordered_json merge_discovery(const nlohmann::ordered_json& stored,
                                       const nlohmann::ordered_json& found,
                                       const std::string& when);

class ClientRegistry {
 public:
  // Named profiles in switch lists take their credentials from `profiles`.
  // Communities a site is given become v2c profiles in `profiles`.
  ClientRegistry(const DataDir& dir, SwitchMonitor& monitor, SnmpProfiles& profiles,
                 const Clock& clock = system_clock());

  // Turns the "communities" of every site that still has them into v2c
  // profiles (one per community, named after the site) listed in its
  // "profiles", and writes the file once. When a profile or the file
  // cannot be written the file keeps its communities, and the next start
  // tries again.
  void convert_communities();

  // The whole registry: {"active_client", "clients"}. A missing file reads
  // as no clients; a damaged one is set aside (never overwritten) and reads
  // as no clients.
  nlohmann::ordered_json load() const;
  // The active client, if any.
  std::optional<nlohmann::ordered_json> active_client() const;
  std::optional<nlohmann::ordered_json> find(const std::string& id) const;

  // Creates a client. The first one becomes active and takes the switches
  // the monitor holds as its list (the monitor is not touched). Its
  // profiles are `profiles`, then a v2c profile for each of `communities`
  // (made when none holds it). Throws HttpError 400 for a profile that does
  // not exist. REQUIRES: `name` trimmed and not empty.
  nlohmann::ordered_json create(const std::string& name, const std::vector<std::string>& subnets,
                                const std::vector<std::string>& profiles,
                                const std::vector<std::string>& communities);
  // Changes the members `changes` holds ("name", "subnets", "profiles",
  // "communities" as at create, "switch_details"), resolving masked
  // secrets of the switch list against the stored entry of the same
  // address; none when no client has `id`. Throws HttpError 400 for members
  // of the wrong shape, credentials that cannot be used and profiles that
  // do not exist. The monitor is not touched.
  std::optional<nlohmann::ordered_json> update(const std::string& id,
                                               const nlohmann::json& changes);
  // Deletes the client; the first remaining one becomes active if it was,
  // and takes the switches the monitor holds into its list.
  void remove(const std::string& id);
  // Makes the client active and its switches the inventory; none when no
  // client has `id`. The switches the monitor holds are first added to the
  // list of the site active until then, so that coming back to it brings
  // them back.
  std::optional<nlohmann::ordered_json> activate(const std::string& id);
  // Merges a discovery's result ({"ip", "profile"} objects) into the
  // client's switches (see merge_discovery). For the active client the
  // monitored switches join its list first, and the found switches the
  // monitor lacks are added to it and to "switches.json"; nothing is
  // removed from the monitor. Other clients leave the monitor and
  // "switches.json" alone. False when the client no longer exists (nothing
  // is stored).
  bool store_discovery(const std::string& id, const nlohmann::ordered_json& switch_details);
  // Drops the switches marked "not_seen" from the client's list, and from
  // the monitor and "switches.json" when it is the active client. Their
  // addresses; none when no client has `id`.
  std::optional<std::vector<std::string>> remove_not_seen(const std::string& id);

  // The monitor's inventory changed one switch at a time (InventoryListener):
  // a switch the monitor holds joins the active site's list; one it no
  // longer holds leaves it. Nothing without an active site.
  void switch_added(const std::string& ip, const SwitchSnmp& snmp);
  void switch_removed(const std::string& ip);
  void switch_changed(const std::string& ip, const SwitchSnmp& snmp);
  // Adds the switches the monitor holds to the active site's list (at
  // start-up, for an inventory kept from before the site existed).
  void adopt_inventory();

 private:
  nlohmann::ordered_json load_locked() const;
  void save_locked(const nlohmann::ordered_json& registry);
  void apply_locked(const nlohmann::ordered_json& client);
  // Appends the monitored switches `client` lacks; whether it changed.
  bool adopt_monitored_locked(nlohmann::ordered_json& client) const;
  // Adds the switches of `details` the monitor lacks to it; a monitored
  // switch whose credentials differ makes `details` the whole inventory.
  void add_to_monitor_locked(const nlohmann::ordered_json& details);
  nlohmann::ordered_json* active_in(nlohmann::ordered_json& registry) const;

  const DataDir& dir_;
  SwitchMonitor& monitor_;
  SnmpProfiles& profiles_;
  const Clock& clock_;
  mutable std::mutex mutex_;  // every read-change-write of the file
};

}  // namespace quelmo
