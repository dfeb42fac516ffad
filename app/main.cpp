// quelmo: the switch monitor's one process. Its data lives in ~/Quelmo/ (or
// --data-dir) and it serves the dashboard on 0.0.0.0:5001 (or --listen),
// over HTTPS when given a certificate and key.
#include <malloc.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/command_line.h"
#include "app/version.h"

namespace {

quelmo::AppOptions app_options(const quelmo::CommandLineOptions& given) {
  quelmo::AppOptions options;
  options.http_host = given.listen_host;
  options.http_port = given.listen_port;
  if (!given.data_dir.empty()) options.data_dir = std::filesystem::absolute(given.data_dir);
  options.tls_certificate = given.tls_certificate;
  options.tls_key = given.tls_key;
  options.tftp_address = given.tftp_address;
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  quelmo::CommandLineOptions defaults;
  if (const char* from_environment = std::getenv("QUELMO_TFTP_ADDRESS")) {
    defaults.tftp_address = from_environment;
  }
  const auto command_line =
      quelmo::parse_command_line(std::vector<std::string>(argv + 1, argv + argc), defaults);
  switch (command_line.action) {
    case quelmo::CommandLineAction::help:
      std::cout << quelmo::command_line_usage();
      return 0;
    case quelmo::CommandLineAction::version:
      std::cout << quelmo::version_line() << "\n";
      return 0;
    case quelmo::CommandLineAction::error:
      std::cerr << "quelmo: " << command_line.error << "\n" << quelmo::command_line_usage();
      return 2;
    case quelmo::CommandLineAction::run:
      break;
  }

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
    quelmo::App app(app_options(command_line.options));
    app.start(std::cout);
    app.serve();
  } catch (const std::exception& e) {
    std::cerr << "quelmo: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
