// The registry of sites ("clients"): the file "clients.json" (owner-only,
// it holds SNMP communities) with the sites in creation order and the id of
// the active one. Activating a site, or storing the discovery of the active
// site, makes its switches the monitor's whole inventory.
//
// Every read-change-write of the file runs under the registry's lock. Lock
// order: the registry, then the inventory file ("switches.json"), then the
// monitor; never the other way round. Safe to use from any thread.
#pragma once

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/data_dir.h"

namespace quelmo {

class SwitchMonitor;

inline constexpr const char* CLIENTS_FILE = "clients.json";

// A client object with every community replaced by the mask.
nlohmann::ordered_json mask_client(nlohmann::ordered_json client);

class ClientRegistry {
 public:
  ClientRegistry(const DataDir& dir, SwitchMonitor& monitor);

  // The whole registry: {"active_client", "clients"}. A missing file reads
  // as no clients; a damaged one is set aside (never overwritten) and reads
  // as no clients.
  nlohmann::ordered_json load() const;
  // The active client, if any.
  std::optional<nlohmann::ordered_json> active_client() const;
  std::optional<nlohmann::ordered_json> find(const std::string& id) const;

  // Creates a client (the first one becomes active; the monitor is not
  // touched). REQUIRES: `name` trimmed and not empty.
  nlohmann::ordered_json create(const std::string& name, const std::vector<std::string>& subnets,
                                const std::vector<std::string>& communities);
  // Changes the members `changes` holds ("name", "subnets", "communities",
  // "switch_details"), resolving masks against the stored values; none
  // when no client has `id`. Throws HttpError 400 for members of the wrong
  // shape. The monitor is not touched.
  std::optional<nlohmann::ordered_json> update(const std::string& id,
                                               const nlohmann::json& changes);
  // Deletes the client; the first remaining one becomes active if it was.
  void remove(const std::string& id);
  // Makes the client active and its switches the inventory; none when no
  // client has `id`.
  std::optional<nlohmann::ordered_json> activate(const std::string& id);
  // Stores a discovery's result ({"ip", "community"} objects) as the
  // client's switches; when it is the active client, its switches become
  // the inventory, otherwise the monitor and "switches.json" are left
  // alone. False when the client no longer exists (nothing is stored).
  bool store_discovery(const std::string& id, const nlohmann::ordered_json& switch_details);

 private:
  nlohmann::ordered_json load_locked() const;
  void save_locked(const nlohmann::ordered_json& registry);
  void apply_locked(const nlohmann::ordered_json& client);

  const DataDir& dir_;
  SwitchMonitor& monitor_;
  mutable std::mutex mutex_;  // every read-change-write of the file
};

}  // namespace quelmo
