// The user accounts in "users.json": names, salted password hashes, roles.
// Every operation reads the whole file, works on it and writes it back when
// it changed something; nothing is cached. Operations run one at a time
// under the store's lock, so concurrent changes are never lost. Safe to call
// from any thread.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/time_text.h"
#include "core/data_dir.h"

namespace quelmo {

inline constexpr const char* USERS_FILE = "users.json";
inline constexpr const char* INITIAL_ADMIN_PASSWORD_FILE = "initial_admin_password";

struct AuthenticatedUser {
  std::string username;
  std::string role;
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

  // The account's name and role when the name exists exactly and the
  // password verifies (its "last_login" is then stamped); nothing otherwise.
  std::optional<AuthenticatedUser> authenticate(const std::string& username,
                                                const std::string& password);
  StoreResult add_user(const std::string& username, const std::string& password,
                       const std::string& role = "user");
  StoreResult remove_user(const std::string& username);
  StoreResult change_password(const std::string& username, const std::string& new_password);
  // [{"username", "role", "created", "last_login"}] in file order.
  nlohmann::json list_users();

  // True while the first administrator's password file is still there
  // (it is removed once "admin" sets a password of their own).
  bool initial_password_file_present() const;
  std::filesystem::path initial_password_path() const;

 private:
  nlohmann::ordered_json load_locked();
  void save_locked(const nlohmann::ordered_json& users);
  std::string initial_admin_password();

  DataDir dir_;
  const Clock& clock_;
  std::mutex mutex_;
};

}  // namespace quelmo
