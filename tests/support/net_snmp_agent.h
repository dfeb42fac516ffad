// A real net-snmp agent (Debian's snmpd) for tests: a Linux host as SNMP
// sees it, with HOST-RESOURCES-MIB, IF-MIB and no Cisco MIBs. It answers v2c
// `community` on `address`:161, and the SNMPv3 users of `v3` if any; keeps
// its state in a temporary folder, and takes further snmpd.conf lines (e.g.
// `override` to give an object a known value):
//
//   NetSnmpAgent agent("127.0.191.1", "hostres",
//                      {"override 1.3.6.1.2.1.31.1.1.1.18.1 octet_str \"uplink\""});
//
// The constructor returns once the agent answers; the destructor stops it by
// its PID. Not thread-safe: one test thread owns an instance.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "poller/snmp_credentials.h"

namespace quelmo::test {

struct NetSnmpAgentV3 {
  // Each becomes a `createUser` line (protocol names as to_text spells
  // them) and an `rouser` line at its level, for the default context.
  std::vector<SnmpCredentials> users;
  // The agent's engine ID as text (snmpd.conf `engineID`); empty: snmpd
  // makes one at its first start and keeps it in its state folder.
  std::string engine_id;
};

class NetSnmpAgent {
 public:
  // Throws std::runtime_error when snmpd cannot be started or does not
  // answer within ten seconds.
  NetSnmpAgent(std::string address, std::string community,
               const std::vector<std::string>& extra_config = {}, NetSnmpAgentV3 v3 = {});
  ~NetSnmpAgent();
  NetSnmpAgent(const NetSnmpAgent&) = delete;
  NetSnmpAgent& operator=(const NetSnmpAgent&) = delete;

  const std::string& address() const { return address_; }

  // Stops the agent and starts it again on the same configuration and
  // state folder, as a switch reloads: its engine ID stays, its engine
  // boots count goes up. Returns once it answers again.
  void restart();

 private:
  void start();

  std::string address_;
  std::string community_;
  std::string work_dir_;
  pid_t pid_ = -1;
};

}  // namespace quelmo::test
