/*
 * Keeps the sites (clients) in one JSON file. Each site has a name, subnets, SNMP profile names
 * and switch details, where a detail is an address plus either a profile or credentials of its
 * own. Each public ClientRegistry method takes mutex_, loads the whole file, changes that copy and
 * writes it back, so nothing is held between calls. The *_locked helpers expect the caller to hold
 * mutex_ and never take it themselves. Only the active site's switches are polled by the
 * SwitchMonitor: adopt_monitored_locked copies monitored switches into a site, apply_locked and
 * add_to_monitor_locked push a site's details into the monitor, and the switch_* callbacks copy
 * the monitor's changes back into the active site.
 */
#include "sites/client_registry.h"

#include <algorithm>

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

// A function-local static, so the logger is looked up once, on the first call, and shared
// afterwards.
auto logger() {
  static auto instance = log::get("sites.registry");
  return instance;
}

// A site's stored entry for a switch: its address and credentials.
nlohmann::ordered_json detail_entry(const std::string& ip, const SwitchSnmp& snmp) {
  // "ip" goes in first so it leads the ordered object; the SNMP members follow in their stored
  // (unmasked) form.
  nlohmann::ordered_json entry = {{"ip", ip}};
  entry.update(switch_snmp_to_json(snmp, SecretForm::stored));
  return entry;
}

// The registry used when the file is missing or fails validation: no active site and no sites.
nlohmann::ordered_json empty_registry() {
  return {{"active_client", nullptr}, {"clients", nlohmann::ordered_json::array()}};
}

// Returns the first site whose id matches, or null. The pointer is into `registry` and is only
// valid until its "clients" array gains or loses an element.
nlohmann::ordered_json* find_in(nlohmann::ordered_json& registry, const std::string& id) {
  for (auto& client : registry["clients"]) {
    if (client.value("id", "") == id) return &client;
  }
  return nullptr;
}

// One item that is not text refuses the whole list with 400; for example ["a", 1] is refused, and
// [] gives an empty list.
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

// An absent or null member means an empty list, but a present value that is not a list of texts is
// refused.
std::vector<std::string> optional_text_list(const nlohmann::json& object, const char* member) {
  const auto found = object.find(member);
  if (found == object.end() || found->is_null()) return {};
  return text_list(*found, member);
}

// The profile names a site is given: `names` (each must exist), then the
// v2c profile of each community (made, named after the site, when none
// holds it), each name once. Masks and empty texts among the communities
// stand for nothing: answers never carry a community.
std::vector<std::string> site_profiles(SnmpProfiles& profiles,
                                       const std::vector<std::string>& names,
                                       const std::vector<std::string>& communities,
                                       const std::string& site_name) {
  // All names are checked before any community is turned into a profile, so an unknown name
  // refuses the request before ensure_community can create anything.
  for (const std::string& name : names) {
    if (!profiles.find(name)) throw HttpError(400, "Unknown SNMP profile \"" + name + "\"");
  }
  std::vector<std::string> chosen;
  // Keeps the first-seen order and drops repeats. For example, names ["a","a"] plus a community
  // whose profile is "a" give ["a"].
  const auto add = [&](const std::string& name) {
    if (std::find(chosen.begin(), chosen.end(), name) == chosen.end()) chosen.push_back(name);
  };
  for (const std::string& name : names) add(name);
  for (const std::string& community : communities) {
    if (community.empty() || community == SECRET_MASK) continue;
    add(profiles.ensure_community(community, site_name));
  }
  return chosen;
}

// Only checks that the member is present; its content may still be unreadable, which
// own_credentials handles.
bool has_own_credentials(const nlohmann::json& entry) {
  return entry.is_object() && (entry.contains("community") || entry.contains("snmpv3"));
}

// The credentials `entry` holds of its own ("community" or "snmpv3"), if
// any can be read.
std::optional<SnmpCredentials> own_credentials(const nlohmann::json& entry) {
  if (!has_own_credentials(entry)) return std::nullopt;
  try {
    // Unreadable credentials count as none rather than as an error.
    return credentials_from_json(entry, nullptr);
  } catch (const CredentialError&) {
    return std::nullopt;
  }
}

// `entry` with its own credentials masked (left out when unreadable).
nlohmann::ordered_json masked_entry(nlohmann::ordered_json entry) {
  // Entries that only name a profile carry no secret and pass through unchanged.
  if (!has_own_credentials(entry)) return entry;
  const auto credentials = own_credentials(entry);
  // Both kinds are erased first, so credentials that could not be read are dropped rather than
  // shown unmasked.
  entry.erase("community");
  entry.erase("snmpv3");
  if (credentials) entry.update(credentials_to_json(*credentials, SecretForm::masked));
  return entry;
}

