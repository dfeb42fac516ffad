// The trap receiver against net-snmp's own senders on loopback (snmptrap,
// snmpinform) and hand-built datagrams from plain UDP sockets. Receivers
// listen on 127.0.246.x; senders leave from 127.0.247.x.
#include "receivers/trap_receiver.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ber_builder.h"
#include "common/process_runner.h"
#include "common/socket_address.h"
#include "test_app.h"

namespace quelmo {
namespace {

using namespace std::chrono_literals;
namespace ber = test::ber;

// Collects what the receiver hands to its callback, which can run on another thread while the test
// waits for results.
class Inbox {
 public:
  // The item is appended under the mutex, and every waiter is woken so that wait_for checks the
  // count again.
  void add(ReceivedTrap&& item) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(item));
    changed_.notify_all();
  }
  // The items once `count` have come, or those there are after five seconds.
  std::vector<ReceivedTrap> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    // The wait gives up after five seconds instead of hanging. Callers then assert the size, so a
    // missing trap shows up as a short list.
    changed_.wait_for(lock, 5s, [&] { return items_.size() >= count; });
    // The copy is made while the lock is still held, so an add running at the same time cannot
    // tear it.
    return items_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ReceivedTrap> items_;
};

using Inventory = std::map<std::string, SnmpCredentials>;

// Bundles a started receiver with the inbox it fills. Members are built in declaration order: host
// is copied from settings before the receiver takes settings by move, and inbox exists before the
// receiver whose callback writes into it through this.
struct Listening {
  Inbox inbox;
  const std::string host;
  TrapReceiver receiver;

  Listening(TrapReceiverSettings settings, Inventory inventory)
      : host(settings.host),
        receiver(
            std::move(settings),
            [inventory](const std::string& ip) -> std::optional<SnmpCredentials> {
              const auto found = inventory.find(ip);
              if (found == inventory.end()) return std::nullopt;
              return found->second;
            },
            [this](ReceivedTrap&& item) { inbox.add(std::move(item)); }) {
    // The receiver is started here, so each test only has to assert running() right after
    // construction.
    receiver.start();
  }
  // The receiver as net-snmp's commands name it.
  std::string target() const { return "udp:" + host + ":" + std::to_string(receiver.port()); }
};

// Builds authPriv credentials, which need both protocols and both pass phrases at that level.
SnmpCredentials v3(std::string user, SnmpAuthProtocol auth, std::string auth_pass,
                   SnmpPrivProtocol priv, std::string priv_pass) {
  SnmpCredentials credentials;
  credentials.version = SnmpVersion::v3;
  credentials.user = std::move(user);
  credentials.level = SnmpSecurityLevel::auth_priv;
  credentials.auth_protocol = auth;
  credentials.auth_pass_phrase = std::move(auth_pass);
  credentials.priv_protocol = priv;
  credentials.priv_pass_phrase = std::move(priv_pass);
  return credentials;
}

// net-snmp's command-line senders, kept to a folder of their own (no
// MIB files, no state in the user's home).
class NetSnmp {
 public:
  ProcessResult run(const std::string& command, const std::string& client_address,
                    std::vector<std::string> args) const {
    // "-m" with an empty value and "-M /dev/null" load no MIB modules, so every OID must be given
    // numerically. --clientaddr fixes the source address, so the receiver sees the chosen
    // 127.0.247.x address as the switch.
    std::vector<std::string> argv = {command, "-m",        "",
                                     "-M",    "/dev/null", "--clientaddr=" + client_address};
    argv.insert(argv.end(), args.begin(), args.end());
    // The temporary folder stands in as home, persistent directory and configuration path, and
    // MIBS is cleared, so nothing outside the test changes how the commands behave.
    const std::string home = folder_.path().string();
    return run_process(argv, {.timeout_seconds = 15,
                              .environment = {"SNMP_PERSISTENT_DIR=" + home, "SNMPCONFPATH=" + home,
                                              "HOME=" + home, "MIBS="}});
  }
  void trap(const std::string& client_address, std::vector<std::string> args) const {
    const auto result = run("snmptrap", client_address, std::move(args));
    // An ASSERT inside a helper only returns from that helper; the calling test goes on, and its
    // later count checks report what is missing.
    ASSERT_TRUE(result.succeeded()) << result.error << result.err;
  }

