/*
 * Runs simulated SNMP switches for tests through one snmpsimd child, plus in-process agents that
 * answer scripted bytes from their own socket thread. SimSwitches writes each switch's records,
 * sorted by OID, into per-community data folders under a temporary work directory. It then starts
 * snmpsimd with one UDP endpoint per switch and returns only once every address answers a probe.
 * restart() repeats the write and the start, so record changes made in between take effect then.
 * ScriptedAgent binds port 161 and passes each datagram to an Answer function; ErrorStatusAgent
 * and StuckAgent build those functions from the small BER helpers here.
 */
#include "support/sim_switch.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "diagnostics/snmp_probe.h"

extern char** environ;

#include "common/json_file.h"
#include "support/child_process.h"

namespace quelmo::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The OID of an snmprec line as numbers, for ordering.
std::vector<unsigned long> oid_arcs(std::string_view line) {
  // Each '.' closes an arc and other non-digits are skipped, so "1.3.6.1.2.1.1.5.0|4|x" gives
  // 1,3,6,1,2,1,1,5,0; only the text before the first '|' is read.
  std::vector<unsigned long> arcs;
  unsigned long arc = 0;
  for (const char c : line.substr(0, line.find('|'))) {
    if (c == '.') {
      arcs.push_back(arc);
      arc = 0;
    } else if (c >= '0' && c <= '9') {
      arc = arc * 10 + static_cast<unsigned long>(c - '0');
    }
  }
  // The last arc has no '.' after it, so it is pushed here; a line with no digits still yields one
  // arc, 0.
  arcs.push_back(arc);
  return arcs;
}

// snmpsimd answers GETNEXT correctly only when records are ordered by OID,
// arc by arc as numbers; comment and blank lines are dropped. Captures come
// sorted already, so the records are only sorted when they need it.
std::string sorted_records(const std::string& text) {
  std::vector<std::string_view> lines;
  bool sorted = true;
  std::vector<unsigned long> previous, current;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    start = end + 1;
    // A CRLF file yields the same records as an LF one.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] == '#') continue;
    // Order is checked only up to the first pair out of order; after that lines are just collected
    // and the whole set is sorted.
    if (sorted) {
      current = oid_arcs(line);
      // Arcs compare as numbers: "1.3.6.1.2.1.10" must follow "1.3.6.1.2.1.2", though it comes
      // first as text.
      sorted = previous <= current;
      previous.swap(current);
    }
    lines.push_back(line);
  }
  if (!sorted) {
    // stable_sort keeps records with equal OIDs in their file order.
    std::stable_sort(lines.begin(), lines.end(), [](std::string_view a, std::string_view b) {
      return oid_arcs(a) < oid_arcs(b);
    });
  }
  std::string out;
  out.reserve(text.size());
  for (const std::string_view line : lines) {
    out += line;
    out += '\n';
  }
  return out;
}

// The discovery probe (a GET of the system group, lengths in any BER form):
// any answer shows the agent serves the address with that community.
std::string probe_datagram(const std::string& community) {
  return diagnostics::snmp_probe_datagram(community);
}

// True when `address`:161 answers a GET within `wait`.
bool answers(const std::string& address, const std::string& community,
             std::chrono::milliseconds wait) {
  // A fresh socket for each probe, so an answer to an earlier probe is never read as this one's.
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(161);
  inet_pton(AF_INET, address.c_str(), &peer.sin_addr);
  const std::string datagram = probe_datagram(community);
  bool answered = false;
  if (sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&peer),
             sizeof peer) >= 0) {
    pollfd ready{fd, POLLIN, 0};
    // wait is poll's time-out in milliseconds; any datagram received counts as an answer, and its
    // content is not checked.
    if (poll(&ready, 1, static_cast<int>(wait.count())) > 0 && (ready.revents & POLLIN)) {
      char buffer[2048];
      answered = recv(fd, buffer, sizeof buffer, 0) > 0;
    }
  }
  close(fd);
  return answered;
}

