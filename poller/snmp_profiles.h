// Named SNMP credential profiles, kept in "snmp_profiles.json" (owner-only:
// it holds communities and pass phrases). Switches and sites name a profile
// instead of repeating credentials; a change to a profile reaches every
// switch that names it through the change listener, so the next poll of
// each uses it.
//
// One lock guards the list and the file; the listener runs after it is
// released. Safe to use from any thread.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/data_dir.h"
#include "poller/snmp_credentials.h"

namespace quelmo {

inline constexpr const char* SNMP_PROFILES_FILE = "snmp_profiles.json";

struct SnmpProfile {
  std::string name;
  SnmpCredentials credentials;
};

class SnmpProfiles {
 public:
  // Receives a profile's name and its new credentials after a change.
  using ChangeListener = std::function<void(const std::string&, const SnmpCredentials&)>;

  // Reads the file. A missing file holds no profiles; a damaged one is set
  // aside (never overwritten) and holds none either.
  explicit SnmpProfiles(const DataDir& dir);

  std::vector<SnmpProfile> list() const;
  std::optional<SnmpCredentials> find(const std::string& name) const;

  // `snmp` with its profile's credentials filled in, or marked
  // `profile_missing` when there is no such profile. Own credentials pass
  // unchanged.
  SwitchSnmp resolve(SwitchSnmp snmp) const;

  // Adds the profile, or replaces the one of that name in its place, and
  // writes the file. Throws std::system_error when it cannot write (the
  // list is then unchanged).
  void put(const SnmpProfile& profile);
  // Removes the profile; false when there was none of that name.
  bool remove(const std::string& name);

  // Adds a v2c profile for `community` unless one with that community
  // exists, and returns the name of the profile that holds it. New names
  // are `base`, then `base 2`, `base 3`…
  std::string ensure_community(const std::string& community, const std::string& base);

  // REQUIRES: set before the profiles can change.
  void set_change_listener(ChangeListener listener) { listener_ = std::move(listener); }

 private:
  void save_locked() const;

  DataDir dir_;
  mutable std::mutex mutex_;
  std::vector<SnmpProfile> profiles_;
  ChangeListener listener_;
};

}  // namespace quelmo