 private:
  // Shared by every command this object runs, and removed with it.
  test::TempDir folder_;
};

// A UDP sender bound to `source` (port chosen by the system).
class Sender {
 public:
  explicit Sender(const std::string& source) {
    // Port 0 lets the system choose the source port; only the address matters to the receiver's
    // inventory lookup.
    const auto address = socket_address(source, 0);
    fd_ = ::socket(address->family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // A failed bind throws, so a test never sends from an address it did not ask for.
    if (::bind(fd_, address->get(), address->length) != 0) throw std::runtime_error("bind");
  }
  ~Sender() { ::close(fd_); }
  void send(const std::string& host, int port, const std::string& datagram) const {
    const auto to = socket_address(host, static_cast<std::uint16_t>(port));
    // The whole datagram must leave in a single call; a short send fails the assertion.
    ASSERT_EQ(::sendto(fd_, datagram.data(), datagram.size(), 0, to->get(), to->length),
              static_cast<ssize_t>(datagram.size()));
  }

 private:
  int fd_ = -1;
};

const TrapVarbind* binding(const TrapMessage& message, const std::string& oid) {
  const auto found = std::find_if(message.varbinds.begin(), message.varbinds.end(),
                                  [&](const TrapVarbind& v) { return v.oid == oid; });
  return found == message.varbinds.end() ? nullptr : &*found;
}

// Five notifications from one source in a fixed order: a v1 trap, three v2c traps and a v2c
// inform. The checks below index the received items in that same order.
TEST(TrapReceiver, ReadsV1AndV2cTrapsAndAcknowledgesInforms) {
  Listening at({.host = "127.0.246.1", .port = 0},
               {{"127.0.247.1", SnmpCredentials::v2c("quelmo-246")}});
  ASSERT_TRUE(at.receiver.running());
  const NetSnmp net_snmp;
  const std::string switch_ip = "127.0.247.1";
  // After the target come the v1 fields: enterprise, agent address, generic trap 2, specific trap
  // 0 and uptime 12345, then two bindings (ifIndex as "i", description as "s").
  net_snmp.trap(switch_ip, {"-v", "1", "-c", "quelmo-246", at.target(), "1.3.6.1.4.1.9.1.516",
                            "127.0.247.1", "2", "0", "12345", "1.3.6.1.2.1.2.2.1.1.10103", "i",
                            "10103", "1.3.6.1.2.1.2.2.1.2.10103", "s", "GigabitEthernet1/0/3"});
  // "4242" is the uptime; no bindings follow the trap OID.
  net_snmp.trap(switch_ip,
                {"-v", "2c", "-c", "quelmo-246", at.target(), "4242", "1.3.6.1.6.3.1.1.5.1"});
  // With an empty uptime argument snmptrap supplies its own, so this item's uptime is not checked.
  net_snmp.trap(switch_ip,
                {"-v", "2c", "-c", "quelmo-246", at.target(), "", "1.3.6.1.4.1.9.9.43.2.0.1",
                 "1.3.6.1.4.1.9.9.43.1.1.6.1.3.77", "i", "1", "1.3.6.1.4.1.9.9.43.1.1.6.1.4.77",
                 "i", "2", "1.3.6.1.4.1.9.9.43.1.1.6.1.5.77", "i", "3"});
  // One binding of each type letter (s, x, c, u, a, o), matched below to the type names the
  // receiver reports. 4000000000 fits in a Counter32 but not in a signed 32-bit integer, so
  // reading it as signed would show.
  net_snmp.trap(switch_ip, {"-v",
                            "2c",
                            "-c",
                            "quelmo-246",
                            at.target(),
                            "99",
                            "1.3.6.1.4.1.99999.0.5",
                            "1.3.6.1.4.1.99999.1.1",
                            "s",
                            "fan tray 2",
                            "1.3.6.1.4.1.99999.1.2",
                            "x",
                            "00 1B 2C FF",
                            "1.3.6.1.4.1.99999.1.3",
                            "c",
                            "4000000000",
                            "1.3.6.1.4.1.99999.1.4",
                            "u",
                            "17",
                            "1.3.6.1.4.1.99999.1.5",
                            "a",
                            "10.9.8.7",
                            "1.3.6.1.4.1.99999.1.6",
                            "o",
                            "1.3.6.1.4.1.9"});
  // snmpinform succeeds only once our Response has come back.
  const auto inform = net_snmp.run(
      "snmpinform", switch_ip,
      {"-v", "2c", "-c", "quelmo-246", "-r", "0", "-t", "3", at.target(), "", "1.3.6.1.6.3.1.1.5.4",
       "1.3.6.1.2.1.2.2.1.1.7", "i", "7", "1.3.6.1.2.1.31.1.1.1.1.7", "s", "Gi1/0/7"});
  // "-r 0" allows no retry and "-t 3" a three-second timeout, so success means the receiver's
  // first Response arrived in time.
  EXPECT_TRUE(inform.succeeded()) << inform.error << inform.err;

  // The inform was already acknowledged before this wait, but traps travel without replies, so the
  // test still waits for all five.
  const auto items = at.inbox.wait_for(5);
  ASSERT_EQ(items.size(), 5u);
  for (const auto& item : items) {
    // The source is the --clientaddr address, and the community of every item is the one it was
    // sent with.
    EXPECT_EQ(item.source, switch_ip);
    EXPECT_EQ(item.message.community, "quelmo-246");
  }

  const TrapMessage& v1 = items[0].message;
  EXPECT_EQ(v1.version, TrapVersion::v1);
  EXPECT_EQ(v1.enterprise, "1.3.6.1.4.1.9.1.516");
  EXPECT_EQ(v1.agent_address, "127.0.247.1");
  EXPECT_EQ(v1.generic_trap, 2);
  EXPECT_EQ(v1.uptime, 12345u);
  // The v1 generic trap 2 is reported as the v2 trap OID ending in .5.3, and from there it is read
  // like any link-down notification.
  EXPECT_EQ(v1.trap_oid, "1.3.6.1.6.3.1.1.5.3");
  EXPECT_EQ(items[0].meaning.kind, TrapKind::link_down);
  EXPECT_EQ(items[0].meaning.if_index, 10103);
  // This v1 trap binds only the long description, so the port and the text use it.
  EXPECT_EQ(items[0].meaning.port, "GigabitEthernet1/0/3");
  EXPECT_EQ(items[0].meaning.text, "Interface GigabitEthernet1/0/3 (ifIndex 10103) down");

  EXPECT_EQ(items[1].message.version, TrapVersion::v2c);
  // trap_v2 here and inform on item 4 keep apart the two v2c PDUs that read alike.
  EXPECT_EQ(items[1].message.pdu_type, TrapPduType::trap_v2);
  EXPECT_EQ(items[1].message.uptime, 4242u);
  EXPECT_EQ(items[1].meaning.kind, TrapKind::cold_start);
  EXPECT_EQ(items[1].meaning.text, "Switch restarted (cold start)");

  EXPECT_EQ(items[2].meaning.kind, TrapKind::config_change);
  EXPECT_EQ(items[2].meaning.text,
            "Configuration changed from the command line: commands to running configuration");
  EXPECT_EQ(items[2].meaning.severity, 5);

  const TrapMessage& unknown = items[3].message;
  EXPECT_EQ(items[3].meaning.kind, TrapKind::other);
  const std::vector<std::pair<std::string, std::pair<std::string, std::string>>> expected = {
      {"1.3.6.1.4.1.99999.1.1", {"OCTET STRING", "fan tray 2"}},
      {"1.3.6.1.4.1.99999.1.2", {"OCTET STRING", "0x001b2cff"}},
      {"1.3.6.1.4.1.99999.1.3", {"Counter32", "4000000000"}},
      {"1.3.6.1.4.1.99999.1.4", {"Gauge32", "17"}},
      {"1.3.6.1.4.1.99999.1.5", {"IpAddress", "10.9.8.7"}},
      {"1.3.6.1.4.1.99999.1.6", {"OID", "1.3.6.1.4.1.9"}},
  };
  // Each binding is looked up by OID rather than by position, because the uptime and trap-OID
  // bindings come first in the list.
  for (const auto& [oid, type_value] : expected) {
    const TrapVarbind* varbind = binding(unknown, oid);
    ASSERT_NE(varbind, nullptr) << oid;
    EXPECT_EQ(varbind->type, type_value.first) << oid;
    EXPECT_EQ(varbind->value, type_value.second) << oid;
  }
  // The bytes 00 1B 2C FF appear in the text as lowercase hex with a 0x prefix, the same as in the
  // binding's value.
  EXPECT_EQ(items[3].meaning.text,
            "1.3.6.1.4.1.99999.0.5: 1.3.6.1.4.1.99999.1.1 = fan tray 2, 1.3.6.1.4.1.99999.1.2 = "
            "0x001b2cff, 1.3.6.1.4.1.99999.1.3 = 4000000000, 1.3.6.1.4.1.99999.1.4 = 17, "
            "1.3.6.1.4.1.99999.1.5 = 10.9.8.7, 1.3.6.1.4.1.99999.1.6 = 1.3.6.1.4.1.9");

  EXPECT_EQ(items[4].message.pdu_type, TrapPduType::inform);
  EXPECT_EQ(items[4].meaning.kind, TrapKind::link_up);
  // The inform binds the short name "Gi1/0/7" and ifIndex 7, so the text uses the short name.
  EXPECT_EQ(items[4].meaning.text, "Interface Gi1/0/7 (ifIndex 7) up");

  const TrapCounters counters = at.receiver.counters();
  // All five datagrams were accepted, only the inform was acknowledged, and no drop counter moved.
  EXPECT_EQ(counters.received, 5u);
  EXPECT_EQ(counters.accepted, 5u);
  EXPECT_EQ(counters.informs_acknowledged, 1u);
  EXPECT_EQ(counters.malformed + counters.dropped_auth + counters.dropped_unknown, 0u);
}

// All four switches use the user name "trapper" but different pass phrases and protocols, so the
// keys have to be chosen by source address, not by user name. The pairs cover SHA/AES, MD5/DES and
// the longer AES keys.
TEST(TrapReceiver, V3AuthPrivTrapsOpenWithTheSwitchKeys) {
  struct Case {
    std::string sender;
    SnmpAuthProtocol auth;
    std::string auth_option;
    SnmpPrivProtocol priv;
    std::string priv_option;
  };
  const std::vector<Case> cases = {
      {"127.0.247.11", SnmpAuthProtocol::sha, "SHA", SnmpPrivProtocol::aes128, "AES"},
      {"127.0.247.12", SnmpAuthProtocol::md5, "MD5", SnmpPrivProtocol::des, "DES"},
      // Keys shorter than the cipher's: extended per the Blumenthal draft.
      {"127.0.247.13", SnmpAuthProtocol::sha, "SHA", SnmpPrivProtocol::aes256, "AES-256"},
      {"127.0.247.14", SnmpAuthProtocol::sha512, "SHA-512", SnmpPrivProtocol::aes192, "AES-192"},
  };
  Inventory inventory;
  for (const Case& c : cases) {
    inventory[c.sender] = v3("trapper", c.auth, "auth-" + c.sender, c.priv, "priv-" + c.sender);
  }
  Listening at({.host = "127.0.246.2", .port = 0}, inventory);
  ASSERT_TRUE(at.receiver.running());
  const NetSnmp net_snmp;
  // The user and the auth pass phrase are parameters so that refused traps can be sent; the
  // privacy pass phrase stays correct in every call. The last two characters of the sender's
  // address are appended to the -e engine ID, so each sender has an engine ID of its own.
  const auto v3_trap = [&](const Case& c, const std::string& user, const std::string& auth_pass) {
    net_snmp.trap(c.sender, {"-v",
                             "3",
                             "-e",
                             "0x80001f8880c0ffee" + c.sender.substr(c.sender.size() - 2),
                             "-u",
                             user,
                             "-l",
                             "authPriv",
                             "-a",
                             c.auth_option,
                             "-A",
                             auth_pass,
                             "-x",
                             c.priv_option,
                             "-X",
                             "priv-" + c.sender,
                             at.target(),
                             "321",
                             "1.3.6.1.4.1.9.9.13.3.0.3",
                             "1.3.6.1.4.1.9.9.13.1.3.1.2.1006",
                             "s",
                             "Inlet Temp Sensor",
                             "1.3.6.1.4.1.9.9.13.1.3.1.6.1006",
                             "i",
                             "2"});
  };
  // Four accepted traps, one per protocol pair, come in the order of the cases.
  for (const Case& c : cases) v3_trap(c, "trapper", "auth-" + c.sender);
  // Refused: a wrong pass phrase (bad digest) and another user.
  v3_trap(cases[0], "trapper", "not-the-pass-phrase");
  // An unknown user at a known address is refused as well.
  v3_trap(cases[1], "intruder", "auth-" + cases[1].sender);
  v3_trap(cases[2], "trapper", "auth-" + cases[2].sender);  // still accepted afterwards

  // Four traps from the loop plus the one sent after the refusals; the two refused ones never
  // reach the inbox.
  const auto items = at.inbox.wait_for(cases.size() + 1);
  ASSERT_EQ(items.size(), cases.size() + 1);
  for (std::size_t i = 0; i < items.size(); ++i) {
    const ReceivedTrap& item = items[i];
    // The fifth item came from the third case's sender.
    EXPECT_EQ(item.source, i < cases.size() ? cases[i].sender : cases[2].sender);
    EXPECT_EQ(item.message.version, TrapVersion::v3);
    ASSERT_TRUE(item.message.usm);
    EXPECT_EQ(item.message.usm->user, "trapper");
    // encrypted is set for every item because each trap was sent at authPriv.
    EXPECT_TRUE(item.message.usm->encrypted);
    EXPECT_EQ(item.message.uptime, 321u);
    EXPECT_EQ(item.meaning.kind, TrapKind::environment);
    EXPECT_EQ(item.meaning.text, "Temperature: Inlet Temp Sensor is warning") << item.source;
    EXPECT_EQ(item.meaning.severity, 4);
  }
  const TrapCounters counters = at.receiver.counters();
  EXPECT_EQ(counters.accepted, cases.size() + 1);
  // dropped_auth counts exactly the wrong pass phrase and the unknown user.
  EXPECT_EQ(counters.dropped_auth, 2u);
  EXPECT_EQ(counters.malformed, 0u);
}

// Informs need the receiver to answer engine discovery and then to send back a signed, encrypted
// Response. One wrong pass phrase at the end must fail without adding an item.
TEST(TrapReceiver, V3InformsAreAcknowledgedAfterEngineDiscovery) {
  struct Case {
    std::string sender;
    SnmpAuthProtocol auth;
    std::string auth_option;
    SnmpPrivProtocol priv;
    std::string priv_option;
  };
  const std::vector<Case> cases = {
      {"127.0.247.51", SnmpAuthProtocol::sha, "SHA", SnmpPrivProtocol::aes128, "AES"},
      {"127.0.247.52", SnmpAuthProtocol::md5, "MD5", SnmpPrivProtocol::des, "DES"},
      {"127.0.247.53", SnmpAuthProtocol::sha256, "SHA-256", SnmpPrivProtocol::aes256, "AES-256"},
  };
  Inventory inventory;
  for (const Case& c : cases) {
    inventory[c.sender] = v3("informer", c.auth, "auth-" + c.sender, c.priv, "priv-" + c.sender);
  }
  Listening at({.host = "127.0.246.6", .port = 0}, inventory);
  ASSERT_TRUE(at.receiver.running());
  const NetSnmp net_snmp;
  // "-r 0" with "-t 2" gives each inform one attempt of two seconds.
  const auto inform = [&](const Case& c, const std::string& auth_pass) {
    // No -e: snmpinform first discovers our engine ID, then succeeds only
    // once our signed (and encrypted) Response has come back.
    return net_snmp.run("snmpinform", c.sender,
                        {"-v",
                         "3",
                         "-u",
                         "informer",
                         "-l",
                         "authPriv",
                         "-a",
                         c.auth_option,
                         "-A",
                         auth_pass,
                         "-x",
                         c.priv_option,
                         "-X",
                         "priv-" + c.sender,
                         "-r",
                         "0",
                         "-t",
                         "2",
                         at.target(),
                         "",
                         "1.3.6.1.6.3.1.1.5.3",
                         "1.3.6.1.2.1.2.2.1.1.9",
                         "i",
                         "9"});
  };
  for (const Case& c : cases) {
    const auto result = inform(c, "auth-" + c.sender);
    EXPECT_TRUE(result.succeeded())
        << c.auth_option << "/" << c.priv_option << ": " << result.error << result.err;
  }
  // Discovery does not need the pass phrase, but the inform itself fails authentication and gets
  // no Response.
  EXPECT_FALSE(inform(cases[0], "not-the-pass-phrase").succeeded());

  const auto items = at.inbox.wait_for(cases.size());
  // Only the three good informs arrive; the discovery exchanges and the refused inform add no
  // items.
  ASSERT_EQ(items.size(), cases.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(items[i].source, cases[i].sender);
    EXPECT_EQ(items[i].message.pdu_type, TrapPduType::inform);
    EXPECT_EQ(items[i].meaning.text, "Interface ifIndex 9 down");
  }
  const TrapCounters counters = at.receiver.counters();
  // Exactly one acknowledgement per accepted inform; the refused one counts only in dropped_auth.
  EXPECT_EQ(counters.informs_acknowledged, cases.size());
  EXPECT_EQ(counters.accepted, cases.size());
  EXPECT_EQ(counters.dropped_auth, 1u);
}

TEST(TrapReceiver, DropsUnknownSendersAndWrongCredentials) {
  // Captures the log lines written during the test, used at the end to count the messages about
  // the unknown source.
  test::LogCapture log;
  Listening at({.host = "127.0.246.3", .port = 0},
               {{"127.0.247.21", SnmpCredentials::v2c("right")},
                {"127.0.247.22", v3("trapper", SnmpAuthProtocol::sha, "auth-pass-22",
                                    SnmpPrivProtocol::aes128, "priv-pass-22")}});
  ASSERT_TRUE(at.receiver.running());
  const NetSnmp net_snmp;
  const std::vector<std::string> cold_start = {"", "1.3.6.1.6.3.1.1.5.1"};
  const auto v2c = [&](const std::string& community) {
    std::vector<std::string> args = {"-v", "2c", "-c", community, at.target()};
    args.insert(args.end(), cold_start.begin(), cold_start.end());
    return args;
  };
  for (int i = 0; i < 3; ++i) net_snmp.trap("127.0.247.29", v2c("right"));  // not a switch
  // A wrong community from a known v2c switch is an authentication drop.
  net_snmp.trap("127.0.247.21", v2c("wrong"));
  // The right community from an address registered for v3 is also counted in dropped_auth.
  net_snmp.trap("127.0.247.22", v2c("right"));  // a v3 switch
  // An inform that is refused gets no Response: the sender gives up.
  auto inform = v2c("wrong");
  // The options go before the target; no retry and a one-second timeout make the refused inform
  // give up quickly.
  inform.insert(inform.begin(), {"-r", "0", "-t", "1"});
  const auto refused = net_snmp.run("snmpinform", "127.0.247.21", inform);
  EXPECT_FALSE(refused.succeeded());
  // Only this last trap is accepted, so the one item below must come from 127.0.247.21.
  net_snmp.trap("127.0.247.21", v2c("right"));

  const auto items = at.inbox.wait_for(1);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].source, "127.0.247.21");
  const TrapCounters counters = at.receiver.counters();
  // Seven datagrams arrived: 3 unknown, 3 refused (wrong community, v2c to a v3 switch, the
  // inform) and 1 accepted.
  EXPECT_EQ(counters.received, 7u);
  EXPECT_EQ(counters.dropped_unknown, 3u);
  EXPECT_EQ(counters.dropped_auth, 3u);
  EXPECT_EQ(counters.accepted, 1u);
  EXPECT_EQ(counters.informs_acknowledged, 0u);
  const auto lines = log.lines();
  // Three drops from the same unknown address give one log line, not three.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return line.find("127.0.247.29") != std::string::npos;
                          }),
            1);
}