void give_to_nobody(const fs::path& root) {
  // Only root can chown, and as root start() runs snmpsimd as nobody:nogroup, which must read the
  // data and write the cache.
  if (geteuid() != 0) return;
  const passwd* user = getpwnam("nobody");
  const group* grp = getgrnam("nogroup");
  if (user == nullptr || grp == nullptr) throw std::runtime_error("no user nobody:nogroup");
  auto own = [&](const fs::path& p) {
    if (chown(p.c_str(), user->pw_uid, grp->gr_gid) != 0) {
      throw std::runtime_error("cannot chown " + p.string());
    }
  };
  own(root);
  // recursive_directory_iterator does not list root itself, hence the call just before.
  for (const auto& entry : fs::recursive_directory_iterator(root)) own(entry.path());
}

}  // namespace

std::string repo_path(const std::string& relative) {
  // An absolute path is kept as it is; a relative one is resolved from the parent of
  // QUELMO_TEST_SOURCE_DIR.
  if (!relative.empty() && relative[0] == '/') return relative;
  return (fs::path(QUELMO_TEST_SOURCE_DIR).parent_path() / relative).string();
}

SimSwitches::SimSwitches(std::vector<SimSwitch> switches, SimOptions options)
    : switches_(std::move(switches)), options_(options) {
  for (const auto& sim : switches_) {
    // An address that already answers with this community would let the tests talk to some other
    // agent, so construction refuses it.
    if (answers(sim.address, sim.community, std::chrono::milliseconds(50))) {
      throw std::runtime_error("address " + sim.address + " is already served by an agent");
    }
  }
  // mkdtemp replaces the XXXXXX in place and creates a new directory that only its owner can read.
  char dir_template[] = "/tmp/quelmo-sim-XXXXXX";
  if (mkdtemp(dir_template) == nullptr) throw std::runtime_error("mkdtemp failed");
  work_dir_ = dir_template;
  try {
    start();
  } catch (...) {
    // stop() ends a child that start() may have spawned before it failed; with no child,
    // stop_child gets a PID of 0 or less and does nothing.
    stop();
    fs::remove_all(work_dir_);
    throw;
  }
}

SimSwitches::~SimSwitches() {
  stop();
  std::error_code ignored;
  fs::remove_all(work_dir_, ignored);
}

void SimSwitches::set_records(std::size_t index, std::string records) {
  // Clearing data_file makes write_data use these records; like set_data_file, it takes effect
  // only at the next restart(). at() throws std::out_of_range for a bad index.
  switches_.at(index).data_file.clear();
  switches_.at(index).records = std::move(records);
}

void SimSwitches::set_data_file(std::size_t index, std::string path) {
  switches_.at(index).data_file = std::move(path);
}

std::string SimSwitches::v2c_community(std::size_t index) const {
  const std::string& community = switches_.at(index).community;
  if (options_.v3_users.empty()) return community;
  // With v3 users, snmpsimd runs without --v2c-arch, and the community names the data file after a
  // slash: "public" at index 2 becomes "public/1.3.6.1.6.1.1.2".
  return community + "/1.3.6.1.6.1.1." + std::to_string(index);
}

void SimSwitches::restart() {
  stop();
  start();
}

