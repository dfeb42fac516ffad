// The data directory (~/Quelmo/) and the files every part of the program
// finds in it, and the session-signing key kept there.
#pragma once

#include <filesystem>
#include <string>

namespace quelmo {

struct DataDir {
  std::filesystem::path root;     // ~/Quelmo
  std::filesystem::path backups;  // ~/Quelmo/backups

  std::filesystem::path file(const std::string& name) const { return root / name; }
};

// The home folder of the user running the process: $HOME, else the
// password database.
std::filesystem::path home_directory();

// Creates the data folder `root` and its "backups" folder with any missing
// parents. Throws std::filesystem::filesystem_error with the operating
// system's error.
DataDir create_data_dir_at(const std::filesystem::path& root);

// The same for the default folder of `home`: `<home>/Quelmo`.
DataDir create_data_dir(const std::filesystem::path& home);

// Reads "secret.key" from the data directory, creating it first (64
// lower-case hex characters from a secure random source, mode 0600, no line
// end) when it does not exist. Returns the key with surrounding white space
// removed. Throws std::system_error when it cannot be created or read.
std::string load_or_create_secret_key(const DataDir& dir);

}  // namespace quelmo
