// quelmo: the switch monitor's one process. Its data lives in ~/Quelmo/ and
// it serves the dashboard on port 5001.
#include <arpa/inet.h>
#include <malloc.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "app/app.h"

namespace {

constexpr const char* USAGE =
    "usage: quelmo [--tftp-address ADDRESS]\n"
    "  --tftp-address ADDRESS  IPv4 address switches are told to send backups to\n"
    "                          (also QUELMO_TFTP_ADDRESS; default: this host's address\n"
    "                          on its default route)\n";

bool is_ipv4(const std::string& text) {
  in_addr address{};
  return ::inet_pton(AF_INET, text.c_str(), &address) == 1;
}

// Fills `options` from the command line and the environment; false (with
// the reason and the usage written) when they cannot be used.
bool read_options(int argc, char** argv, quelmo::AppOptions& options) {
  if (const char* from_environment = std::getenv("QUELMO_TFTP_ADDRESS")) {
    options.tftp_address = from_environment;
  }
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << USAGE;
      std::exit(0);
    }
    if (arg == "--tftp-address" && i + 1 < argc) {
      options.tftp_address = argv[++i];
    } else if (arg.starts_with("--tftp-address=")) {
      options.tftp_address = arg.substr(std::strlen("--tftp-address="));
    } else {
      std::cerr << "quelmo: unknown option " << arg << "\n" << USAGE;
      return false;
    }
  }
  if (!options.tftp_address.empty() && !is_ipv4(options.tftp_address)) {
    std::cerr << "quelmo: the TFTP address must be an IPv4 address: " << options.tftp_address
              << "\n"
              << USAGE;
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  quelmo::AppOptions options;
  if (!read_options(argc, argv, options)) return 2;
  std::signal(SIGPIPE, SIG_IGN);
  // Idle dashboard connections wait in one poll loop and cost a file
  // descriptor each: allow as many as the system lets this user have.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  // Large answers (a metrics scrape, the switch list) are made and freed by
  // request threads. Above a fixed 1 MB they get pages of their own, which
  // go back to the system when freed; glibc would otherwise raise the
  // threshold after the first such block and keep every later one in its
  // arenas for good.
  ::mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
  try {
    quelmo::App app(options);
    app.start(std::cout);
    app.serve();
  } catch (const std::exception& e) {
    std::cerr << "quelmo: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
