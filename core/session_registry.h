// The server's side of the signed session cookie. A cookie only says who
// signed in and when; the registry decides whether that still stands:
//  - the account must still exist, and the role in force is the account's
//    role now, not the one at login;
//  - the account's session generation must match the cookie's (setting a
//    password raises it, ending the account's other sessions);
//  - the session must not have been logged out (its id is kept in
//    "revoked_sessions.json", owner-only, until no cookie of it can be valid).
// Everything survives a restart. Safe to call from any thread; one mutex
// guards the revoked ids and is never held while the account lookup runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "common/time_text.h"

namespace quelmo {

// The user a request acts for.
struct SessionUser {
  std::string username;
  std::string role;
  std::uint64_t generation = 0;  // the account's session generation at sign-in
  std::string id;                // the session's own id; empty until issued
};

// An account as a session sees it.
struct AccountStanding {
  std::string role;
  std::uint64_t generation = 0;
};

// The standing of an account by name, or nothing when it does not exist.
using AccountLookup = std::function<std::optional<AccountStanding>(const std::string& username)>;

inline constexpr const char* REVOKED_SESSIONS_FILE = "revoked_sessions.json";

class SessionRegistry {
 public:
  // Loads the revoked ids from `revoked_file` (a missing or unreadable file
  // holds none; the latter is logged).
  SessionRegistry(std::filesystem::path revoked_file, const Clock& clock);
  SessionRegistry(const SessionRegistry&) = delete;
  SessionRegistry& operator=(const SessionRegistry&) = delete;

  // REQUIRES: called once before any request is served.
  void set_account_lookup(AccountLookup lookup);

  // The user the session data of a valid cookie stands for now, with the
  // account's current role; nothing when the data is malformed, the account
  // is gone, its generation moved on, or the session was logged out.
  std::optional<SessionUser> resolve(const nlohmann::json& data) const;

  // The data a cookie for `user` carries. REQUIRES: user.id is set.
  static nlohmann::json data_of(const SessionUser& user);

  // A fresh random session id.
  static std::string new_id();

  // Ends the session `id` for good. Throws std::system_error when the
  // revoked ids cannot be saved (the session is then still ended until the
  // process stops).
  void revoke(const std::string& id);

  // The account's current standing (for a session that was just issued or
  // whose account just changed).
  std::optional<AccountStanding> standing(const std::string& username) const;

 private:
  void prune_locked(TimePoint now);

  const std::filesystem::path revoked_file_;
  const Clock& clock_;
  AccountLookup lookup_;

  mutable std::mutex mutex_;                  // guards revoked_
  std::map<std::string, long long> revoked_;  // id -> epoch seconds after which it may go
};

}  // namespace quelmo
