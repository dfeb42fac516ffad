// A real net-snmp agent (Debian's snmpd) for tests: a Linux host as SNMP
// sees it, with HOST-RESOURCES-MIB, IF-MIB and no Cisco MIBs. It answers v2c
// `community` on `address`:161 only, keeps its state in a temporary folder,
// and takes further snmpd.conf lines (e.g. `override` to give an object a
// known value):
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

namespace quelmo::test {

class NetSnmpAgent {
 public:
  // Throws std::runtime_error when snmpd cannot be started or does not
  // answer within ten seconds.
  NetSnmpAgent(std::string address, std::string community,
               const std::vector<std::string>& extra_config = {});
  ~NetSnmpAgent();
  NetSnmpAgent(const NetSnmpAgent&) = delete;
  NetSnmpAgent& operator=(const NetSnmpAgent&) = delete;

  const std::string& address() const { return address_; }

 private:
  std::string address_;
  std::string work_dir_;
  pid_t pid_ = -1;
};

}  // namespace quelmo::test