// `object` with its member `from` (or `to`) replaced in its place by `to`
// holding `value`; appended when neither is there.
nlohmann::ordered_json replace_member(const nlohmann::ordered_json& object, const std::string& from,
                                      const std::string& to, const nlohmann::ordered_json& value) {
  // Rebuilds the object to keep member order: the first of `from` or `to` is replaced in place and
  // any later one is dropped. For example, {name, communities, subnets} with from "communities"
  // and to "profiles" becomes {name, profiles, subnets}.
  nlohmann::ordered_json replaced = nlohmann::ordered_json::object();
  bool placed = false;
  for (const auto& [key, member] : object.items()) {
    if (key == from || key == to) {
      if (!placed) replaced[to] = value;
      placed = true;
    } else {
      replaced[key] = member;
    }
  }
  if (!placed) replaced[to] = value;
  return replaced;
}

// `sent` switch details, each with a profile that exists or credentials of
// its own; masked secrets are those of the stored entry of the same
// address, and a masked community with nothing stored behind it is left
// out.
nlohmann::ordered_json resolve_details(const nlohmann::json& sent,
                                       const nlohmann::ordered_json& stored,
                                       const SnmpProfiles& profiles) {
  // Each detail is rebuilt from "ip", "profile" and the credential members only, so any other sent
  // member (such as not_seen) is dropped.
  if (!sent.is_array()) throw HttpError(400, "\"switch_details\" must be a list of objects");
  nlohmann::ordered_json resolved = nlohmann::ordered_json::array();
  for (const auto& entry : sent) {
    if (!entry.is_object() || !entry.contains("ip") || !entry["ip"].is_string()) {
      throw HttpError(400, "Every switch needs an \"ip\"");
    }
    nlohmann::ordered_json detail = {{"ip", entry["ip"]}};
    // A profile takes precedence over own credentials. A null profile counts as absent, and an
    // entry with neither keeps only its address.
    if (const auto profile = entry.find("profile"); profile != entry.end() && !profile->is_null()) {
      if (!profile->is_string() || !profiles.find(profile->get<std::string>()))
        throw HttpError(400, "Unknown SNMP profile " + profile->dump());
      detail["profile"] = *profile;
    } else if (has_own_credentials(entry)) {
      std::optional<SnmpCredentials> old;
      // No break: when the stored list holds the address more than once, the last readable entry
      // is what masked secrets are taken from.
      if (stored.is_array()) {
        for (const auto& candidate : stored) {
          if (candidate.is_object() && candidate.value("ip", "") == entry["ip"])
            old = own_credentials(candidate);
        }
      }
      // A masked community can only be filled from stored v2c credentials; without them the detail
      // keeps only its address.
      const bool masked_community =
          entry.contains("community") && entry["community"] == SECRET_MASK;
      const bool nothing_behind = !old || old->version != SnmpVersion::v2c;
      if (!(masked_community && nothing_behind)) {
        try {
          // `old` supplies the real values behind masked secrets; a CredentialError becomes a 400
          // answer.
          detail.update(credentials_to_json(credentials_from_json(entry, old ? &*old : nullptr),
                                            SecretForm::stored));
        } catch (const CredentialError& e) {
          throw HttpError(400, e.what());
        }
      }
    }
    resolved.push_back(std::move(detail));
  }
  return resolved;
}

// Expects every detail to be an object with an "ip", as resolve_details and merge_discovery build
// them.
nlohmann::ordered_json addresses_of(const nlohmann::ordered_json& details) {
  nlohmann::ordered_json ips = nlohmann::ordered_json::array();
  for (const auto& detail : details) ips.push_back(detail["ip"]);
  return ips;
}

nlohmann::ordered_json details_of(const nlohmann::ordered_json& client) {
  // A missing member gives the default, and a value that is not a list is read as an empty list.
  auto details = client.value("switch_details", nlohmann::ordered_json::array());
  return details.is_array() ? details : nlohmann::ordered_json::array();
}

// "switches" is always derived from the details here, so the two lists stay in step.
void set_details(nlohmann::ordered_json& client, nlohmann::ordered_json details) {
  client["switches"] = addresses_of(details);
  client["switch_details"] = std::move(details);
}