// Data file of the switch at endpoint position N, with --v2c-arch:
// data/<community>/1.3.6.1.6.1.1.<N>.snmprec.
void SimSwitches::write_data() {
  // data and cache are emptied at each start, so records that were removed or renamed since the
  // previous start leave nothing behind.
  fs::remove_all(fs::path(work_dir_) / "data");
  fs::remove_all(fs::path(work_dir_) / "cache");
  fs::create_directories(fs::path(work_dir_) / "cache");
  for (std::size_t i = 0; i < switches_.size(); ++i) {
    const SimSwitch& sim = switches_[i];
    const std::string text =
        sim.data_file.empty() ? sim.records : read_text_file(repo_path(sim.data_file));
    // The switch's records go under its own community and under each of more_communities.
    std::vector<std::string> communities{sim.community};
    communities.insert(communities.end(), sim.more_communities.begin(), sim.more_communities.end());
    for (const std::string& community : communities) {
      const fs::path folder = fs::path(work_dir_) / "data" / community;
      fs::create_directories(folder);
      write_text_file((folder / ("1.3.6.1.6.1.1." + std::to_string(i) + ".snmprec")).string(),
                      sorted_records(text));
    }
    // Written after the shared records, so a community listed in both ends up with these records.
    for (const auto& [community, records] : sim.community_records) {
      const fs::path folder = fs::path(work_dir_) / "data" / community;
      fs::create_directories(folder);
      write_text_file((folder / ("1.3.6.1.6.1.1." + std::to_string(i) + ".snmprec")).string(),
                      sorted_records(records));
    }
  }
  // mkdtemp left the directory readable by its owner alone; these modes let the nobody user reach
  // into it.
  fs::permissions(work_dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
  give_to_nobody(work_dir_);
}

void SimSwitches::start() {
  write_data();
  std::vector<std::string> args = {"snmpsimd", "--data-dir=" + work_dir_ + "/data",
                                   "--cache-dir=" + work_dir_ + "/cache"};
  // The light engine speaks v1 and v2c only.
  if (options_.v3_users.empty()) args.insert(args.begin() + 1, "--v2c-arch");
  for (const SimV3User& user : options_.v3_users) {
    args.push_back("--v3-user=" + user.name);
    // Auth key and protocol are passed only when a protocol is named; the same holds for privacy
    // below.
    if (!user.auth_protocol.empty()) {
      args.push_back("--v3-auth-key=" + user.auth_key);
      args.push_back("--v3-auth-proto=" + user.auth_protocol);
    }
    if (!user.priv_protocol.empty()) {
      args.push_back("--v3-priv-key=" + user.priv_key);
      args.push_back("--v3-priv-proto=" + user.priv_protocol);
    }
  }
  if (options_.log_requests) {
    const std::string log = work_dir_ + "/requests.log";
    // The previous run's log is deleted, so logged_requests counts only this run's messages.
    std::remove(log.c_str());
    args.push_back("--logging-method=file:" + log);
  } else {
    args.push_back("--logging-method=null");
  }
  // As root, snmpsimd is told to run as nobody:nogroup, the owner that give_to_nobody set on the
  // files.
  if (geteuid() == 0) {
    args.push_back("--process-user=nobody");
    args.push_back("--process-group=nogroup");
  }
  for (const auto& sim : switches_)
    args.push_back("--agent-udpv4-endpoint=" + sim.address + ":161");

  const std::string output = work_dir_ + "/snmpsimd.out";
  pid_ = spawn_child(std::move(args), output);

  // One 60 s deadline covers all switches together, not each one.
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  for (std::size_t i = 0; i < switches_.size(); ++i) {
    const SimSwitch& sim = switches_[i];
    // Each probe waits 100 ms; the loop ends when the switch answers, when snmpsimd exits (its
    // output then goes into the error) or when the deadline passes.
    while (!answers(sim.address, v2c_community(i), std::chrono::milliseconds(100))) {
      if (child_exited(pid_)) {
        pid_ = -1;
        throw std::runtime_error("snmpsimd exited: " + read_text_file(output));
      }
      if (Clock::now() > deadline) {
        throw std::runtime_error("simulated switch " + sim.address + " does not answer");
      }
    }
  }
  // The probes above were answered in the order sent, the last one included.
  probe_requests_ = options_.log_requests ? logged_requests() : 0;
}

void SimSwitches::stop() {
  // stop_child does nothing for a PID of 0 or less, so stop() may run more than once.
  stop_child(pid_);
  pid_ = -1;
}

int SimSwitches::logged_requests() const {
  std::ifstream in(work_dir_ + "/requests.log");
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    // One such line per message received; "Request var-binds" lines come
    // one per binding, and a GETBULK answer makes one per row it reads.
    if (line.find("controller selected") != std::string::npos) ++count;
  }
  return count;
}

// Messages sent since the last start, minus start()'s own probes; without log_requests there is no
// log, so the count is 0.
int SimSwitches::request_count() const { return logged_requests() - probe_requests_; }