TEST(TrapReceiver, CountsMalformedDatagramsAndGoesOn) {
  Listening at({.host = "127.0.246.4", .port = 0},
               {{"127.0.247.31", SnmpCredentials::v2c("public")}});
  ASSERT_TRUE(at.receiver.running());
  // A well-formed v2c trap (PDU tag 0xA7) for the trap OID ending in .5.1, used both as the base
  // for the broken copies and as the final trap.
  const std::string good = ber::v2c_notification(0xA7, "public", 1, "1.3.6.1.6.3.1.1.5.1");
  std::string past_end = good;
  // Adds 9 to the byte after the outer tag, the outer length when it fits in one byte, so the
  // message claims more bytes than the datagram holds.
  past_end[1] = static_cast<char>(past_end[1] + 9);
  std::string bindings;
  // 300 bindings in one message; the test expects this to be counted as malformed like the others.
  for (int i = 0; i < 300; ++i) bindings += ber::varbind("1.3.6.1.4.1.9.1", ber::integer(i));
  // An OID of 200 arcs, each 1, inside an otherwise valid binding; also expected to be counted as
  // malformed.
  std::vector<std::uint32_t> long_oid(200, 1);
  // In order: the good trap cut short by three bytes, the overlong length, too many bindings, the
  // long OID, a 65000-byte body, and a lone tag byte with no length.
  const std::vector<std::string> malformed = {
      good.substr(0, good.size() - 3),
      past_end,
      ber::v2c_notification(0xA7, "public", 1, "1.3.6.1.6.3.1.1.5.1", bindings),
      ber::v2c_notification(0xA7, "public", 1, "1.3.6.1.6.3.1.1.5.1",
                            ber::seq({ber::oid_of(long_oid), ber::integer(1)})),
      ber::tlv(0x30, std::string(65000, '\xA7')),  // 64 KB
      "\x30",
  };
  const Sender sender("127.0.247.31");
  // Every broken datagram comes from the registered address and community, so only the parse can
  // refuse it.
  for (const auto& datagram : malformed) sender.send("127.0.246.4", at.receiver.port(), datagram);
  // Text that is not UTF-8 is no fault: it is shown as hex.
  sender.send("127.0.246.4", at.receiver.port(),
              ber::v2c_notification(0xA7, "public", 2, "1.3.6.1.4.1.99999.0.1",
                                    ber::varbind("1.3.6.1.4.1.99999.1", ber::octets("\xFF\xFE"))));
  sender.send("127.0.246.4", at.receiver.port(), good);

  // Only the non-UTF-8 trap and the final good trap arrive, in that order, so the receiver kept
  // going after each malformed datagram.
  const auto items = at.inbox.wait_for(2);
  ASSERT_EQ(items.size(), 2u);
  // The two leading bindings and then the one binding whose bytes appear as "0xfffe".
  ASSERT_EQ(items[0].message.varbinds.size(), 3u);
  EXPECT_EQ(items[0].message.varbinds[2].value, "0xfffe");
  EXPECT_EQ(items[1].meaning.kind, TrapKind::cold_start);
  const TrapCounters counters = at.receiver.counters();
  // received counts every datagram, the malformed ones included.
  EXPECT_EQ(counters.received, malformed.size() + 2);
  EXPECT_EQ(counters.malformed, malformed.size());
  EXPECT_EQ(counters.accepted, 2u);
}