// The first detail with that address, or null; entries that are not objects are skipped.
const nlohmann::ordered_json* entry_of(const nlohmann::ordered_json& details,
                                       const std::string& ip) {
  for (const auto& entry : details) {
    if (entry.is_object() && entry.value("ip", "") == ip) return &entry;
  }
  return nullptr;
}

}  // namespace

nlohmann::ordered_json mask_client(nlohmann::ordered_json client) {
  // Legacy community texts are dropped outright; each switch detail has its own credentials
  // replaced by their masked form.
  client.erase("communities");
  if (auto it = client.find("switch_details"); it != client.end() && it->is_array()) {
    for (auto& detail : *it) detail = masked_entry(detail);
  }
  return client;
}

// Stored order is kept and new answers are appended. For example, stored [A, B] with found [B', C]
// gives [A marked not_seen at `when`, B with B's profile, C]. Stored entries that are not objects
// are dropped.
nlohmann::ordered_json merge_discovery(const nlohmann::ordered_json& stored,
                                       const nlohmann::ordered_json& found,
                                       const std::string& when) {
  nlohmann::ordered_json merged = nlohmann::ordered_json::array();
  for (const auto& entry : stored) {
    if (!entry.is_object()) continue;
    nlohmann::ordered_json kept = entry;
    if (const auto* answer = entry_of(found, entry.value("ip", ""))) {
      // The profile that answered replaces what the switch was asked with.
      kept.erase("community");
      kept.erase("snmpv3");
      kept["profile"] = (*answer)["profile"];
      // A switch that answers again is no longer marked as missing.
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

ClientRegistry::ClientRegistry(const DataDir& dir, SwitchMonitor& monitor, SnmpProfiles& profiles,
                               const Clock& clock)
    : dir_(dir), monitor_(monitor), profiles_(profiles), clock_(clock) {}

// Turns each site's legacy "communities" into SNMP profiles named after the site ("Site" when it
// has no name). Profiles the site already lists come first, and "profiles" takes the place of
// "communities" in member order. The file is written once, after every site is converted.
void ClientRegistry::convert_communities() {
  std::lock_guard lock(mutex_);
  auto registry = load_locked();
  bool changed = false;
  try {
    for (auto& client : registry["clients"]) {
      const auto communities = client.find("communities");
      if (communities == client.end()) continue;
      std::vector<std::string> chosen;
      if (const auto listed = client.find("profiles"); listed != client.end() && listed->is_array())
        for (const auto& name : *listed)
          if (name.is_string()) chosen.push_back(name.get<std::string>());
      if (communities->is_array()) {
        for (const auto& community : *communities) {
          if (!community.is_string()) continue;
          const std::string name = profiles_.ensure_community(community.get<std::string>(),
                                                              client.value("name", "Site"));
          if (std::find(chosen.begin(), chosen.end(), name) == chosen.end()) chosen.push_back(name);
        }
      }
      client = replace_member(client, "communities", "profiles", chosen);
      changed = true;
    }
    if (changed) save_locked(registry);
  } catch (const std::exception& e) {
    // The file keeps its communities: nothing is lost, the next start tries again.
    logger()->error("Could not turn the communities of the sites into SNMP profiles: {}", e.what());
  }
}

// The file's content replaces the empty registry only if it passes the checks in the lambda, so a
// damaged file is logged and read as no sites at all.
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
        // Guarantees that callers can always read "active_client", as null when no site is active.
        if (!registry.contains("active_client")) registry["active_client"] = nullptr;
      });
  if (outcome.status == DataFileLoad::damaged)
    logger()->error("Could not load clients: {}", outcome.problem);
  return registry;
}

void ClientRegistry::save_locked(const nlohmann::ordered_json& registry) {
  // Owner-only, because the details hold credentials in stored, unmasked form.
  write_json_file(dir_.file(CLIENTS_FILE), registry, FileMode::owner_only);
}

// Replaces the monitor's whole table with this site's switches.
void ClientRegistry::apply_locked(const nlohmann::ordered_json& client) {
  nlohmann::ordered_json details = client.value("switch_details", nlohmann::ordered_json::array());
  replace_inventory(monitor_, dir_, details, profiles_);
}

// Null when no site is active or when the active id names no site.
nlohmann::ordered_json* ClientRegistry::active_in(nlohmann::ordered_json& registry) const {
  const auto& active = registry["active_client"];
  if (!active.is_string()) return nullptr;
  return find_in(registry, active.get<std::string>());
}

