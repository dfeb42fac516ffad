#include "sites/client_registry.h"

#include "common/json_file.h"
#include "common/log.h"
#include "common/random.h"
#include "common/secret_mask.h"
#include "core/web_server.h"
#include "poller/inventory.h"
#include "poller/snmp_profiles.h"
#include "poller/switch_data.h"
#include "poller/switch_monitor.h"
#include "poller/switch_snmp.h"

namespace quelmo {
namespace {

auto logger() {
  static auto instance = log::get("sites.registry");
  return instance;
}

// A site's stored entry for a switch: its address and credentials.
nlohmann::ordered_json detail_entry(const std::string& ip, const SwitchSnmp& snmp) {
  nlohmann::ordered_json entry = {{"ip", ip}};
  entry.update(switch_snmp_to_json(snmp, SecretForm::stored));
  return entry;
}

nlohmann::ordered_json empty_registry() {
  return {{"active_client", nullptr}, {"clients", nlohmann::ordered_json::array()}};
}

nlohmann::ordered_json* find_in(nlohmann::ordered_json& registry, const std::string& id) {
  for (auto& client : registry["clients"]) {
    if (client.value("id", "") == id) return &client;
  }
  return nullptr;
}

std::vector<std::string> text_list(const nlohmann::json& value, const char* member) {
  if (!value.is_array())
    throw HttpError(400, std::string("\"") + member + "\" must be a list of texts");
  std::vector<std::string> texts;
  for (const auto& item : value) {
    if (!item.is_string())
      throw HttpError(400, std::string("\"") + member + "\" must be a list of texts");
    texts.push_back(item.get<std::string>());
  }
  return texts;
}

// `sent` with each mask replaced by the stored community at its position;
// a mask with nothing stored behind it is dropped.
nlohmann::ordered_json resolve_communities(const std::vector<std::string>& sent,
                                           const nlohmann::ordered_json& stored) {
  nlohmann::ordered_json resolved = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < sent.size(); ++i) {
    if (sent[i] != SECRET_MASK) {
      resolved.push_back(sent[i]);
    } else if (stored.is_array() && i < stored.size() && stored[i].is_string()) {
      resolved.push_back(stored[i]);
    }
  }
  return resolved;
}

// `sent` switch details with masked communities taken from the stored entry
// of the same address (or left out when there is none).
nlohmann::ordered_json resolve_details(const nlohmann::json& sent,
                                       const nlohmann::ordered_json& stored) {
  if (!sent.is_array()) throw HttpError(400, "\"switch_details\" must be a list of objects");
  nlohmann::ordered_json resolved = nlohmann::ordered_json::array();
  for (const auto& entry : sent) {
    if (!entry.is_object() || !entry.contains("ip") || !entry["ip"].is_string()) {
      throw HttpError(400, "Every switch needs an \"ip\"");
    }
    nlohmann::ordered_json detail = {{"ip", entry["ip"]}};
    if (const auto community = entry.find("community"); community != entry.end()) {
      if (!community->is_string()) throw HttpError(400, "A community must be text");
      if (*community != SECRET_MASK) {
        detail["community"] = *community;
      } else if (stored.is_array()) {
        for (const auto& old : stored) {
          if (old.value("ip", "") == entry["ip"] && old.contains("community")) {
            detail["community"] = old["community"];
            break;
          }
        }
      }
    }
    resolved.push_back(std::move(detail));
  }
  return resolved;
}

nlohmann::ordered_json addresses_of(const nlohmann::ordered_json& details) {
  nlohmann::ordered_json ips = nlohmann::ordered_json::array();
  for (const auto& detail : details) ips.push_back(detail["ip"]);
  return ips;
}

nlohmann::ordered_json details_of(const nlohmann::ordered_json& client) {
  auto details = client.value("switch_details", nlohmann::ordered_json::array());
  return details.is_array() ? details : nlohmann::ordered_json::array();
}

void set_details(nlohmann::ordered_json& client, nlohmann::ordered_json details) {
  client["switches"] = addresses_of(details);
  client["switch_details"] = std::move(details);
}

const nlohmann::ordered_json* entry_of(const nlohmann::ordered_json& details,
                                       const std::string& ip) {
  for (const auto& entry : details) {
    if (entry.is_object() && entry.value("ip", "") == ip) return &entry;
  }
  return nullptr;
}

}  // namespace

