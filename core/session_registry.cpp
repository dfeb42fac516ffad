/*
 * Decides whether a cookie's session data still stands for an account. resolve first checks the
 * session id against revoked_ under mutex_, then asks the lookup installed by set_account_lookup
 * for the current role and generation. revoke records an id with its keep time, prunes expired ids
 * and rewrites the whole file while it still holds the lock, so the map and the file stay in step.
 */
#include "core/session_registry.h"

#include <nlohmann/json.hpp>

#include "common/json_file.h"
#include "common/log.h"
#include "common/random.h"
#include "core/session.h"

namespace quelmo {
namespace {

auto logger() {
  static auto instance = log::get("core.sessions");
  return instance;
}

long long epoch_seconds(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// A revoked id must outlive every cookie of its session: the newest one was
// signed at the latest now, and cookies signed a little in the future are
// accepted too.
constexpr auto REVOKED_KEEP = SESSION_LIFETIME + std::chrono::minutes(10);

}  // namespace

SessionRegistry::SessionRegistry(std::filesystem::path revoked_file, const Clock& clock)
    : revoked_file_(std::move(revoked_file)), clock_(clock) {
  std::error_code missing;
  if (!std::filesystem::exists(revoked_file_, missing)) return;
  try {
    const auto stored = read_json_file(revoked_file_);
    if (!stored.is_object()) throw std::runtime_error("not a JSON object");
    // Entries whose keep time is not an integer are skipped one by one.
    for (const auto& [id, until] : stored.items())
      if (until.is_number_integer()) revoked_[id] = until.get<long long>();
  } catch (const std::exception&) {
    // A file that cannot be read, or is not an object, is logged, and the registry starts anyway.
    logger()->error("Could not read {}; logged-out sessions are not known", revoked_file_.string());
  }
}

void SessionRegistry::set_account_lookup(AccountLookup lookup) { lookup_ = std::move(lookup); }

std::optional<AccountStanding> SessionRegistry::standing(const std::string& username) const {
  // Without a lookup no account exists, so every resolve fails.
  if (!lookup_) return std::nullopt;
  return lookup_(username);
}

std::optional<SessionUser> SessionRegistry::resolve(const nlohmann::json& data) const {
  auto user = data.find("user");
  auto id = data.find("sid");
  auto generation = data.find("gen");
  if (user == data.end() || !user->is_object() || id == data.end() || !id->is_string() ||
      id->get_ref<const std::string&>().empty() || generation == data.end() ||
      !generation->is_number_unsigned())
    return std::nullopt;
  auto name = user->find("username");
  if (name == user->end() || !name->is_string()) return std::nullopt;
  {
    std::lock_guard lock(mutex_);
    // The lock is released here, before the lookup, so a slow lookup never blocks revoke or
    // another resolve.
    if (revoked_.count(id->get<std::string>())) return std::nullopt;
  }
  const auto account = standing(name->get<std::string>());
  // A cookie carrying gen 3 fails as soon as the account's generation reaches 4.
  if (!account || account->generation != generation->get<std::uint64_t>()) return std::nullopt;
  return SessionUser{name->get<std::string>(), account->role, account->generation,
                     id->get<std::string>()};
}

nlohmann::json SessionRegistry::data_of(const SessionUser& user) {
  return {{"user", {{"username", user.username}, {"role", user.role}}},
          {"gen", user.generation},
          {"sid", user.id}};
}

std::string SessionRegistry::new_id() { return random_hex(16); }

void SessionRegistry::revoke(const std::string& id) {
  if (id.empty()) return;
  const TimePoint now = clock_.now();
  std::lock_guard lock(mutex_);
  // Kept until now plus the lifetime plus ten minutes, in epoch seconds; revoking the same id
  // again only moves that time later.
  revoked_[id] = epoch_seconds(now + REVOKED_KEEP);
  prune_locked(now);
  nlohmann::ordered_json stored = nlohmann::ordered_json::object();
  for (const auto& [revoked_id, until] : revoked_) stored[revoked_id] = until;
  write_json_file(revoked_file_, stored, FileMode::owner_only);
}

void SessionRegistry::prune_locked(TimePoint now) {
  const long long seconds = epoch_seconds(now);
  // Drops ids whose keep time has passed, so the file does not grow with every logout.
  std::erase_if(revoked_, [seconds](const auto& entry) { return entry.second < seconds; });
}

}  // namespace quelmo
