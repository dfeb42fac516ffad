// Simulated switches for tests: one snmpsimd process serving chosen .snmprec
// data, each switch on its own loopback address and UDP port 161 (the port
// the monitor always polls), community "public" unless a switch says
// otherwise.
//
//   SimSwitches sims({{"127.0.3.1", "tests/sim/catalyst-3750g.snmprec"},
//                     {.address = "127.0.3.2", .records = "1.3.6.1.2.1.1.5.0|4|edge\n"}});
//
// The constructor returns once every address answers; the destructor stops
// the daemon by its PID and waits for it. Data is static while the daemon
// runs: change it with set_records / set_data_file, then restart().
//
// snmpsimd sets SO_REUSEADDR, so two daemons on one address would silently
// share it: give every test its own addresses (the constructor refuses an
// address that already answers). A switch that never answers is simply an
// address on which nothing listens.
//
// Not thread-safe: one test thread owns an instance.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quelmo::test {

struct SimSwitch {
  std::string address{};  // 127.x.y.z
  // A .snmprec file; a relative path is taken from the repository root
  // ("tests/sim/catalyst-3750g.snmprec").
  std::string data_file{};
  // snmprec text ("OID|type|value" lines), used when data_file is empty.
  // Lines need not be sorted: the fixture orders them by OID, arc by arc.
  std::string records{};
  std::string community = "public";
  // Further communities the same switch answers to, with the same data.
  std::vector<std::string> more_communities{};
  // Further communities with data of their own (community, snmprec text),
  // e.g. {"public@10", ...} for a VLAN's bridge tables. With v3 users the
  // community is also the context that selects the data ("vlan-10").
  std::vector<std::pair<std::string, std::string>> community_records{};
};

// An SNMPv3 user of every simulated switch, in snmpsimd's protocol names
// ("SHA256", "AES128"; empty: not used). A v3 request names the community
// of the data it wants as its context ("public"); v2c requests then need
// SimSwitches::v2c_community.
struct SimV3User {
  std::string name;
  std::string auth_protocol{};
  std::string auth_key{};
  std::string priv_protocol{};
  std::string priv_key{};
};

struct SimOptions {
  // Log every request to a file, for request_count(). Slows the agent down.
  bool log_requests = false;
  // v3 users; with any, the daemon runs its full engine (slower to start;
  // v2c then needs SimSwitches::v2c_community).
  std::vector<SimV3User> v3_users{};
};

class SimSwitches {
 public:
  // Starts the daemon and waits until every switch answers (up to a minute,
  // as a large file takes a while to index). Throws std::runtime_error when
  // snmpsimd cannot be started, an address is already served, or a switch
  // does not answer in time.
  SimSwitches(std::initializer_list<SimSwitch> switches, SimOptions options = {})
      : SimSwitches(std::vector<SimSwitch>(switches), options) {}
  explicit SimSwitches(std::vector<SimSwitch> switches, SimOptions options = {});
  ~SimSwitches();
  SimSwitches(const SimSwitches&) = delete;
  SimSwitches& operator=(const SimSwitches&) = delete;

  // Replace a switch's data; takes effect at the next restart().
  void set_records(std::size_t index, std::string records);
  void set_data_file(std::size_t index, std::string path);

  // Stops the daemon (if running), writes the data again and starts it.
  void restart();
  // Stops the daemon and waits for it; the addresses go silent.
  void stop();
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  const std::string& address(std::size_t index) const { return switches_.at(index).address; }
  // The v2c community of a switch's data. The full engine (v3 users) names
  // a data file by its path, "public/1.3.6.1.6.1.1.<index>"; a v3 request
  // names just "public" as its context and the engine adds the endpoint.
  std::string v2c_community(std::size_t index) const;

  // Requests the daemon has received since it last became ready, the
  // fixture's own probes left out (needs SimOptions::log_requests).
  int request_count() const;

 private:
  int logged_requests() const;
  void write_data();
  void start();

  std::vector<SimSwitch> switches_;
  SimOptions options_;
  std::string work_dir_;
  pid_t pid_ = -1;
  int probe_requests_ = 0;
};

// An SNMP agent for a fault snmpsimd cannot play, on `address`:161: every
// request datagram is answered with what `answer` makes of it (nothing when
// it makes ""). Runs a thread until destroyed.
class ScriptedAgent {
 public:
  using Answer = std::function<std::string(const std::string& request)>;

  // Throws std::runtime_error when the address cannot be bound.
  ScriptedAgent(std::string address, Answer answer);
  ~ScriptedAgent();
  ScriptedAgent(const ScriptedAgent&) = delete;
  ScriptedAgent& operator=(const ScriptedAgent&) = delete;

  const std::string& address() const { return address_; }

 private:
  void serve();

  std::string address_;
  Answer answer_;
  int fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Answers every request with error status `error_status` (5, genErr, by
// default) and the request's own bindings. With an `upstream` address, only
// GETBULK requests get the error (an agent that refuses GETBULK); every
// other request is passed to upstream:161 and its answer relayed.
class ErrorStatusAgent : public ScriptedAgent {
 public:
  explicit ErrorStatusAgent(std::string address, int error_status = 5, std::string upstream = "");
};

// An agent whose names do not increase: it answers every request with the
// one binding `oid` (dotted decimal) = "stuck", whatever was asked.
class StuckAgent : public ScriptedAgent {
 public:
  StuckAgent(std::string address, const std::string& oid);
};

// `relative` (e.g. "tests/sim/x.snmprec") under the repository root.
std::string repo_path(const std::string& relative);

}  // namespace quelmo::test