nlohmann::ordered_json mask_client(nlohmann::ordered_json client) {
  if (auto it = client.find("communities"); it != client.end() && it->is_array()) {
    for (auto& community : *it) community = SECRET_MASK;
  }
  if (auto it = client.find("switch_details"); it != client.end() && it->is_array()) {
    for (auto& detail : *it) {
      if (detail.is_object() && detail.contains("community")) detail["community"] = SECRET_MASK;
    }
  }
  return client;
}

nlohmann::ordered_json merge_discovery(const nlohmann::ordered_json& stored,
                                       const nlohmann::ordered_json& found,
                                       const std::string& when) {
  nlohmann::ordered_json merged = nlohmann::ordered_json::array();
  for (const auto& entry : stored) {
    if (!entry.is_object()) continue;
    nlohmann::ordered_json kept = entry;
    if (const auto* answer = entry_of(found, entry.value("ip", ""))) {
      kept["community"] = (*answer)["community"];
      kept.erase("not_seen");
      kept.erase("not_seen_at");
    } else {
      kept["not_seen"] = true;
      kept["not_seen_at"] = when;
    }
    merged.push_back(std::move(kept));
  }
  for (const auto& answer : found) {
    if (entry_of(stored, answer.value("ip", "")) == nullptr) merged.push_back(answer);
  }
  return merged;
}

ClientRegistry::ClientRegistry(const DataDir& dir, SwitchMonitor& monitor,
                               const SnmpProfiles& profiles, const Clock& clock)
    : dir_(dir), monitor_(monitor), profiles_(profiles), clock_(clock) {}

nlohmann::ordered_json ClientRegistry::load_locked() const {
  nlohmann::ordered_json registry = empty_registry();
  const auto outcome =
      load_json_data_file(dir_.file(CLIENTS_FILE), [&](const nlohmann::ordered_json& value) {
        if (!value.is_object() || !value.contains("clients") || !value["clients"].is_array()) {
          throw std::runtime_error("not a registry of clients");
        }
        for (const auto& client : value["clients"]) {
          if (!client.is_object()) throw std::runtime_error("a client that is not an object");
        }
        registry = value;
        if (!registry.contains("active_client")) registry["active_client"] = nullptr;
      });
  if (outcome.status == DataFileLoad::damaged)
    logger()->error("Could not load clients: {}", outcome.problem);
  return registry;
}

void ClientRegistry::save_locked(const nlohmann::ordered_json& registry) {
  write_json_file(dir_.file(CLIENTS_FILE), registry, FileMode::owner_only);
}

void ClientRegistry::apply_locked(const nlohmann::ordered_json& client) {
  nlohmann::ordered_json details = client.value("switch_details", nlohmann::ordered_json::array());
  replace_inventory(monitor_, dir_, details, profiles_);
}

nlohmann::ordered_json* ClientRegistry::active_in(nlohmann::ordered_json& registry) const {
  const auto& active = registry["active_client"];
  if (!active.is_string()) return nullptr;
  return find_in(registry, active.get<std::string>());
}

bool ClientRegistry::adopt_monitored_locked(nlohmann::ordered_json& client) const {
  nlohmann::ordered_json details = details_of(client);
  bool changed = false;
  for (const auto& sw : monitor_.get_all()) {
    if (entry_of(details, sw->ip) != nullptr) continue;
    details.push_back(detail_entry(sw->ip, sw->snmp));
    changed = true;
  }
  if (changed) set_details(client, std::move(details));
  return changed;
}

