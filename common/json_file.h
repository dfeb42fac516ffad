// Reading and writing the JSON data files of the data directory. Files are
// written whole and atomically (temporary file in the same folder, fsync,
// rename), with two-space indentation, non-ASCII characters as \u escapes
// and no final line feed. Credential files are created with mode 0600
// before any byte is written.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace quelmo {

enum class FileMode { normal, owner_only };

// Writes `value` to `path`, replacing the file. Creates missing parent
// folders. Throws std::system_error (with the operating system's error) when
// the file cannot be written; the old file is then left as it was.
void write_json_file(const std::filesystem::path& path, const nlohmann::ordered_json& value,
                     FileMode mode = FileMode::normal);

// Writes `text` to `path` atomically, the same way.
void write_text_file(const std::filesystem::path& path, const std::string& text,
                     FileMode mode = FileMode::normal);

// Reads and parses `path`. Throws std::system_error when it cannot be read
// and nlohmann::json::parse_error when it is not JSON.
nlohmann::ordered_json read_json_file(const std::filesystem::path& path);

// Reads the whole file. Throws std::system_error when it cannot be read.
std::string read_text_file(const std::filesystem::path& path);

// The text form of the data files: two-space indentation, ASCII only.
std::string to_file_text(const nlohmann::ordered_json& value);

}  // namespace quelmo
