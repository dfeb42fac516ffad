/*
 * Keeps named SNMP credential profiles in memory behind one mutex and mirrors every change to a
 * JSON file in the data directory. The constructor parses the file once. list, find and resolve
 * read the in-memory list under the lock. put, remove and ensure_community change the list, call
 * save_locked with the lock still held, and restore the prior list if the write throws. Only put
 * calls the change listener, and it does so after the lock is released.
 */
#include "poller/snmp_profiles.h"

#include <algorithm>
#include <stdexcept>

#include "common/json_file.h"
#include "common/log.h"
#include "poller/switch_snmp.h"

namespace quelmo {
namespace {

auto logger() {
  static auto instance = log::get("poller.profiles");
  return instance;
}

}  // namespace

SnmpProfiles::SnmpProfiles(const DataDir& dir) : dir_(dir) {
  const auto path = dir_.file(SNMP_PROFILES_FILE);
  std::vector<SnmpProfile> loaded;
  // Entries collect in `loaded` and reach profiles_ only after the whole file has parsed, so a
  // throw partway through leaves no half-read list.
  const auto load = load_json_data_file(path, [&](const nlohmann::ordered_json& value) {
    if (!value.is_object() || !value.contains("profiles") || !value["profiles"].is_array())
      throw std::runtime_error("the file does not hold a \"profiles\" list");
    for (const auto& entry : value["profiles"]) {
      if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string())
        throw std::runtime_error("a profile has no \"name\"");
      try {
        loaded.push_back({entry["name"].get<std::string>(), credentials_from_json(entry, nullptr)});
      } catch (const CredentialError& e) {
        throw std::runtime_error("a profile cannot be used: " + std::string(e.what()));
      }
    }
  });
  // A damaged file leaves profiles_ empty. Any other status moves in whatever the callback
  // collected, which is nothing if it never ran.
  if (load.status == DataFileLoad::damaged) {
    logger()->error("Could not load SNMP profiles: {}", load.problem);
    return;
  }
  profiles_ = std::move(loaded);
}

std::vector<SnmpProfile> SnmpProfiles::list() const {
  std::lock_guard lock(mutex_);
  return profiles_;
}

std::optional<SnmpCredentials> SnmpProfiles::find(const std::string& name) const {
  std::lock_guard lock(mutex_);
  for (const auto& profile : profiles_) {
    if (profile.name == name) return profile.credentials;
  }
  return std::nullopt;
}

// Calls find, which takes mutex_ itself, so resolve must not be called with the lock held.
// profile_missing is rewritten on every call, so a profile added later clears an earlier mark.
SwitchSnmp SnmpProfiles::resolve(SwitchSnmp snmp) const {
  if (snmp.profile.empty()) return snmp;
  const auto credentials = find(snmp.profile);
  snmp.profile_missing = !credentials;
  if (credentials) snmp.credentials = *credentials;
  return snmp;
}

// Must run with mutex_ held. It rewrites the whole list each time, with credentials in their
// stored form, to an owner-only file. Any exception from the write reaches the caller.
void SnmpProfiles::save_locked() const {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& profile : profiles_) {
    nlohmann::ordered_json entry = {{"name", profile.name}};
    entry.update(credentials_to_json(profile.credentials, SecretForm::stored));
    list.push_back(std::move(entry));
  }
  write_json_file(dir_.file(SNMP_PROFILES_FILE), {{"profiles", std::move(list)}},
                  FileMode::owner_only);
}

void SnmpProfiles::put(const SnmpProfile& profile) {
  {
    std::lock_guard lock(mutex_);
    // Copies the whole list so that a failed write can restore it exactly, whether the profile was
    // added or replaced.
    const auto before = profiles_;
    auto found = std::find_if(profiles_.begin(), profiles_.end(),
                              [&](const SnmpProfile& p) { return p.name == profile.name; });
    if (found != profiles_.end()) {
      found->credentials = profile.credentials;
    } else {
      profiles_.push_back(profile);
    }
    try {
      save_locked();
    } catch (...) {
      profiles_ = before;
      throw;
    }
  }
  // Runs outside the lock, so the listener may call back into this object without blocking on
  // mutex_. listener_ is read unguarded here, which is why it must be set before any change.
  if (listener_) listener_(profile.name, profile.credentials);
}

bool SnmpProfiles::remove(const std::string& name) {
  std::lock_guard lock(mutex_);
  const auto before = profiles_;
  // erase_if returns the count removed; zero means no such name, and nothing is written.
  if (std::erase_if(profiles_, [&](const SnmpProfile& p) { return p.name == name; }) == 0)
    return false;
  try {
    save_locked();
  } catch (...) {
    profiles_ = before;
    throw;
  }
  return true;
}

std::string SnmpProfiles::ensure_community(const std::string& community, const std::string& base) {
  std::string name;
  {
    std::lock_guard lock(mutex_);
    for (const auto& profile : profiles_) {
      // Only a v2c profile with the same community is reused; a v3 profile never matches.
      if (profile.credentials.version == SnmpVersion::v2c &&
          profile.credentials.community == community)
        return profile.name;
    }
    const auto taken = [&](const std::string& candidate) {
      return std::any_of(profiles_.begin(), profiles_.end(),
                         [&](const SnmpProfile& p) { return p.name == candidate; });
    };
    name = base;
    // Picks the first free name. With base "core" and "core 2" both taken, n reaches 3 and the
    // name becomes "core 3".
    for (int n = 2; taken(name); ++n) name = base + " " + std::to_string(n);
    profiles_.push_back({name, SnmpCredentials::v2c(community)});
    try {
      save_locked();
    } catch (...) {
      // The new profile is the last element, so pop_back undoes exactly the append.
      profiles_.pop_back();
      throw;
    }
  }
  return name;
}

}  // namespace quelmo