void ClientRegistry::add_to_monitor_locked(const nlohmann::ordered_json& details) {
  bool added = false;
  for (const auto& entry : details) {
    const std::string ip = entry.value("ip", "");
    const SwitchSnmp snmp = profiles_.resolve(switch_snmp_from_entry(entry));
    const auto held = monitor_.get_switch(ip);
    if (held && held->snmp != snmp) {
      // The switch now answers other credentials: the monitor can only take
      // it through a new table (histories are kept).
      replace_inventory(monitor_, dir_, details, profiles_);
      return;
    }
    if (!held) {
      monitor_.add_switch(ip, snmp);
      added = true;
    }
  }
  if (added) save_config(monitor_, dir_);
}

nlohmann::ordered_json ClientRegistry::load() const {
  std::lock_guard lock(mutex_);
  return load_locked();
}

std::optional<nlohmann::ordered_json> ClientRegistry::active_client() const {
  std::lock_guard lock(mutex_);
  auto registry = load_locked();
  const auto& active = registry["active_client"];
  if (!active.is_string()) return std::nullopt;
  if (const auto* client = find_in(registry, active.get<std::string>())) return *client;
  return std::nullopt;
}

std::optional<nlohmann::ordered_json> ClientRegistry::find(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto registry = load_locked();
  if (const auto* client = find_in(registry, id)) return *client;
  return std::nullopt;
}

nlohmann::ordered_json ClientRegistry::create(const std::string& name,
                                              const std::vector<std::string>& subnets,
                                              const std::vector<std::string>& communities) {
  std::lock_guard lock(mutex_);
  auto registry = load_locked();
  std::string id;
  do {
    id = random_hex(4);
  } while (find_in(registry, id) != nullptr);
  nlohmann::ordered_json client = {{"id", id},
                                   {"name", name},
                                   {"subnets", subnets},
                                   {"communities", communities},
                                   {"switches", nlohmann::ordered_json::array()},
                                   {"switch_details", nlohmann::ordered_json::array()}};
  const auto& active = registry["active_client"];
  if (!active.is_string() || active.get<std::string>().empty()) {
    // The first site is what is being monitored already.
    registry["active_client"] = id;
    adopt_monitored_locked(client);
  }
  registry["clients"].push_back(client);
  save_locked(registry);
  return client;
}

std::optional<nlohmann::ordered_json> ClientRegistry::update(const std::string& id,
                                                             const nlohmann::json& changes) {
  std::lock_guard lock(mutex_);
  auto registry = load_locked();
  auto* client = find_in(registry, id);
  if (client == nullptr) return std::nullopt;
  // Everything is read before anything changes: a refused member leaves
  // the file as it was.
  nlohmann::ordered_json updated = *client;
  if (const auto name = changes.find("name"); name != changes.end()) {
    if (!name->is_string()) throw HttpError(400, "\"name\" must be text");
    updated["name"] = *name;
  }
  if (const auto subnets = changes.find("subnets"); subnets != changes.end()) {
    updated["subnets"] = text_list(*subnets, "subnets");
  }
  if (const auto communities = changes.find("communities"); communities != changes.end()) {
    updated["communities"] =
        resolve_communities(text_list(*communities, "communities"),
                            client->value("communities", nlohmann::ordered_json::array()));
  }
  if (const auto details = changes.find("switch_details"); details != changes.end()) {
    updated["switch_details"] =
        resolve_details(*details, client->value("switch_details", nlohmann::ordered_json::array()));
    updated["switches"] = addresses_of(updated["switch_details"]);
  }
  *client = updated;
  save_locked(registry);
  return updated;
}

void ClientRegistry::remove(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto registry = load_locked();
  auto& clients = registry["clients"];
  const std::size_t before = clients.size();
  for (auto it = clients.begin(); it != clients.end();) {
    it = it->value("id", "") == id ? clients.erase(it) : std::next(it);
  }
  if (registry["active_client"] == id) {
    registry["active_client"] = clients.empty()
                                    ? nlohmann::ordered_json(nullptr)
                                    : clients[0].value("id", nlohmann::ordered_json(""));
    // The monitor keeps polling what it had: that is now the new active
    // site's.
    if (auto* successor = active_in(registry)) adopt_monitored_locked(*successor);
  }
  if (clients.size() != before) save_locked(registry);
}