namespace {

// Reads a BER length at `pos`, moving past it; -1 when malformed.
long ber_length(const std::string& data, std::size_t& pos) {
  if (pos >= data.size()) return -1;
  const auto first = static_cast<unsigned char>(data[pos++]);
  // Short form: a first byte below 0x80 is the length itself.
  if (first < 0x80) return first;
  // Long form: the low seven bits count the big-endian length bytes that follow, and only one or
  // two are accepted, so 81 C8 gives 200 and 82 01 2C gives 300.
  const int bytes = first & 0x7F;
  if (bytes > 2 || pos + bytes > data.size()) return -1;
  long length = 0;
  for (int i = 0; i < bytes; ++i) length = length * 256 + static_cast<unsigned char>(data[pos++]);
  return length;
}

// Skips one TLV at `pos`; false when malformed.
bool skip_tlv(const std::string& data, std::size_t& pos) {
  // The tag is taken to be one byte, and the content must end within data.
  ++pos;  // tag
  const long length = ber_length(data, pos);
  if (length < 0 || pos + length > data.size()) return false;
  pos += length;
  return true;
}

// Turns a v1/v2c request into a response with the given error status and
// error index 1, keeping its request ID and bindings. False when the
// datagram is not a request this can patch.
bool patch_to_error(std::string& message, int error_status) {
  std::size_t pos = 0;
  // The message must be a SEQUENCE (0x30) holding version, community and PDU. Only the PDU tag and
  // two error bytes change, so every length stays valid.
  if (message.empty() || message[pos++] != 0x30 || ber_length(message, pos) < 0) return false;
  if (!skip_tlv(message, pos) || !skip_tlv(message, pos)) return false;  // version, community
  if (pos >= message.size()) return false;
  message[pos++] = static_cast<char>(0xA2);                                   // GetResponse-PDU
  if (ber_length(message, pos) < 0 || !skip_tlv(message, pos)) return false;  // request ID
  // error-status and error-index, each encoded 02 01 00 by the client
  if (pos + 6 > message.size() || message[pos] != 0x02 || message[pos + 1] != 0x01 ||
      message[pos + 3] != 0x02 || message[pos + 4] != 0x01) {
    return false;
  }
  // The status goes into the first one-byte INTEGER; index 1 points at the first binding.
  message[pos + 2] = static_cast<char>(error_status);
  message[pos + 5] = 1;
  return true;
}

// The PDU tag of a v1/v2c message (0xA5 for GETBULK), or 0 when malformed.
unsigned char pdu_tag(const std::string& message) {
  std::size_t pos = 0;
  // Lets ErrorStatusAgent tell GETBULK apart from other requests without decoding the whole PDU.
  if (message.empty() || message[pos++] != 0x30 || ber_length(message, pos) < 0) return 0;
  if (!skip_tlv(message, pos) || !skip_tlv(message, pos) || pos >= message.size()) return 0;
  return static_cast<unsigned char>(message[pos]);
}

// A BER TLV: `tag`, the definite length of `content`, `content`.
std::string ber_tlv(unsigned char tag, const std::string& content) {
  std::string length;
  // Short form below 128 bytes; otherwise the size's bytes come big-endian after 0x80 plus their
  // count, so 300 bytes gives 82 01 2C.
  if (content.size() < 0x80) {
    length = static_cast<char>(content.size());
  } else {
    for (std::size_t rest = content.size(); rest > 0; rest >>= 8) {
      length.insert(length.begin(), static_cast<char>(rest & 0xFF));
    }
    length.insert(length.begin(), static_cast<char>(0x80 | length.size()));
  }
  return static_cast<char>(tag) + length + content;
}

// "1.3.6.1..." as a BER OBJECT IDENTIFIER.
std::string ber_oid(const std::string& text) {
  const std::vector<unsigned long> arcs = oid_arcs(text);
  if (arcs.size() < 2) throw std::invalid_argument("OID of fewer than two arcs: " + text);
  // The first two arcs share one byte: 1.3 gives 1*40+3 = 43.
  std::string content(1, static_cast<char>(arcs[0] * 40 + arcs[1]));
  for (std::size_t i = 2; i < arcs.size(); ++i) {
    // Each later arc is written in base 128, with the high bit set on every byte but the last, so
    // 200 gives 81 48.
    std::string arc(1, static_cast<char>(arcs[i] & 0x7F));
    for (unsigned long rest = arcs[i] >> 7; rest > 0; rest >>= 7) {
      arc.insert(arc.begin(), static_cast<char>(0x80 | (rest & 0x7F)));
    }
    content += arc;
  }
  return ber_tlv(0x06, content);
}

// A v2c response to `request` (same version, community and request ID)
// holding `bindings` (encoded VarBind TLVs); "" when the request cannot be
// read.
std::string response_to(const std::string& request, const std::string& bindings) {
  std::size_t pos = 0;
  if (request.empty() || request[pos++] != 0x30 || ber_length(request, pos) < 0) return "";
  // header_start up to pos spans the version and community TLVs, which are copied unchanged into
  // the response.
  const std::size_t header_start = pos;
  if (!skip_tlv(request, pos) || !skip_tlv(request, pos)) return "";  // version, community
  const std::string header = request.substr(header_start, pos - header_start);
  ++pos;  // PDU tag
  if (ber_length(request, pos) < 0) return "";
  const std::size_t id_start = pos;
  if (!skip_tlv(request, pos)) return "";
  const std::string request_id = request.substr(id_start, pos - id_start);
  // 02 01 00, the INTEGER 0, serves as both error-status and error-index.
  const std::string no_error = ber_tlv(0x02, std::string(1, '\0'));  // error status and index
  const std::string pdu = request_id + no_error + no_error + ber_tlv(0x30, bindings);
  // ber_tlv recomputes every length, so bindings of any size fit.
  return ber_tlv(0x30, header + ber_tlv(0xA2, pdu));
}

// Passes `message` to `upstream`:161; its answer, or "" after 2 s.
std::string relay(const std::string& upstream, const std::string& message) {
  // A fresh socket for each relayed message, so each answer belongs to its request.
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(161);
  inet_pton(AF_INET, upstream.c_str(), &target.sin_addr);
  std::string answer;
  if (sendto(fd, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&target),
             sizeof target) >= 0) {
    pollfd ready{fd, POLLIN, 0};
    // After 2000 ms without a datagram the result is empty, which ScriptedAgent turns into no
    // reply.
    if (poll(&ready, 1, 2000) > 0) {
      char buffer[65536];
      const ssize_t size = recv(fd, buffer, sizeof buffer, 0);
      if (size > 0) answer.assign(buffer, static_cast<std::size_t>(size));
    }
  }
  close(fd);
  return answer;
}

}  // namespace

