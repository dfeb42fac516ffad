#include "isolated_network.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "common/process_runner.h"

namespace quelmo::test {
namespace {

const char* const RESOLV_FILE = "/tmp/quelmo-test-resolv.conf";
const char* const HOSTS_FILE = "/tmp/quelmo-test-hosts";
bool entered = false;

std::string resolv_text(const std::string& address, int timeout_seconds, int attempts) {
  return "nameserver " + address + "\noptions timeout:" + std::to_string(timeout_seconds) +
         " attempts:" + std::to_string(attempts) + "\n";
}

void write_file(const std::string& path, const std::string& text) {
  // Written in place (same inode), so a bind mount of it sees the change.
  std::ofstream out(path, std::ios::trunc);
  out << text;
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

void bind_over(const std::string& file, const char* target) {
  if (mount(file.c_str(), target, nullptr, MS_BIND, nullptr) != 0) {
    throw std::runtime_error(std::string("cannot bind over ") + target + ": " +
                             std::strerror(errno));
  }
}

void run(const std::vector<std::string>& command) {
  const ProcessResult result = run_process(command, {.timeout_seconds = 10});
  if (!result.succeeded()) {
    std::string text;
    for (const auto& word : command) text += word + " ";
    throw std::runtime_error("failed: " + text + result.err);
  }
}

void write_sysctl(const std::string& path, const std::string& value) {
  std::ofstream out(path);
  out << value;
  if (!out.flush()) throw std::runtime_error("cannot set " + path);
}

}  // namespace

void enter_isolated_network() {
  if (geteuid() != 0) throw std::runtime_error("an isolated network needs root");
  if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
    throw std::runtime_error(std::string("unshare: ") + std::strerror(errno));
  }
  // Mounts made here stay in this namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    throw std::runtime_error(std::string("cannot make mounts private: ") + std::strerror(errno));
  }
  // A file of this process's own: several test processes may run at once.
  const std::string suffix = "." + std::to_string(getpid());
  write_file(RESOLV_FILE + suffix, resolv_text(NO_NAME_SERVER, 1, 1));
  bind_over(RESOLV_FILE + suffix, "/etc/resolv.conf");
  write_file(HOSTS_FILE + suffix, std::string("127.0.0.1 localhost\n") + TEST_HOST_NAMES);
  bind_over(HOSTS_FILE + suffix, "/etc/hosts");
  // The bound files stay reachable through the mounts; their names go.
  unlink((RESOLV_FILE + suffix).c_str());
  unlink((HOSTS_FILE + suffix).c_str());

  run({"ip", "link", "set", "lo", "up"});
  run({"ip", "link", "add", "quelmo-silent", "type", "veth", "peer", "name", "quelmo-void"});
  run({"ip", "link", "set", "quelmo-silent", "up"});
  // The far end stays down: what goes into the link is dropped there.
  // Loopback addresses may leave through the silent link only with this.
  write_sysctl("/proc/sys/net/ipv4/conf/all/route_localnet", "1");
  write_sysctl("/proc/sys/net/ipv4/conf/quelmo-silent/route_localnet", "1");
  for (const char* range : SILENT_RANGES) {
    run({"ip", "route", "add", "table", "local", range, "dev", "quelmo-silent", "src",
         "127.0.0.1"});
  }
  entered = true;
}

void use_name_server(const std::string& address, int timeout_seconds, int attempts) {
  // Outside the namespace this would rewrite the host's own file.
  if (!entered) throw std::runtime_error("use_name_server outside the isolated network");
  write_file("/etc/resolv.conf", resolv_text(address, timeout_seconds, attempts));
}

void IsolatedNetworkEnvironment::SetUp() {
  try {
    enter_isolated_network();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cannot isolate the test's network: %s\n", e.what());
    std::_Exit(1);
  }
}

}  // namespace quelmo::test
