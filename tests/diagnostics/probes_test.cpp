// One-host probes: ping, the SNMP discovery probe, reverse lookups.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "diagnostics/command_output.h"
#include "diagnostics/ping_probe.h"
#include "diagnostics/reverse_dns.h"
#include "diagnostics/snmp_probe.h"
#include "isolated_network.h"
#include "silent_udp_port.h"
#include "sim_switch.h"

namespace quelmo::diagnostics {
namespace {

using namespace std::chrono_literals;

// parse_ping_rtt takes the first "time=" or "time<" value from the output. The Linux sample yields
// 0.043 from the reply line, not from the statistics line. "time<1ms" reads as 1. A "time 0ms"
// without "=" or "<", a non-numeric time, and empty output all give no value.
TEST(PingOutput, ReadsTheFirstTime) {
  const struct {
    std::string output;
    std::optional<double> rtt;
  } cases[] = {
      {"64 bytes from 127.0.0.1: icmp_seq=1 ttl=64 time=0.043 ms\n\n--- 127.0.0.1 ping statistics "
       "---\n"
       "rtt min/avg/max/mdev = 0.043/0.043/0.043/0.000 ms\n",
       0.043},
      {"Reply from 192.0.2.1: bytes=32 time<1ms TTL=128\n", 1},  // Windows, below a millisecond
      {"Reply from 192.0.2.1: bytes=32 time=12ms TTL=128\n", 12},
      {"1 packets transmitted, 1 received, 0% packet loss, time 0ms\n", std::nullopt},
      {"time=... ms", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_ping_rtt(c.output), c.rtt) << c.output;
}

TEST(PingHost, TellsAnsweringFromSilentHosts) {
  // Loopback answers inside the isolated network, so the probe must report it alive with a
  // positive round trip.
  const ProbeResult alive = ping_host("127.0.0.1");
  EXPECT_EQ(alive.ip, "127.0.0.1");
  EXPECT_TRUE(alive.alive);
  ASSERT_TRUE(alive.rtt_ms.has_value());
  EXPECT_GT(*alive.rtt_ms, 0);

  // A silent address, an option-like string, and a name under the reserved .invalid domain are all
  // reported not alive, with no time. The ip is echoed back unchanged.
  for (const std::string ip : {"127.0.91.7", "-c", "no-such-host.invalid"}) {
    const ProbeResult silent = ping_host(ip);
    EXPECT_EQ(silent.ip, ip);
    EXPECT_FALSE(silent.alive) << ip;
    EXPECT_FALSE(silent.rtt_ms.has_value()) << ip;
  }
}

// Writes each byte as two lower-case hex digits, high nibble first, so the byte 0xab becomes "ab".
// This keeps datagram comparisons readable.
std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string text;
  for (unsigned char byte : bytes) {
    text += digits[byte >> 4];
    text += digits[byte & 15];
  }
  return text;
}

TEST(SnmpProbeDatagram, IsTheGetRequestForTheSystemGroup) {
  // Written with a space for readability; the space is removed before comparing.
  const std::string get_request_tail = "a01a020400000001020100020100300c300a06062b060102010105 00";
  std::string tail = get_request_tail;
  tail.erase(std::remove(tail.begin(), tail.end(), ' '), tail.end());
  EXPECT_EQ(hex(snmp_probe_datagram("public")),
            "3027020101"
            "0406" +
                hex("public") + tail);
  // The whole datagram for the six-byte community "public" is 41 bytes.
  EXPECT_EQ(snmp_probe_datagram("public").size(), 41u);
  // Another community changes only its bytes and the two lengths.
  EXPECT_EQ(hex(snmp_probe_datagram("private1")),
            "3029020101"
            "0408" +
                hex("private1") + tail);
  // Lengths of 128 and more take the long form.
  const std::string long_community(200, 'c');
  EXPECT_EQ(hex(snmp_probe_datagram(long_community)),
            "3081ea020101"
            "0481c8" +
                hex(long_community) + tail);
  const std::string longer(300, 'c');
  // Only the first 22 hex digits, the first 11 bytes, are compared. That covers the headers and
  // lengths before the 300-byte community.
  EXPECT_EQ(hex(snmp_probe_datagram(longer)).substr(0, 22), "3082014f0201010482012c");
}

// The datagram is checked by a real agent: it answers only a request it
// can decode, with the community it serves.
TEST(SnmpProbe, AnswersOnlyForTheAgentsCommunity) {
  // From about 95 bytes on, the message length needs the long form.
  const std::string long_community(100, 'k');
  // The first simulated agent is given no community and is expected to answer "public". The second
  // serves only the 100-character community.
  test::SimSwitches sims({{.address = "127.0.93.11", .records = "1.3.6.1.2.1.1.5.0|4|probe-sw\n"},
                          {.address = "127.0.93.12",
                           .records = "1.3.6.1.2.1.1.5.0|4|long-sw\n",
                           .community = long_community}});
  EXPECT_TRUE(snmp_probe_answers("127.0.93.11", "public"));
  EXPECT_FALSE(snmp_probe_answers("127.0.93.11", "wrong", 0.5));
  EXPECT_TRUE(snmp_probe_answers("127.0.93.12", long_community));
  // An address with no agent, a silent host, and an unreadable address all count as no answer.
  EXPECT_FALSE(snmp_probe_answers("127.0.93.13", "public", 0.5));  // nothing listens
  EXPECT_FALSE(snmp_probe_answers("127.0.91.9", "public", 0.5));   // silent host
  EXPECT_FALSE(snmp_probe_answers("not an address", "public", 0.5));
}

// A plain UDP socket on port 161 stands in for an agent. It answers the first datagram it gets
// with the single byte "?", and the probe still reports an answer.
TEST(SnmpProbe, AnyDatagramInTimeCountsAsAnAnswer) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(161);
  inet_pton(AF_INET, "127.0.93.14", &address.sin_addr);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  std::thread echo([fd] {
    char buffer[2048];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t n =
        recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n > 0) sendto(fd, "?", 1, 0, reinterpret_cast<sockaddr*>(&from), length);
  });
  EXPECT_TRUE(snmp_probe_answers("127.0.93.14", "anything"));
  // The thread ends after its one reply, so joining follows the probe.
  echo.join();
  close(fd);
}