ScriptedAgent::ScriptedAgent(std::string address, Answer answer)
    : address_(std::move(address)), answer_(std::move(answer)) {
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(161);
  // Also fails for a text that inet_pton does not read as an IPv4 address.
  if (fd_ < 0 || inet_pton(AF_INET, address_.c_str(), &local.sin_addr) != 1 ||
      bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    const std::string why = std::strerror(errno);
    if (fd_ >= 0) close(fd_);
    throw std::runtime_error("cannot bind " + address_ + ":161: " + why);
  }
  // The thread starts only after bind succeeds; the destructor sets stopping_, joins the thread
  // and then closes the socket.
  thread_ = std::thread([this] { serve(); });
}

ScriptedAgent::~ScriptedAgent() {
  stopping_ = true;
  thread_.join();
  close(fd_);
}

void ScriptedAgent::serve() {
  while (!stopping_) {
    pollfd ready{fd_, POLLIN, 0};
    // The 50 ms poll bounds how long the destructor's join waits for the loop to notice stopping_.
    if (poll(&ready, 1, 50) <= 0) continue;
    char buffer[4096];
    sockaddr_in peer{};
    socklen_t peer_size = sizeof peer;
    const ssize_t size =
        recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&peer), &peer_size);
    if (size <= 0) continue;
    // answer_ runs on this serving thread, once per datagram, in arrival order.
    const std::string answer = answer_(std::string(buffer, static_cast<std::size_t>(size)));
    // An empty answer means no reply; any other goes back to the sender's address and port.
    if (!answer.empty()) {
      sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&peer), peer_size);
    }
  }
}

ErrorStatusAgent::ErrorStatusAgent(std::string address, int error_status, std::string upstream)
    : ScriptedAgent(std::move(address), [error_status, upstream](const std::string& request) {
        // With an upstream, every request except GETBULK (0xA5) is relayed and its answer
        // returned, so only GETBULK gets the error; without one, every request gets it. A datagram
        // that patch_to_error cannot read gets no reply.
        if (!upstream.empty() && pdu_tag(request) != 0xA5) return relay(upstream, request);
        std::string answer = request;
        return patch_to_error(answer, error_status) ? answer : std::string();
      }) {}

// The binding is built once: the given OID with the OCTET STRING "stuck". Every request, whatever
// it asks, is answered with it, so a GETNEXT walk gets the same OID back each time.
StuckAgent::StuckAgent(std::string address, const std::string& oid)
    : ScriptedAgent(std::move(address),
                    [binding = ber_tlv(0x30, ber_oid(oid) + ber_tlv(0x04, "stuck"))](
                        const std::string& request) { return response_to(request, binding); }) {}

}  // namespace quelmo::test