std::optional<nlohmann::ordered_json> ClientRegistry::activate(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto registry = load_locked();
  if (find_in(registry, id) == nullptr) return std::nullopt;
  // What is monitored now stays with the site it belongs to.
  if (auto* leaving = active_in(registry)) adopt_monitored_locked(*leaving);
  const nlohmann::ordered_json chosen = *find_in(registry, id);
  registry["active_client"] = id;
  save_locked(registry);
  apply_locked(chosen);
  return chosen;
}

bool ClientRegistry::store_discovery(const std::string& id,
                                     const nlohmann::ordered_json& switch_details) {
  std::lock_guard lock(mutex_);
  auto registry = load_locked();
  auto* client = find_in(registry, id);
  if (client == nullptr) return false;
  const bool active = client == active_in(registry);
  if (active) adopt_monitored_locked(*client);
  set_details(*client,
              merge_discovery(details_of(*client), switch_details, local_time_text(clock_.now())));
  const nlohmann::ordered_json stored = *client;
  save_locked(registry);
  // Only the active site's switches are monitored.
  if (active) add_to_monitor_locked(stored["switch_details"]);
  return true;
}

std::optional<std::vector<std::string>> ClientRegistry::remove_not_seen(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto registry = load_locked();
  auto* client = find_in(registry, id);
  if (client == nullptr) return std::nullopt;
  std::vector<std::string> removed;
  nlohmann::ordered_json kept = nlohmann::ordered_json::array();
  for (const auto& entry : details_of(*client)) {
    if (entry.is_object() && entry.value("not_seen", false)) {
      removed.push_back(entry.value("ip", ""));
    } else {
      kept.push_back(entry);
    }
  }
  if (removed.empty()) return removed;
  set_details(*client, std::move(kept));
  save_locked(registry);
  if (client == active_in(registry)) {
    for (const auto& ip : removed) monitor_.remove_switch(ip);
    save_config(monitor_, dir_);
  }
  return removed;
}

void ClientRegistry::switch_added(const std::string& ip, const SwitchSnmp& snmp) {
  std::lock_guard lock(mutex_);
  auto registry = load_locked();
  auto* client = active_in(registry);
  // An activation since the switch was added replaced the inventory.
  if (client == nullptr || !monitor_.get_switch(ip)) return;
  nlohmann::ordered_json details = details_of(*client);
  if (entry_of(details, ip) != nullptr) return;
  details.push_back(detail_entry(ip, snmp));
  set_details(*client, std::move(details));
  save_locked(registry);
}

void ClientRegistry::switch_changed(const std::string& ip, const SwitchSnmp& snmp) {
  std::lock_guard lock(mutex_);
  auto registry = load_locked();
  auto* client = active_in(registry);
  if (client == nullptr) return;
  nlohmann::ordered_json details = details_of(*client);
  bool found = false;
  for (auto& entry : details) {
    if (entry.is_object() && entry.value("ip", "") == ip) {
      entry = detail_entry(ip, snmp);
      found = true;
    }
  }
  if (!found) return;
  set_details(*client, std::move(details));
  save_locked(registry);
}

void ClientRegistry::switch_removed(const std::string& ip) {
  std::lock_guard lock(mutex_);
  auto registry = load_locked();
  auto* client = active_in(registry);
  if (client == nullptr || monitor_.get_switch(ip)) return;
  nlohmann::ordered_json details = details_of(*client);
  const auto before = details.size();
  for (auto it = details.begin(); it != details.end();) {
    it = it->is_object() && it->value("ip", "") == ip ? details.erase(it) : std::next(it);
  }
  if (details.size() == before) return;
  set_details(*client, std::move(details));
  save_locked(registry);
}

void ClientRegistry::adopt_inventory() {
  std::lock_guard lock(mutex_);
  auto registry = load_locked();
  auto* client = active_in(registry);
  try {
    if (client != nullptr && adopt_monitored_locked(*client)) save_locked(registry);
  } catch (const std::exception& e) {
    // Monitoring goes on; the next change of the site tries again.
    logger()->error("Could not add the monitored switches to the active site: {}", e.what());
  }
}

}  // namespace quelmo