TEST(TrapReceiver, ExcessOverTheSourceRateIsDropped) {
  // Each source gets a burst of 3; at a rate of 0.01 the allowance does not visibly refill during
  // the test.
  Listening at({.host = "127.0.246.5", .port = 0, .rate = 0.01, .burst = 3},
               {{"127.0.247.41", SnmpCredentials::v2c("public")},
                {"127.0.247.42", SnmpCredentials::v2c("public")}});
  ASSERT_TRUE(at.receiver.running());
  const std::string trap = ber::v2c_notification(0xA7, "public", 1, "1.3.6.1.6.3.1.1.5.3");
  const Sender flood("127.0.247.41"), other("127.0.247.42");
  // Of the 20 traps only the first 3 pass; the other 17 are counted in dropped_rate.
  for (int i = 0; i < 20; ++i) flood.send("127.0.246.5", at.receiver.port(), trap);
  // The second source has its own allowance, so its trap is accepted even after the flood.
  other.send("127.0.246.5", at.receiver.port(), trap);

  const auto items = at.inbox.wait_for(4);
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items.back().source, "127.0.247.42");  // a bucket of its own
  const TrapCounters counters = at.receiver.counters();
  EXPECT_EQ(counters.accepted, 4u);
  EXPECT_EQ(counters.dropped_rate, 17u);
}

}  // namespace
}  // namespace quelmo
