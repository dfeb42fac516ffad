// The user accounts in "users.json": names, salted password hashes, roles
// and session generations.
//
// Every operation reads the whole file, works on it and writes it back when
// it changed something; each read-modify-write runs under the store's lock,
// so concurrent changes are never lost. Password hashing and verifying are
// slow on purpose and run outside that lock, so logins of different users
// proceed in parallel. The only thing kept between operations is the copy
// of each account's role and session generation that `session_account`
// answers from; every load and save refreshes it (lock order: the store's
// lock, then the copy's). Safe to call from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/time_text.h"
#include "core/data_dir.h"

namespace quelmo {

inline constexpr const char* USERS_FILE = "users.json";
inline constexpr const char* INITIAL_ADMIN_PASSWORD_FILE = "initial_admin_password";

struct AuthenticatedUser {
  std::string username;
  std::string role;
  // The account's session generation when the password verified: a
  // session made from this login ends with the next password change, even
  // one that lands right after the login.
  std::uint64_t generation = 0;
};

// (ok, message): (true, "") on success, (false, why) otherwise.
struct StoreResult {
  bool ok;
  std::string message;
};

class UserStore {
 public:
  UserStore(DataDir dir, const Clock& clock);
  UserStore(const UserStore&) = delete;
  UserStore& operator=(const UserStore&) = delete;

  // The file's object. When there is no file, first creates it with the
  // first administrator "admin", whose password is read from the file
  // "initial_admin_password" of the data directory, or generated and
  // written there (mode 0600) when that file is missing or its password
  // breaks the rules. Throws when the file exists but cannot be read or
  // parsed.
  nlohmann::ordered_json load_users();
  void save_users(const nlohmann::ordered_json& users);

  // What a session needs to know of an account.
  struct SessionAccount {
    std::string role;
    std::uint64_t generation;
  };

  // The account's name, role and generation when the name exists exactly
  // and the password verifies; nothing otherwise. On success "last_login"
  // is stamped and a hash of an older form (`needs_rehash`) is replaced by
  // a new one. The password is verified without the store's lock; when the
  // account's hash changed meanwhile it is checked again against the new
  // hash (a removed account fails), so a login never outlives the hash it
  // was checked against. An unknown name takes as long as a wrong password.
  std::optional<AuthenticatedUser> authenticate(const std::string& username,
                                                const std::string& password);
  StoreResult add_user(const std::string& username, const std::string& password,
                       const std::string& role = "user");
  StoreResult remove_user(const std::string& username);
  // Gives the account one of the three roles; the last administrator keeps
  // theirs.
  StoreResult set_role(const std::string& username, const std::string& role);
  // True when the account exists and `password` is its password. Nothing is
  // stamped; an unknown name takes as long as a wrong password.
  bool password_matches(const std::string& username, const std::string& password);
  // Replaces the account's hash and increments its "session_generation",
  // which ends every session made before the change.
  StoreResult change_password(const std::string& username, const std::string& new_password);

  // The account's role and session generation, or nothing when no such
  // account exists. Answered from an in-memory copy that every load and save
  // of the store refreshes (no file read per call). Safe from any thread.
  std::optional<SessionAccount> session_account(const std::string& username);

  // [{"username", "role", "created", "last_login"}] in file order.
  nlohmann::json list_users();

  // True while the first administrator's password file is still there
  // (it is removed once "admin" sets a password of their own).
  bool initial_password_file_present() const;
  std::filesystem::path initial_password_path() const;

 private:
  nlohmann::ordered_json load_locked();
  void save_locked(const nlohmann::ordered_json& users);
  void refresh_sessions_locked(const nlohmann::ordered_json& users);
  std::string initial_admin_password();

  DataDir dir_;
  const Clock& clock_;
  std::mutex mutex_;  // each read-modify-write of the file
  std::mutex sessions_mutex_;
  std::map<std::string, SessionAccount> sessions_;  // guarded by sessions_mutex_
};

}  // namespace quelmo
