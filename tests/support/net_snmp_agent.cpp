#include "support/net_snmp_agent.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "common/random.h"
#include "poller/snmp_client.h"
#include "support/child_process.h"

namespace quelmo::test {
namespace {

namespace fs = std::filesystem;

// The agent's own binary: Debian installs it outside a plain user's PATH.
std::string snmpd_path() {
  for (const char* candidate : {"/usr/sbin/snmpd", "/usr/local/sbin/snmpd"}) {
    if (fs::exists(candidate)) return candidate;
  }
  return "snmpd";
}

// snmpd.conf's words for a user's level in `rouser`.
const char* rouser_level(SnmpSecurityLevel level) {
  switch (level) {
    case SnmpSecurityLevel::no_auth_no_priv:
      return "noauth";
    case SnmpSecurityLevel::auth_no_priv:
      return "auth";
    case SnmpSecurityLevel::auth_priv:
      return "priv";
  }
  return "priv";
}

// `createUser` for `user`. A user without authentication still needs the
// line (with no protocol) to exist.
std::string create_user_line(const SnmpCredentials& user) {
  std::string line = "createUser " + user.user;
  if (user.level == SnmpSecurityLevel::no_auth_no_priv) return line;
  line += " " + std::string(to_text(user.auth_protocol)) + " \"" + user.auth_pass_phrase + "\"";
  if (user.level == SnmpSecurityLevel::auth_priv) {
    line += " " + std::string(to_text(user.priv_protocol)) + " \"" + user.priv_pass_phrase + "\"";
  }
  return line;
}

}  // namespace

NetSnmpAgent::NetSnmpAgent(std::string address, std::string community,
                           const std::vector<std::string>& extra_config, NetSnmpAgentV3 v3)
    : address_(std::move(address)), community_(std::move(community)) {
  work_dir_ = (fs::temp_directory_path() / ("quelmo-snmpd-" + random_hex(8))).string();
  fs::create_directories(work_dir_ + "/state");
  {
    std::ofstream out(work_dir_ + "/snmpd.conf");
    out << "agentaddress udp:" << address_ << ":161\n"
        << "rocommunity " << community_ << " 127.0.0.0/8\n";
    if (!v3.engine_id.empty()) out << "engineID " << v3.engine_id << "\n";
    for (const SnmpCredentials& user : v3.users) {
      out << create_user_line(user) << "\n"
          << "rouser " << user.user << " " << rouser_level(user.level) << "\n";
    }
    for (const std::string& line : extra_config) out << line << "\n";
  }
  start();
}

void NetSnmpAgent::start() {
  // SNMPCONFPATH: this folder's snmpd.conf and the state folder's (where
  // snmpd keeps its engine ID, engine boots and users across restarts),
  // never /etc/snmp; -f: stay in the foreground, so the PID is the agent's;
  // no MIB files are needed to answer.
  const std::vector<std::string> args = {"env",
                                         "SNMPCONFPATH=" + work_dir_ + ":" + work_dir_ + "/state",
                                         "SNMP_PERSISTENT_DIR=" + work_dir_ + "/state",
                                         "MIBS=",
                                         "MIBDIRS=" + work_dir_,
                                         snmpd_path(),
                                         "-f",
                                         "-Lf",
                                         work_dir_ + "/snmpd.log",
                                         "-I",
                                         "-smux"};
  pid_ = spawn_child(args, work_dir_ + "/output.txt");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (child_exited(pid_)) {
      pid_ = -1;
      throw std::runtime_error("snmpd ended at start; see " + work_dir_);
    }
    const SnmpGetResult answer =
        async_get(address_, community_, {"1.3.6.1.2.1.1.5.0"}, 161, 0.2, 0);
    if (answer.ok()) return;
  }
  stop_child(pid_);
  pid_ = -1;
  throw std::runtime_error("snmpd does not answer on " + address_);
}

void NetSnmpAgent::restart() {
  // SIGTERM lets snmpd write its state (engine boots) before it ends.
  stop_child(pid_);
  pid_ = -1;
  start();
}

NetSnmpAgent::~NetSnmpAgent() {
  stop_child(pid_);
  std::error_code ignored;
  fs::remove_all(work_dir_, ignored);
}

}  // namespace quelmo::test
