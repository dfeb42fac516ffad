/*
 * Keeps SSH logins in a JSON file keyed by switch address, reading the whole file again on every
 * get, all and save rather than caching it. load_locked parses through load_json_data_file,
 * skipping entries that are not objects, and logs the problem when the file is damaged. save takes
 * the file lock and then the mutex, merges its one entry into a fresh load and rewrites the whole
 * file owner-only.
 */
#include "backup/ssh_credentials.h"

#include <nlohmann/json.hpp>

#include "common/json_file.h"
#include "common/log.h"

namespace quelmo {
namespace {

auto logger() {
  static auto instance = log::get("backup.creds");
  return instance;
}

// A missing or non-string member reads as "", so an absent "enable" means none.
std::string text_or_empty(const nlohmann::ordered_json& entry, const char* name) {
  const auto member = entry.find(name);
  return member != entry.end() && member->is_string() ? member->get<std::string>() : "";
}

}  // namespace

SshCredentials::SshCredentials(std::filesystem::path file) : file_(std::move(file)) {}

std::map<std::string, SshLogin> SshCredentials::load_locked() const {
  std::map<std::string, SshLogin> logins;
  const auto load = load_json_data_file(file_, [&](const nlohmann::ordered_json& value) {
    if (!value.is_object()) throw std::runtime_error("not a JSON object");
    for (const auto& [ip, entry] : value.items()) {
      if (!entry.is_object()) continue;
      logins[ip] = {text_or_empty(entry, "username"), text_or_empty(entry, "password"),
                    text_or_empty(entry, "enable")};
    }
  });
  if (load.status == DataFileLoad::damaged) logger()->error("{}", load.problem);
  return logins;
}

std::optional<SshLogin> SshCredentials::get(const std::string& ip) const {
  std::lock_guard lock(mutex_);
  const auto logins = load_locked();
  const auto entry = logins.find(ip);
  if (entry == logins.end()) return std::nullopt;
  return entry->second;
}

std::map<std::string, SshLogin> SshCredentials::all() const {
  std::lock_guard lock(mutex_);
  return load_locked();
}

void SshCredentials::save(const std::string& ip, const SshLogin& login) {
  FileLock file_lock(file_);
  std::lock_guard lock(mutex_);
  // Reloading inside both locks keeps entries saved by other calls since the last read.
  auto logins = load_locked();
  logins[ip] = login;
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  // The std::map rewrites addresses in sorted order, whatever order the file had.
  for (const auto& [address, entry] : logins) {
    value[address] = {
        {"username", entry.username}, {"password", entry.password}, {"enable", entry.enable}};
  }
  write_json_file(file_, value, FileMode::owner_only);
}

}  // namespace quelmo
