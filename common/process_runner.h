// Runs an outside program directly (no shell) from an argument vector, with
// its output captured and the whole run bounded by a time-out. Used for every
// outside command of the program (snmpwalk, arp, ping, traceroute, iperf3).
//
// The child runs with standard input from /dev/null, LC_ALL=C added to the
// environment (so that tools print their untranslated messages and numbers),
// and in a process group of its own: at the time-out the whole group is
// killed with SIGKILL, so helpers the program started end with it.
//
// Safe to call from several threads at once: each call owns its pipes and
// its child, and the pipes are close-on-exec so no other child inherits them.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace quelmo {

struct ProcessOptions {
  // Limit for the whole run, from start to the end of the child; 0 or less
  // kills the child at its first wait.
  double timeout_seconds = 10;
  // Bytes kept of each of standard output and standard error; the rest is
  // read and dropped, so a talkative child never blocks on a full pipe.
  std::size_t max_output_bytes = 8 * 1024 * 1024;
  // "NAME=value" entries given to the child besides the parent's
  // environment, replacing the parent's entries of the same names.
  std::vector<std::string> environment{};
};

struct ProcessResult {
  // False when the program could not be started (not found, not executable,
  // no resources); `error` then says why and nothing else is set.
  bool started = false;
  std::string error;
  bool timed_out = false;  // killed at the time-out
  bool exited = false;     // ended through exit(); exit_status is then its code
  int exit_status = -1;
  int signal = 0;  // the signal that ended the child, 0 when it exited
  std::string out;
  std::string err;

  // Started, ended by itself in time, with exit status 0.
  bool succeeded() const { return started && !timed_out && exited && exit_status == 0; }
};

// Runs `args` (args[0] looked up on the PATH unless it holds a "/") and
// waits for it to end or for the time-out. Never throws for a failure of the
// child; REQUIRES: `args` is not empty.
ProcessResult run_process(const std::vector<std::string>& args, const ProcessOptions& options = {});

}  // namespace quelmo
