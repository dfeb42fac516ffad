/*
 * Finds the user's home, creates the data and backups folders under it, and loads the
 * session-signing key file there, creating it on first use.
 */
#include "core/data_dir.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "common/json_file.h"
#include "common/random.h"

namespace quelmo {

std::filesystem::path home_directory() {
  // An unset or empty HOME falls back to the password database entry of the real user id.
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return entry->pw_dir;
  throw std::system_error(ENOENT, std::generic_category(), "no home directory");
}

DataDir create_data_dir_at(const std::filesystem::path& root) {
  DataDir dir{root, root / "backups"};
  std::filesystem::create_directories(dir.root);
  std::filesystem::create_directories(dir.backups);
  return dir;
}

DataDir create_data_dir(const std::filesystem::path& home) {
  return create_data_dir_at(home / "Quelmo");
}

std::string load_or_create_secret_key(const DataDir& dir) {
  const auto path = dir.file("secret.key");
  if (!std::filesystem::exists(path)) {
    write_text_file(path, random_hex(32), FileMode::owner_only);
  }
  std::string key = read_text_file(path);
  // Surrounding white space is cut so a line end added by hand-editing does not change the key; a
  // file holding only white space throws.
  const auto begin = key.find_first_not_of(" \t\r\n\v\f");
  const auto end = key.find_last_not_of(" \t\r\n\v\f");
  if (begin == std::string::npos) {
    throw std::system_error(EINVAL, std::generic_category(), path.string() + " is empty");
  }
  return key.substr(begin, end - begin + 1);
}

}  // namespace quelmo
