/*
 * POSIX helpers to launch a program, poll whether it has ended, and stop it. spawn_child searches
 * PATH, gives the child /dev/null as stdin and sends stdout and stderr to one truncated file.
 * child_exited polls without blocking and reaps the child once it has ended. stop_child sends
 * SIGTERM, then SIGKILL after 5 seconds.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace quelmo::test {

pid_t spawn_child(std::vector<std::string> args, const std::string& output_file) {
  std::vector<char*> argv;
  // args is taken by value, so its strings outlive the spawn and data() gives the writable char
  // pointers argv needs.
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output_file.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // File actions run in order, so stderr is duplicated from the already opened log.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  const int failed = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns an error number instead of setting errno.
  if (failed != 0) {
    throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(failed));
  }
  return pid;
}

bool child_exited(pid_t pid) {
  int status = 0;
  // False while the child still runs, and also when waitpid fails.
  return waitpid(pid, &status, WNOHANG) == pid;
}

void stop_child(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int status = 0;
  // The loop ends once waitpid returns the pid, or -1 when the child was already reaped.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace quelmo::test
