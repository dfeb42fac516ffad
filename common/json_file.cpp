#include "common/json_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <system_error>

#include "common/log.h"

namespace quelmo {
namespace {

auto logger() {
  static auto instance = log::get("common.json_file");
  return instance;
}

[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// One mutex per file path, alive while any FileLock of that path is. The
// table is process-wide on purpose: every writer of a path must meet at the
// same mutex. It is never destroyed, so a thread still saving while the
// process exits finds it intact.
std::shared_ptr<std::recursive_mutex> mutex_for(const std::filesystem::path& path) {
  static auto* registry_mutex = new std::mutex;
  static auto* registry = new std::map<std::string, std::weak_ptr<std::recursive_mutex>>;
  std::error_code ignored;
  auto absolute = std::filesystem::absolute(path, ignored);
  const std::string key = (absolute.empty() ? path : absolute).lexically_normal().string();

  std::lock_guard lock(*registry_mutex);
  auto& slot = (*registry)[key];
  if (auto existing = slot.lock()) return existing;
  auto created = std::make_shared<std::recursive_mutex>();
  slot = created;
  // Forget the paths nobody holds any more, so the table stays small.
  std::erase_if(*registry, [](const auto& entry) { return entry.second.expired(); });
  return created;
}

// Makes a rename in the folder of `path` survive a power cut. A failure
// only weakens that promise (the file itself was written), so it is logged.
void sync_folder(const std::filesystem::path& path) {
  const auto folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) {
    logger()->warn("Could not sync folder {}: {}", folder.string(),
                   std::generic_category().message(errno));
  }
  if (fd >= 0) ::close(fd);
}

std::string local_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
  return text;
}

// Moves `path` to a free "<name>.corrupt-<stamp>[-N]" beside it and returns
// that name. A hard link claims the new name, so an existing file is never
// replaced. Throws std::system_error when the move fails.
std::filesystem::path move_aside(const std::filesystem::path& path) {
  const std::string base = path.string() + ".corrupt-" + local_stamp();
  for (int n = 1;; ++n) {
    const std::string candidate = n == 1 ? base : base + "-" + std::to_string(n);
    if (::link(path.c_str(), candidate.c_str()) == 0) {
      if (::unlink(path.c_str()) != 0) throw_errno(path.string());
      sync_folder(path);
      return candidate;
    }
    if (errno == EEXIST) continue;
    if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP) throw_errno(candidate);
    // A file system without hard links: rename to a name that is free now.
    std::error_code ignored;
    if (std::filesystem::exists(candidate, ignored)) continue;
    if (::rename(path.c_str(), candidate.c_str()) != 0) throw_errno(candidate);
    sync_folder(path);
    return candidate;
  }
}

// Why a data file could not be used, in words that quote none of its bytes.
std::string describe_problem(const std::exception& error) {
  if (const auto* parse = dynamic_cast<const nlohmann::json::parse_error*>(&error))
    return "is not valid JSON (error at byte " + std::to_string(parse->byte) + ")";
  if (const auto* other = dynamic_cast<const nlohmann::json::exception*>(&error))
    return "holds a value of the wrong type (JSON error " + std::to_string(other->id) + ")";
  if (const auto* system = dynamic_cast<const std::system_error*>(&error))
    return "cannot be read (" + system->code().message() + ")";
  return "cannot be used (" + std::string(error.what()) + ")";
}

}  // namespace

FileLock::FileLock(const std::filesystem::path& path) : mutex_(mutex_for(path)), lock_(*mutex_) {}

std::string to_file_text(const nlohmann::ordered_json& value) {
  return value.dump(2, ' ', /*ensure_ascii=*/true);
}

void write_text_file(const std::filesystem::path& path, const std::string& text, FileMode mode) {
  FileLock turn(path);
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  static std::atomic<unsigned> counter{0};
  std::string temp = path.string() + ".tmp." + std::to_string(::getpid()) + "." +
                     std::to_string(counter.fetch_add(1));
  const mode_t perms = mode == FileMode::owner_only ? 0600 : 0644;
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perms);
  if (fd < 0) throw_errno(temp);
  if (mode == FileMode::owner_only) ::fchmod(fd, 0600);
  size_t written = 0;
  while (written < text.size()) {
    ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      int saved = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      errno = saved;
      throw_errno(temp);
    }
    written += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int saved = errno;
    ::unlink(temp.c_str());
    errno = saved;
    throw_errno(temp);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int saved = errno;
    ::unlink(temp.c_str());
    errno = saved;
    throw_errno(path.string());
  }
  sync_folder(path);
}

void write_json_file(const std::filesystem::path& path, const nlohmann::ordered_json& value,
                     FileMode mode) {
  write_text_file(path, to_file_text(value), mode);
}

int remove_stale_temporary_files(const std::filesystem::path& folder) {
  // The ".tmp.<pid>.<n>" tail that write_text_file gives its temporary files.
  static const std::regex TEMPORARY_NAME(R"(.+\.tmp\.[0-9]+\.[0-9]+)");
  int removed = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    if (!entry.is_regular_file(error)) continue;
    if (!std::regex_match(entry.path().filename().string(), TEMPORARY_NAME)) continue;
    if (std::filesystem::remove(entry.path(), error)) ++removed;
  }
  return removed;
}

std::string read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw_errno(path.string());
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) throw_errno(path.string());
  return out.str();
}

nlohmann::ordered_json read_json_file(const std::filesystem::path& path) {
  return nlohmann::ordered_json::parse(read_text_file(path));
}

DataFileLoad load_json_data_file(const std::filesystem::path& path,
                                 const std::function<void(const nlohmann::ordered_json&)>& use) {
  FileLock turn(path);
  // A file whose presence cannot even be checked is not taken as missing.
  std::error_code unknown;
  if (!std::filesystem::exists(path, unknown) && !unknown) return {DataFileLoad::missing, ""};
  std::string problem;
  try {
    use(read_json_file(path));
    return {DataFileLoad::loaded, ""};
  } catch (const std::exception& error) {
    problem = path.string() + " " + describe_problem(error);
  }
  try {
    problem += "; it was moved to " + move_aside(path).string();
  } catch (const std::system_error& error) {
    problem += "; moving it aside failed (" + error.code().message() + ")";
  }
  return {DataFileLoad::damaged, problem};
}

}  // namespace quelmo
