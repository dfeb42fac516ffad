/*
 * Runs an argument vector through posix_spawnp and reads the child's standard output and error
 * until both reach end of file, then reaps the child, all against one deadline. The child gets a
 * process group of its own, default handling for a few signals, and an environment set to the C
 * locale. The parent closes its write ends and polls the read ends, draining each into a capped
 * string. If poll times out, or the child still runs at the deadline after closing its pipes, the
 * whole group gets SIGKILL. The result then records the exit status or the signal.
 */
#include "common/process_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace quelmo {
namespace {

using Clock = std::chrono::steady_clock;

// The parent's environment with LC_ALL replaced by "C" and `extra` added in
// place of the entries of the same names.
std::vector<std::string> child_environment(const std::vector<std::string>& extra) {
  // The prefixes include the '=', so LC_ALL= drops LC_ALL=de_DE but keeps a variable such as
  // LC_ALLX. An extra entry "TZ=UTC" adds the prefix TZ=.
  std::vector<std::string> replaced = {"LC_ALL="};
  for (const auto& entry : extra) replaced.push_back(entry.substr(0, entry.find('=') + 1));
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const bool kept = std::none_of(replaced.begin(), replaced.end(), [&](const std::string& name) {
      return std::strncmp(*entry, name.c_str(), name.size()) == 0;
    });
    if (kept) env.emplace_back(*entry);
  }
  // These are appended after the filter, with the extras last, so each replaced name appears once,
  // with its new value.
  env.emplace_back("LC_ALL=C");
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// The pointers aim into `texts`, which must stay alive and unresized until the spawn call has used
// them. The trailing null ends the array, as execve expects.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (std::string& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

// Owns both ends of a pipe and closes whichever is still open, so every early return of
// run_process releases them.
struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
};

// Reads what `fd` holds now into `sink` (up to `limit` bytes kept). False at
// end of file or on a read error.
bool drain(int fd, std::string& sink, std::size_t limit) {
  char buffer[8192];
  const ssize_t count = ::read(fd, buffer, sizeof buffer);
  // An interrupted read, or one with nothing to read, keeps the stream open for the next poll. Any
  // other error counts as end of file.
  if (count < 0) return errno == EINTR || errno == EAGAIN;
  if (count == 0) return false;
  // Bytes past the limit are read and dropped, which keeps the pipe flowing. With limit 10, 8
  // bytes kept and 5 read, 2 are appended.
  const std::size_t room = limit > sink.size() ? limit - sink.size() : 0;
  sink.append(buffer, std::min(room, static_cast<std::size_t>(count)));
  return true;
}

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // Capped at 1,000,000 ms so the value fits poll's int argument. A passed deadline gives 0, and
  // poll then returns at once.
  return left.count() > 0 ? static_cast<int>(std::min<long long>(left.count(), 1'000'000)) : 0;
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& args, const ProcessOptions& options) {
  if (args.empty()) throw std::invalid_argument("run_process needs a program");
  ProcessResult result;
  // A negative time-out counts as 0. A time-out of 0.5 seconds gives a deadline 500 ms from now.
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(std::max(0.0, options.timeout_seconds)));

  Pipe out_pipe, err_pipe;
  int fds[2];
  // Close-on-exec keeps children spawned by other threads from inheriting these ends. dup2 in the
  // file actions gives this child descriptors without the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    result.error = std::string("cannot create a pipe: ") + std::strerror(errno);
    return result;
  }
  out_pipe.read = fds[0];
  out_pipe.write = fds[1];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    result.error = std::string("cannot create a pipe: ") + std::strerror(errno);
    return result;
  }
  err_pipe.read = fds[0];
  err_pipe.write = fds[1];

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe.write, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe.write, STDERR_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A group of its own, so that the time-out can kill what the child started.
  posix_spawnattr_setpgroup(&attributes, 0);
  // The child starts with default signal handling whatever the parent set.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  sigset_t no_mask;
  sigemptyset(&no_mask);
  posix_spawnattr_setsigmask(&attributes, &no_mask);
  // The attributes set above take effect only with these flags. SETPGROUP with group 0 makes the
  // child's pid its group id, which kill(-pid) relies on.
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  // A copy, because the spawn call takes mutable char pointers.
  std::vector<std::string> argv_texts = args;
  std::vector<std::string> env_texts = child_environment(options.environment);
  std::vector<char*> argv = pointers(argv_texts);
  std::vector<char*> envp = pointers(env_texts);
  pid_t pid = -1;
  // posix_spawnp returns its error number instead of setting errno, so the message below uses
  // strerror(spawn_error).
  const int spawn_error =
      ::posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawn_error != 0) {
    result.error = "cannot start " + args[0] + ": " + std::strerror(spawn_error);
    return result;
  }
  result.started = true;
  // Only the child writes now: end of file comes when it (and its group) closes them.
  ::close(out_pipe.write);
  out_pipe.write = -1;
  ::close(err_pipe.write);
  err_pipe.write = -1;

  bool out_open = true, err_open = true;
  while ((out_open || err_open) && !result.timed_out) {
    // poll skips an entry with a negative descriptor, so a stream that has ended is no longer
    // watched.
    pollfd watched[2] = {{out_open ? out_pipe.read : -1, POLLIN, 0},
                         {err_open ? err_pipe.read : -1, POLLIN, 0}};
    const int ready = ::poll(watched, 2, remaining_ms(deadline));
    if (ready < 0 && errno != EINTR) break;
    if (ready == 0) {
      result.timed_out = true;
      break;
    }
    // POLLHUP and POLLERR are drained too, because end of file shows up as a read of 0, and that
    // read closes the stream.
    if (out_open && (watched[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      out_open = drain(out_pipe.read, result.out, options.max_output_bytes);
    }
    if (err_open && (watched[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      err_open = drain(err_pipe.read, result.err, options.max_output_bytes);
    }
  }

  // The pipes are closed; the child may still run (it closed them itself).
  // The group is killed before the leader is reaped, while its id is sure.
  if (result.timed_out) ::kill(-pid, SIGKILL);
  int status = 0;
  while (true) {
    // WNOHANG with short sleeps keeps the deadline in force for a child that closed its pipes but
    // still runs.
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0) {
      if (errno == EINTR) continue;
      result.error = std::string("cannot wait for the child: ") + std::strerror(errno);
      return result;
    }
    if (!result.timed_out && remaining_ms(deadline) == 0) {
      result.timed_out = true;
      ::kill(-pid, SIGKILL);
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A child killed at the time-out ends by a signal, so exited stays false and signal holds
  // SIGKILL.
  if (WIFEXITED(status)) {
    result.exited = true;
    result.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

}  // namespace quelmo
