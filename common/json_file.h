// Reading and writing the JSON data files of the data directory. Files are
// written whole and atomically (temporary file in the same folder, fsync,
// rename, fsync of the folder), with two-space indentation, non-ASCII
// characters as \u escapes and no final line feed. Credential files are
// created with mode 0600 before any byte is written.
//
// Writes of one file are serialised within the process by that file's
// FileLock; a caller that builds what it writes from shared state holds the
// lock around both, so that of two saves at the same moment the later
// snapshot is the one left in the file. A data file that exists but cannot
// be used is moved aside (load_json_data_file), never silently replaced.
// Safe to call from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

namespace quelmo {

enum class FileMode { normal, owner_only };

// The write turn of one file in this process, held from construction to
// destruction. Every write through this module takes it; a thread that
// holds it may write the file (the lock is re-entrant within one thread).
// Files are told apart by their absolute path as given (no links resolved).
// Lock order: take it before any lock of the state the file is built from.
class FileLock {
 public:
  explicit FileLock(const std::filesystem::path& path);
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  std::shared_ptr<std::recursive_mutex> mutex_;
  std::unique_lock<std::recursive_mutex> lock_;
};

// Writes `value` to `path`, replacing the file, under the file's FileLock.
// Creates missing parent folders. Throws std::system_error (with the
// operating system's error) when the file cannot be written; the old file is
// then left as it was.
void write_json_file(const std::filesystem::path& path, const nlohmann::ordered_json& value,
                     FileMode mode = FileMode::normal);

// Writes `text` to `path` atomically, the same way.
void write_text_file(const std::filesystem::path& path, const std::string& text,
                     FileMode mode = FileMode::normal);

// Reads and parses `path`. Throws std::system_error when it cannot be read
// and nlohmann::json::parse_error when it is not JSON.
nlohmann::ordered_json read_json_file(const std::filesystem::path& path);

// Removes the temporary files that writes cut off by a crash or a kill left
// in `folder` ("<name>.tmp.<pid>.<n>"; the file <name> itself was never
// touched by them). REQUIRES: no other process writes in `folder`. Returns
// how many were removed; never throws.
int remove_stale_temporary_files(const std::filesystem::path& folder);

// Reads the whole file. Throws std::system_error when it cannot be read.
std::string read_text_file(const std::filesystem::path& path);

// The text form of the data files: two-space indentation, ASCII only.
std::string to_file_text(const nlohmann::ordered_json& value);

// How load_json_data_file went.
struct DataFileLoad {
  enum Status { loaded, missing, damaged };
  Status status;
  // When damaged: the file, why it could not be used and where it was moved,
  // for the caller's log line. Never holds any of the file's bytes.
  std::string problem;
};

// Reads and parses the data file `path` and hands the value to `use`, which
// throws (any std::exception, with a message of its own that holds none of
// the value's texts) when the value does not hold what the file must. All
// of it runs under the file's FileLock, so no save slips in between.
// - No file: `missing`; `use` is not called.
// - The file cannot be read or parsed, or `use` throws: the file is moved
//   to "<name>.corrupt-<YYYYmmdd-HHMMSS>" in the same folder (local time;
//   "-2", "-3", ... appended when that name is taken, so nothing is
//   overwritten), the folder is synced, and the result is `damaged`. What
//   `use` did before it threw stays done. When the move itself fails, the
//   problem says so and the file stays where it was.
// Parse errors are described by their byte position only: the parser's own
// message can quote bytes of the file (a password, a community).
DataFileLoad load_json_data_file(const std::filesystem::path& path,
                                 const std::function<void(const nlohmann::ordered_json&)>& use);

}  // namespace quelmo
