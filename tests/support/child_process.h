// Starting and stopping the peer processes of the test fixtures (snmpsimd,
// the SMTP server): by PID, never by name.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace quelmo::test {

// Starts `args` (args[0] looked up on the PATH) with standard input from
// /dev/null and standard output and error into `output_file`. Throws
// std::runtime_error when it cannot be started.
pid_t spawn_child(std::vector<std::string> args, const std::string& output_file);

// True when the child has already ended (it is then reaped).
bool child_exited(pid_t pid);

// Asks the child to end (SIGTERM), waits up to five seconds, then kills it,
// and reaps it. Does nothing for a PID of 0 or less.
void stop_child(pid_t pid);

}  // namespace quelmo::test
