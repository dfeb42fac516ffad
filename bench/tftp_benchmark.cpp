// Our TFTP server against Debian's tftpd-hpa (in.tftpd), both on loopback,
// with the same client (tftp-hpa's tftp): a 1 MB and a 30 MB file fetched
// and stored, each timed as the median of three runs. Prints each time and
// the ratio ours / theirs (goal: within 1.2).
//
// Run: scripts/tftp-benchmark   (fetches in.tftpd into build/ when it is not
// installed; as root, since in.tftpd wants to change user)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "backup/tftp_server.h"
#include "common/process_runner.h"

namespace fs = std::filesystem;

namespace {

// Each transfer is timed this many times and the middle time is kept; each file also gets this
// many read and write grants.
constexpr int RUNS = 3;
// The other server is started on this fixed port, while ours picks a free one.
constexpr int THEIR_PORT = 16969;

// Runs `command` RUNS times and returns the median: the sorted times {0.9, 1.0, 1.2} give times[1]
// = 1.0. A failed run prints the client's output and exits the program with status 1, so no ratio
// is ever taken from a failed transfer.
double median_seconds(const std::vector<std::string>& command) {
  std::vector<double> times;
  for (int run = 0; run < RUNS; ++run) {
    const auto start = std::chrono::steady_clock::now();
    const auto result = quelmo::run_process(command, {.timeout_seconds = 300});
    times.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!result.succeeded()) {
      std::fprintf(stderr, "failed: %s\n%s%s\n", command.back().c_str(), result.out.c_str(),
                   result.err.c_str());
      std::exit(1);
    }
  }
  std::sort(times.begin(), times.end());
  return times[RUNS / 2];
}

// A one-shot client in binary mode. "get" writes `remote` to `local`, and "put" sends `local` as
// `remote`, so the order of the last two arguments differs.
std::vector<std::string> tftp(int port, const std::string& verb, const std::string& local,
                              const std::string& remote) {
  return verb == "get"
             ? std::vector<std::string>{"tftp", "-m",  "binary", "127.0.0.1", std::to_string(port),
                                        "-c",   "get", remote,   local}
             : std::vector<std::string>{"tftp", "-m",  "binary", "127.0.0.1", std::to_string(port),
                                        "-c",   "put", local,    remote};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tftp_benchmark PATH-TO-in.tftpd\n");
    return 2;
  }
  const fs::path work =
      fs::temp_directory_path() / ("quelmo-tftp-bench-" + std::to_string(::getpid()));
  const fs::path ours_root = work / "ours", theirs_root = work / "theirs", local = work / "local";
  for (const auto& folder : {ours_root, theirs_root, local}) fs::create_directories(folder);
  // Opened to everyone so the other server, started with "--create", can write the uploaded files.
  fs::permissions(theirs_root, fs::perms::all);

  const std::vector<std::pair<std::string, std::size_t>> files = {{"one_mb.cfg", 1u << 20},
                                                                  {"thirty_mb.cfg", 30u << 20}};
  for (const auto& [name, size] : files) {
    std::string bytes(size, '\0');
    // Repeats the 13-byte line "hostname sw1\n" to fill `size` bytes, so all three folders hold
    // the same content.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>("hostname sw1\n"[i % 13]);
    for (const auto& folder : {ours_root, theirs_root, local})
      std::ofstream(folder / name, std::ios::binary) << bytes;
  }

  quelmo::TftpGrants grants;
  quelmo::TftpServer ours(ours_root, grants, "127.0.0.1", 0);
  ours.start();
  // The grants are kept in `held` until main returns.
  std::vector<quelmo::TftpGrants::Grant> held;
  // A grant admits one transfer: one for each run.
  for (const auto& [name, size] : files) {
    for (int run = 0; run < RUNS; ++run) {
      held.push_back(grants.allow_read(name, {"127.0.0.1"}));
      held.push_back(grants.allow_write("up_" + name, {"127.0.0.1"}));
    }
  }
  // The child replaces itself with the other server in the foreground, so the parent can stop it
  // with SIGTERM and reap it; 127 signals a failed exec.
  const pid_t theirs = fork();
  if (theirs == 0) {
    execl(argv[1], "in.tftpd", "--foreground", "--address",
          ("127.0.0.1:" + std::to_string(THEIR_PORT)).c_str(), "--secure", "--create", "--user",
          "root", theirs_root.c_str(), nullptr);
    _exit(127);
  }
  // A fixed pause gives the child time to bind its port before the first transfer, since nothing
  // checks that it is ready.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  int status = 0;
  for (const auto& [name, size] : files) {
    for (const std::string verb : {"get", "put"}) {
      // Uploads use the "up_" names the write grants cover, and downloads land as "got_" files so
      // the local source files are left as they are.
      const std::string remote = verb == "get" ? name : "up_" + name;
      const std::string target = (local / (verb == "get" ? "got_" + name : name)).string();
      const double our_time = median_seconds(tftp(ours.port(), verb, target, remote));
      const double their_time = median_seconds(tftp(THEIR_PORT, verb, target, remote));
      const double ratio = our_time / their_time;
      std::printf("%-3s %-13s ours %.3f s, tftpd-hpa %.3f s, ratio %.2f\n", verb.c_str(),
                  name.c_str(), our_time, their_time, ratio);
      // One slow transfer sets the exit status but still lets the remaining transfers and the
      // cleanup run.
      if (ratio > 1.2) status = 1;
    }
  }
  kill(theirs, SIGTERM);
  waitpid(theirs, nullptr, 0);
  fs::remove_all(work);
  return status;
}
