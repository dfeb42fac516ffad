/*
 * Serves the SNMP profile routes: a full list with masked secrets and a count of the switches
 * using each profile, a names-only list, creating or replacing a profile by name, and deletion by
 * path or by JSON body. Names are checked by `profile_name`. `remove_profile` refuses while any
 * switch in the monitor's inventory still names the profile.
 */
#include "poller/profile_routes.h"

#include <nlohmann/json.hpp>
#include <string>

#include "common/log.h"
#include "common/utf8_text.h"
#include "core/web_server.h"
#include "poller/snmp_profiles.h"
#include "poller/switch_data.h"
#include "poller/switch_monitor.h"
#include "poller/switch_snmp.h"

namespace quelmo {
namespace {

auto logger() {
  static auto instance = log::get("poller.profiles");
  return instance;
}

constexpr std::size_t MAX_PROFILE_NAME = 64;

// How many switches of the inventory use the profile `name`.
std::size_t users_of(const SwitchMonitor& monitor, const std::string& name) {
  // Each comparison adds its boolean result, 1 for a match.
  std::size_t count = 0;
  for (const auto& sw : monitor.get_all()) count += sw->snmp.profile == name;
  return count;
}

// Answers 400 for a name that is empty after trimming, longer than 64 bytes, or containing a
// control byte, DEL or '/'. A slash could not be matched by the DELETE route's `[^/]+` path
// pattern.
std::string profile_name(const nlohmann::json& body) {
  const std::string name = utf8::trim(text_member(body, "name", ""));
  if (name.empty()) throw HttpError(400, "Profile name required");
  if (name.size() > MAX_PROFILE_NAME)
    throw HttpError(400, "Profile names have at most 64 characters");
  for (const unsigned char c : name) {
    if (c < 0x20 || c == 0x7f || c == '/') throw HttpError(400, "Invalid profile name");
  }
  return name;
}

nlohmann::ordered_json profile_json(const SnmpProfile& profile, const SwitchMonitor& monitor) {
  nlohmann::ordered_json entry = {{"name", profile.name},
                                  {"snmp_version", snmp_version_number(profile.credentials)}};
  entry.update(credentials_to_json(profile.credentials, SecretForm::masked));
  entry["used_by"] = users_of(monitor, profile.name);
  return entry;
}

// Answers 404 for an unknown name. While switches use the profile it answers 409, e.g. "... is
// used by 2 switches; ...", with the singular for exactly one.
void remove_profile(ProfileRouteContext c, Request& request, const std::string& name) {
  if (!c.profiles.find(name)) return request.send_error(404, "Profile not found");
  if (const std::size_t users = users_of(c.monitor, name); users > 0) {
    return request.send_error(409, "Profile \"" + name + "\" is used by " + std::to_string(users) +
                                       (users == 1 ? " switch" : " switches") +
                                       "; give them other credentials first");
  }
  c.profiles.remove(name);
  logger()->info("SNMP profile \"{}\" removed", name);
  request.send_json({{"status", "removed"}, {"name", name}});
}

}  // namespace

void register_profile_routes(WebServer& web, ProfileRouteContext c) {
  web.get("/api/snmp_profiles", [c](Request& request) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& profile : c.profiles.list()) list.push_back(profile_json(profile, c.monitor));
    request.send_json(list);
  });

  web.get("/api/snmp_profiles/names", [c](Request& request) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& profile : c.profiles.list()) {
      list.push_back(
          {{"name", profile.name}, {"snmp_version", snmp_version_number(profile.credentials)}});
    }
    request.send_json(list);
  });

  // Adds a profile or changes the one of that name; masks stand for its
  // stored secrets. Every switch using it takes the change at its next poll.
  web.post("/api/snmp_profiles", [c](Request& request) {
    const auto body = request.json_strict();
    const std::string name = profile_name(body);
    // The stored profile, when there is one, is passed to credentials_from_json; any
    // CredentialError becomes a 400 with its message.
    if (!body.contains("community") && !body.contains("snmpv3"))
      return request.send_error(400, "Give \"community\" or \"snmpv3\"");
    const auto stored = c.profiles.find(name);
    SnmpCredentials credentials;
    try {
      credentials = credentials_from_json(body, stored ? &*stored : nullptr);
    } catch (const CredentialError& e) {
      return request.send_error(400, e.what());
    }
    c.profiles.put({name, credentials});
    logger()->info("SNMP profile \"{}\" {}", name, stored ? "changed" : "added");
    // Answers 201 for a new profile and 200 for a changed one; the body comes from profile_json,
    // so its secrets are masked as in the list.
    request.send_json(profile_json({name, credentials}, c.monitor), stored ? 200 : 201);
  });

  web.del("/api/snmp_profiles/([^/]+)",
          [c](Request& request) { remove_profile(c, request, request.param(1)); });
  web.del("/api/snmp_profiles", [c](Request& request) {
    remove_profile(c, request, profile_name(request.json_forced()));
  });
}

}  // namespace quelmo