TEST(ReverseResolver, NamesFromTheHostsFileAndNothingElse) {
  ReverseResolver resolver(4);
  const auto names = resolver.lookup_all({"127.0.0.1", "127.0.91.1", "127.0.93.15", "not-an-ip"},
                                         std::chrono::steady_clock::now() + 5s);
  EXPECT_EQ(names, (std::vector<std::string>{"localhost", "edge-sw1.lab", "", ""}));
}

// A name server that never answers costs each lookup its whole time-out;
// callers wait only until their deadline and get "" for the late ones.
TEST(ReverseResolver, CallersWaitOnlyUntilTheirDeadline) {
  test::SilentUdpPort name_server("127.0.0.154", 53);
  // Points name lookups at the silent port, so a lookup not answered from the hosts file can only
  // wait.
  test::use_name_server("127.0.0.154", 3, 1);
  {
    ReverseResolver resolver(4);
    const auto started = std::chrono::steady_clock::now();
    const auto names = resolver.lookup_all({"127.0.93.16", "127.0.0.1"}, started + 500ms);
    // The deadline is 500 ms, and the call must come back well under 2 s, long before a lookup to
    // the silent server could end.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_EQ(names, (std::vector<std::string>{"", "localhost"}));
    // Restores the name-server setting before closing the port, so later lookups do not go to an
    // address that no longer exists.
    test::use_name_server(test::NO_NAME_SERVER);
    // The resolver is destroyed at the closing brace, after this close, so its remaining lookup
    // has already been refused by then.
    name_server.close();  // the lookup under way now gets a refusal and ends
  }
}

}  // namespace
}  // namespace quelmo::diagnostics
