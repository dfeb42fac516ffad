// quelmo: the switch monitor's one process. It takes no options; its data
// lives in ~/Quelmo/ and it serves the dashboard on port 5001.
#include <csignal>
#include <iostream>

#include "app/app.h"

int main() {
  std::signal(SIGPIPE, SIG_IGN);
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
