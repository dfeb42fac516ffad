// quelmo: the switch monitor's one process. It takes no options; its data
// lives in ~/Quelmo/ and it serves the dashboard on port 5001.
#include <sys/resource.h>

#include <csignal>
#include <iostream>

#include "app/app.h"

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  // Idle dashboard connections wait in one poll loop and cost a file
  // descriptor each: allow as many as the system lets this user have.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  try {
    quelmo::App app;
    app.start(std::cout);
    app.serve();
  } catch (const std::exception& e) {
    std::cerr << "quelmo: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