// Appends each monitored switch the site lacks, with the monitor's current SNMP settings. Existing
// entries are left alone even when the monitor holds other credentials. Returns whether anything
// was added, so callers save only then.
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
    // Profiles are resolved into concrete settings so they can be compared with what the monitor
    // holds.
    const SwitchSnmp snmp = profiles_.resolve(switch_snmp_from_entry(entry));
    const auto held = monitor_.get_switch(ip);
    // One differing switch replaces the whole table from `details` and ends the loop.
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
  // The monitor configuration is saved only when a switch was actually added here.
  if (added) save_config(monitor_, dir_);
}

// The full registry with unmasked secrets; callers mask it with mask_client before answering.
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
                                              const std::vector<std::string>& profiles,
                                              const std::vector<std::string>& communities) {
  std::lock_guard lock(mutex_);
  auto registry = load_locked();
  // Runs before anything is saved, so an unknown profile refuses the request with 400.
  const auto chosen = site_profiles(profiles_, profiles, communities, name);
  std::string id;
  // Draws ids until one is unused in this registry.
  do {
    id = random_hex(4);
  } while (find_in(registry, id) != nullptr);
  nlohmann::ordered_json client = {{"id", id},
                                   {"name", name},
                                   {"subnets", subnets},
                                   {"profiles", chosen},
                                   {"switches", nlohmann::ordered_json::array()},
                                   {"switch_details", nlohmann::ordered_json::array()}};
  const auto& active = registry["active_client"];
  if (!active.is_string() || active.get<std::string>().empty()) {
    // The first site is what is being monitored already.
    registry["active_client"] = id;
    // Only when no site is active (null or empty id) does the new site become active and take in
    // the monitored switches.
    adopt_monitored_locked(client);
  }
  registry["clients"].push_back(client);
  save_locked(registry);
  return client;
}

// Returns nullopt for an unknown id and throws HttpError(400) for a bad member. The monitor is not
// touched, even for the active site.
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
  if (const auto details = changes.find("switch_details"); details != changes.end()) {
    // Resolved against the site's current details, so masked secrets sent back keep their stored
    // values.
    updated["switch_details"] = resolve_details(
        *details, client->value("switch_details", nlohmann::ordered_json::array()), profiles_);
    updated["switches"] = addresses_of(updated["switch_details"]);
  }
  // Given profiles, or communities alone, replace the list. Last, as new
  // communities are written as profiles at once.
  const bool new_profiles = changes.contains("profiles") && !changes["profiles"].is_null();
  const bool new_communities = changes.contains("communities") && !changes["communities"].is_null();
  if (new_profiles || new_communities) {
    const auto names =
        new_profiles ? text_list(changes["profiles"], "profiles") : std::vector<std::string>{};
    const auto communities = optional_text_list(changes, "communities");
    // Communities sent alone give an empty name list, so the site's profiles become just those of
    // its communities. The possibly new name is used, so a renamed site names its new profiles
    // after its new name.
    updated =
        replace_member(updated, "communities", "profiles",
                       site_profiles(profiles_, names, communities, updated.value("name", "Site")));
  }
  *client = updated;
  save_locked(registry);
  return updated;
}

// Removes every site with the id. If it was active, the first remaining site becomes active (or
// null when none remain) and takes in the monitored switches. For example, removing active A from
// [A, B, C] makes B active. The file is written only when a site was removed.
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
  // Copied after the adoption, so re-activating the active site includes what it just took in.
  const nlohmann::ordered_json chosen = *find_in(registry, id);
  registry["active_client"] = id;
  // Saved before the monitor is replaced, so the file already names the new active site if
  // apply_locked throws.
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
  // For the active site the monitored switches are taken in first, so merge_discovery keeps them
  // and does not mark them as not seen.
  const bool active = client == active_in(registry);
  if (active) adopt_monitored_locked(*client);
  set_details(*client,
              merge_discovery(details_of(*client), switch_details, local_time_text(clock_.now())));
  // A copy is taken because save_locked and the monitor work happen after the registry pointer is
  // no longer needed.
  const nlohmann::ordered_json stored = *client;
  save_locked(registry);
  // Only the active site's switches are monitored.
  if (active) add_to_monitor_locked(stored["switch_details"]);
  return true;
}

// nullopt for an unknown site, or the removed addresses; an empty list means nothing was marked
// and nothing was written.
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
  // Only the active site's switches are in the monitor, so only they are removed from it.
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

// Every entry for the address is rewritten in stored form, which replaces a profile reference with
// the new concrete credentials and drops not_seen marks. An address the active site lacks changes
// nothing.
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
  // A switch the monitor holds again, having been re-added since, stays in the site.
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

// Takes the monitor's switches into the active site and saves only when something was added; a
// failure is logged, not thrown.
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
