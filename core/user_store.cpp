/*
 * Keeps user accounts in one JSON file of the data directory, reading it whole for every operation
 * and writing it back under the store's mutex after each change. load_locked and save_locked are
 * the only paths to that file, and both rebuild the in-memory role and generation map that
 * session_account reads under its own mutex, so edits made to the file directly show up at the
 * next load. A missing file is replaced by one holding an initial admin whose password comes from,
 * or is written to, a side file. authenticate re-reads the file after its unlocked verify and
 * starts over when the hash changed.
 */
#include "core/user_store.h"

#include "common/json_file.h"
#include "common/log.h"
#include "common/random.h"
#include "common/utf8_text.h"
#include "core/password.h"
#include "core/route_access.h"

namespace quelmo {
namespace {

auto logger() {
  static auto instance = log::get("core.users");
  return instance;
}

StoreResult fail(std::string message) { return {false, std::move(message)}; }

// A login re-checks the password when the hash changed while it verified;
// this bounds the rounds when it keeps changing.
constexpr int MAX_VERIFY_ROUNDS = 3;

// A missing or non-string "password" gives an empty string, which authenticate and
// password_matches still pass to verify_password as the hash.
std::string stored_hash(const nlohmann::ordered_json& account) {
  const auto hash = account.find("password");
  return hash != account.end() && hash->is_string() ? hash->get<std::string>() : "";
}

// A hash of the current form that no login's password is checked against
// for real: unknown names are verified against it.
const std::string& decoy_hash() {
  // Hashed once, on the first unknown name, from a random value kept nowhere else.
  static const std::string hash = hash_password(random_hex(16));
  return hash;
}

// A role that is not text gives the least one.
std::string role_of(const nlohmann::ordered_json& account) {
  const auto role = account.find("role");
  return role != account.end() && role->is_string() ? role->get<std::string>() : ROLE_VIEWER;
}

bool is_admin(const nlohmann::ordered_json& entry) {
  // The object check comes first because ordered_json::value throws on an entry that is not an
  // object.
  return entry.is_object() && entry.value("role", nlohmann::ordered_json()) == ROLE_ADMIN;
}

// Counts only object entries whose role equals ROLE_ADMIN; remove_user and set_role refuse any
// change that would take this count from 1 to 0.
int admin_count(const nlohmann::ordered_json& users) {
  int admins = 0;
  for (const auto& [name, entry] : users.items()) admins += is_admin(entry) ? 1 : 0;
  return admins;
}

constexpr const char* ROLE_RULE = "Role must be 'admin', 'user' or 'viewer'";

// "session_generation": absent, or anything but a whole number of zero or
// more, reads as 0.
std::uint64_t generation_of(const nlohmann::ordered_json& account) {
  const auto generation = account.find("session_generation");
  // nlohmann parses non-negative integers as unsigned, so -1, 2.5 or "3" all read as 0 here.
  if (generation == account.end() || !generation->is_number_unsigned()) return 0;
  return generation->get<std::uint64_t>();
}

}  // namespace

UserStore::UserStore(DataDir dir, const Clock& clock) : dir_(std::move(dir)), clock_(clock) {}

std::filesystem::path UserStore::initial_password_path() const {
  return dir_.file(INITIAL_ADMIN_PASSWORD_FILE);
}

bool UserStore::initial_password_file_present() const {
  return std::filesystem::exists(initial_password_path());
}

std::string UserStore::initial_admin_password() {
  const auto path = initial_password_path();
  if (std::filesystem::exists(path)) {
    std::string given = utf8::trim(read_text_file(path));
    // check_password_strength gives a reason only for a weak password; no reason means the side
    // file's trimmed password is used as written.
    if (!check_password_strength(given)) return given;
    logger()->warn("{} does not meet the password rules; a new initial password was written there",
                   path.string());
  }
  std::string generated = generate_password();
  // Replaces a missing or weak side file, owner-only; the same value is what load_locked hashes
  // for "admin".
  write_text_file(path, generated + "\n", FileMode::owner_only);
  return generated;
}

nlohmann::ordered_json UserStore::load_locked() {
  const auto path = dir_.file(USERS_FILE);
  if (!std::filesystem::exists(path)) {
    nlohmann::ordered_json users = nlohmann::ordered_json::object();
    // Runs only when users.json does not exist; the save below creates it, so later loads read
    // that file instead of making another admin.
    users["admin"] = {{"password", hash_password(initial_admin_password())},
                      {"role", "admin"},
                      {"created", iso_local_time_text(clock_.now())},
                      {"last_login", nullptr}};
    save_locked(users);
    logger()->info("Created the first administrator account \"admin\"");
    return users;
  }
  auto users = read_json_file(path);
  // A file that parses but holds no object is an error, not an empty store, so no first admin is
  // written over it.
  if (!users.is_object()) throw std::runtime_error(path.string() + " does not hold an object");
  refresh_sessions_locked(users);
  return users;
}

void UserStore::save_locked(const nlohmann::ordered_json& users) {
  write_json_file(dir_.file(USERS_FILE), users, FileMode::owner_only);
  refresh_sessions_locked(users);
}

void UserStore::refresh_sessions_locked(const nlohmann::ordered_json& users) {
  // The map is built before taking sessions_mutex_ and swapped in under it, so session_account
  // waits only for the move; non-object entries get no entry.
  std::map<std::string, SessionAccount> sessions;
  for (const auto& [name, account] : users.items()) {
    if (account.is_object())
      sessions[name] = SessionAccount{role_of(account), generation_of(account)};
  }
  std::lock_guard lock(sessions_mutex_);
  sessions_ = std::move(sessions);
}

std::optional<UserStore::SessionAccount> UserStore::session_account(const std::string& username) {
  std::lock_guard lock(sessions_mutex_);
  const auto found = sessions_.find(username);
  if (found == sessions_.end()) return std::nullopt;
  return found->second;
}

nlohmann::ordered_json UserStore::load_users() {
  std::lock_guard lock(mutex_);
  return load_locked();
}

void UserStore::save_users(const nlohmann::ordered_json& users) {
  std::lock_guard lock(mutex_);
  save_locked(users);
}

std::optional<AuthenticatedUser> UserStore::authenticate(const std::string& username,
                                                         const std::string& password) {
  std::optional<std::string> verified;
  {
    std::lock_guard lock(mutex_);
    const auto users = load_locked();
    const auto account = users.find(username);
    // Only the hash leaves the locked section; a missing name or a non-object entry leaves
    // verified empty.
    if (account != users.end() && account->is_object()) verified = stored_hash(*account);
  }
  if (!verified) {
    // As slow as a wrong password, so the answer's timing does not tell
    // which names exist.
    verify_password(decoy_hash(), password);
    return std::nullopt;
  }
  // Each round verifies against the hash last seen, then re-reads the file: unchanged, the login
  // is stamped; changed, the next round checks the new hash. Example: the password is changed
  // during round 0, which passes against H1 but finds H2; round 1 verifies the old password
  // against H2 and fails. Three changes in a row also fail the login.
  for (int round = 0; round < MAX_VERIFY_ROUNDS; ++round) {
    // The slow part runs without the lock: other logins and changes go on.
    if (!verify_password(*verified, password)) return std::nullopt;
    // Rehashing is slow, so the upgraded hash is made before the lock and stored only if the hash
    // it replaces is still the one just verified.
    const std::string upgraded = needs_rehash(*verified) ? hash_password(password) : "";

    std::lock_guard lock(mutex_);
    auto users = load_locked();
    auto account = users.find(username);
    if (account == users.end() || !account->is_object()) return std::nullopt;
    if (stored_hash(*account) != *verified) {
      // Changed while we verified: the password must match the new hash.
      verified = stored_hash(*account);
      continue;
    }
    (*account)["last_login"] = iso_local_time_text(clock_.now());
    if (!upgraded.empty()) (*account)["password"] = upgraded;
    save_locked(users);
    return AuthenticatedUser{username, role_of(*account), generation_of(*account)};
  }
  return std::nullopt;
}

StoreResult UserStore::add_user(const std::string& username, const std::string& password,
                                const std::string& role) {
  // The cheap checks run before the slow hash and before the lock.
  if (utf8::length(username) < 2) return fail("Username must be at least 2 characters");
  if (auto weak = check_password_strength(password)) return fail(*weak);
  if (!known_role(role)) return fail(ROLE_RULE);
  const std::string hash = hash_password(password);  // slow: before the lock
  std::lock_guard lock(mutex_);
  auto users = load_locked();
  // contains also finds a non-object entry of that name, so such a name cannot be reused either.
  if (users.contains(username)) return fail("User '" + username + "' already exists");
  users[username] = {{"password", hash},
                     {"role", role},
                     {"created", iso_local_time_text(clock_.now())},
                     {"last_login", nullptr}};
  save_locked(users);
  return {true, ""};
}

StoreResult UserStore::remove_user(const std::string& username) {
  std::lock_guard lock(mutex_);
  auto users = load_locked();
  auto account = users.find(username);
  if (account == users.end()) return fail("User not found");
  // Only the last admin is protected; a non-admin or non-object entry is always removable.
  if (is_admin(*account) && admin_count(users) <= 1)
    return fail("Cannot remove the last admin account");
  users.erase(account);
  save_locked(users);
  return {true, ""};
}

StoreResult UserStore::set_role(const std::string& username, const std::string& role) {
  if (!known_role(role)) return fail(ROLE_RULE);
  std::lock_guard lock(mutex_);
  auto users = load_locked();
  auto account = users.find(username);
  if (account == users.end() || !account->is_object()) return fail("User not found");
  // Keeping the admin role or promoting to it passes; only demoting the last admin is refused.
  if (role != ROLE_ADMIN && is_admin(*account) && admin_count(users) <= 1)
    return fail("Cannot change the role of the last admin account");
  (*account)["role"] = role;
  save_locked(users);
  return {true, ""};
}

bool UserStore::password_matches(const std::string& username, const std::string& password) {
  std::optional<std::string> hash;
  {
    std::lock_guard lock(mutex_);
    const auto users = load_locked();
    const auto account = users.find(username);
    if (account != users.end() && account->is_object()) hash = stored_hash(*account);
  }
  // Both paths run a full verify so timing is alike; has_value is tested after the verify, so an
  // unknown name is rejected even if the decoy matched.
  return verify_password(hash ? *hash : decoy_hash(), password) && hash.has_value();
}

StoreResult UserStore::change_password(const std::string& username,
                                       const std::string& new_password) {
  if (auto weak = check_password_strength(new_password)) return fail(*weak);
  const std::string hash = hash_password(new_password);  // slow: before the lock
  std::lock_guard lock(mutex_);
  auto users = load_locked();
  auto account = users.find(username);
  if (account == users.end() || !account->is_object()) return fail("User not found");
  (*account)["password"] = hash;
  // Every session of the account made before this change ends.
  (*account)["session_generation"] = generation_of(*account) + 1;
  // The generation is raised from its current value, where an absent or malformed one counts as 0,
  // so the first change stores 1.
  save_locked(users);
  // The generated first password has served its purpose once "admin"
  // chose a password of its own.
  if (username == "admin") {
    std::error_code ignored;
    // The error_code overload keeps a missing or unremovable file from throwing after the new
    // password was already saved.
    std::filesystem::remove(initial_password_path(), ignored);
  }
  return {true, ""};
}

nlohmann::json UserStore::list_users() {
  std::lock_guard lock(mutex_);
  auto users = load_locked();
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [name, entry] : users.items()) {
    // A missing key, or an entry that is not an object, gives the default passed in; contains is
    // checked first because the const [] lookup needs the key present. The role defaults to null,
    // the two times to empty text.
    auto member = [&](const char* key, nlohmann::json missing) -> nlohmann::json {
      if (!entry.is_object() || !entry.contains(key)) return missing;
      return nlohmann::json(entry[key]);
    };
    list.push_back({{"username", name},
                    {"role", member("role", nullptr)},
                    {"created", member("created", "")},
                    {"last_login", member("last_login", "")}});
  }
  return list;
}

}  // namespace quelmo
