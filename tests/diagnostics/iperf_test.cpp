// The throughput test: request rules, the argument list, and real runs of
// iperf3 against a server the test starts on loopback.
#include "diagnostics/iperf.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "child_process.h"
#include "core/web_server.h"

namespace quelmo::diagnostics {
namespace {

using Args = std::vector<std::string>;

// Folds both outcomes of read_iperf_request into one argument list, so a single comparison covers
// accepted and refused requests. A refusal becomes a one-element list "error: <message>", which no
// real argument list can equal because each accepted list starts with "iperf3".
Args arguments_of(const nlohmann::json& body) {
  const auto read = read_iperf_request(body);
  if (const auto* error = std::get_if<std::string>(&read)) return {"error: " + *error};
  return iperf_arguments(std::get<IperfTest>(read));
}

TEST(IperfRequest, ArgumentsFollowTheRequest) {
  const Args base{"iperf3", "-c", "127.0.0.1"};
  const struct {
    nlohmann::json body;
    Args tail;
  } cases[] = {
      {{{"server", " 127.0.0.1 "}}, {"-t", "10", "-P", "1", "-p", "5201", "-J"}},
      {{{"server", "127.0.0.1"}, {"duration", 300}, {"parallel", 64}},
       {"-t", "60", "-P", "32", "-p", "5201", "-J"}},
      // 0 would run until killed; strings and fractions read as whole numbers.
      {{{"server", "127.0.0.1"}, {"duration", 0}, {"parallel", "3"}, {"port", 5202.7}},
       {"-t", "1", "-P", "3", "-p", "5202", "-J"}},
      {{{"server", "127.0.0.1"}, {"protocol", "udp"}},
       {"-t", "10", "-P", "1", "-p", "5201", "-J", "-u", "-b", "0"}},
      {{{"server", "127.0.0.1"}, {"protocol", "udp"}, {"bandwidth", ""}},
       {"-t", "10", "-P", "1", "-p", "5201", "-J", "-u", "-b", "100M"}},
      {{{"server", "127.0.0.1"}, {"protocol", "udp"}, {"bandwidth", "2.5G/10"}, {"reverse", true}},
       {"-t", "10", "-P", "1", "-p", "5201", "-J", "-u", "-b", "2.5G/10", "-R"}},
      // TCP never carries -u or -b, whatever the bandwidth says.
      {{{"server", "127.0.0.1"}, {"protocol", "TCP"}, {"bandwidth", "-x"}, {"bidir", true}},
       {"-t", "10", "-P", "1", "-p", "5201", "-J", "--bidir"}},
  };
  // Each expected list is the shared base with the case's tail appended. The dumped request is
  // streamed into the failure message so a failing case can be told apart.
  for (const auto& c : cases) {
    Args expected = base;
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(arguments_of(c.body), expected) << c.body.dump();
  }
}

// Each case must give exactly one error message. A blank server counts as missing. Port 0 and port
// 65536 fall outside 1 to 65535, and a bandwidth that looks like an option is refused for UDP.
TEST(IperfRequest, RefusesWhatIperfCannotRun) {
  const struct {
    nlohmann::json body;
    std::string error;
  } cases[] = {
      {nlohmann::json::object(), "No server IP specified"},
      {{{"server", "  "}}, "No server IP specified"},
      {{{"server", "-s"}}, "Invalid server address"},
      {{{"server", "127.0.0.1"}, {"reverse", true}, {"bidir", true}},
       "reverse and bidir cannot be combined"},
      {{{"server", "127.0.0.1"}, {"duration", "ten"}},
       "Duration must be a whole number of seconds"},
      {{{"server", "127.0.0.1"}, {"parallel", {1}}}, "Parallel streams must be a whole number"},
      {{{"server", "127.0.0.1"}, {"port", 0}}, "Port must be a whole number from 1 to 65535"},
      {{{"server", "127.0.0.1"}, {"port", 65536}}, "Port must be a whole number from 1 to 65535"},
      {{{"server", "127.0.0.1"}, {"port", "x"}}, "Port must be a whole number from 1 to 65535"},
      {{{"server", "127.0.0.1"}, {"protocol", "udp"}, {"bandwidth", "-u"}},
       "Bandwidth must be a rate such as 10M or 1G"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(arguments_of(c.body), Args{"error: " + c.error}) << c.body.dump();
  // A server given as a number is not reported through the error string; read_iperf_request throws
  // HttpError instead.
  EXPECT_THROW(read_iperf_request({{"server", 5}}), HttpError);
}

// Binding to port 0 lets the kernel choose a free port, and getsockname reads back which one it
// chose. The socket is closed before returning, so the caller gets a port number that nothing
// holds at that moment.
int free_tcp_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// A completed connect means something accepts on the port. The socket is closed at once either
// way.
bool listening(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return connected;
}

// `iperf3 -s -1` on loopback: it serves one test and ends.
class IperfServer {
 public:
  // The server is started on a port chosen just before, bound to loopback with "-1", so it exits
  // after one test. Its output goes to /dev/null. The wait loop gives up after 200 rounds of 20
  // ms, which is about 4 s. The constructor then returns either way, and a server that never
  // listened shows up as a failed run.
  IperfServer() : port_(free_tcp_port()) {
    pid_ = test::spawn_child({"iperf3", "-s", "-1", "-B", "127.0.0.1", "-p", std::to_string(port_)},
                             "/dev/null");
    // Probing the port would use up the one test it serves: wait for the
    // listening socket in /proc instead.
    for (int i = 0; i < 200 && !port_in_proc(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Stops the child even when it has already ended after serving its one test.
  ~IperfServer() { test::stop_child(pid_); }
  int port() const { return port_; }

 private:
  // A line of /proc/net/tcp shows ports as four upper-case hex digits after a colon. For example,
  // port 5201 becomes ":1451 ". The line must also carry the state " 0A " to count. Each line is
  // scanned, and one match is enough.
  bool port_in_proc() const {
    char wanted[16];
    std::snprintf(wanted, sizeof wanted, ":%04X ", port_);
    FILE* tcp = std::fopen("/proc/net/tcp", "r");
    if (!tcp) return false;
    char line[512];
    bool found = false;
    while (std::fgets(line, sizeof line, tcp)) {
      if (std::strstr(line, wanted) && std::strstr(line, " 0A ")) found = true;  // LISTEN
    }
    std::fclose(tcp);
    return found;
  }
  int port_;
  pid_t pid_ = 0;
};

// A one-second run against the real server must succeed with a sent rate above zero. The "raw"
// text must parse back to exactly the "data" member.
TEST(IperfRun, ReportsAThroughputFromARealServer) {
  IperfServer server;
  IperfTest test;
  test.server = "127.0.0.1";
  test.port = server.port();
  test.duration = 1;
  const IperfOutcome outcome = run_iperf(test);
  ASSERT_EQ(outcome.status, 200);
  ASSERT_EQ(outcome.body["success"], true) << outcome.body.dump();
  EXPECT_GT(outcome.body["data"]["end"]["sum_sent"]["bits_per_second"].get<double>(), 0);
  EXPECT_EQ(nlohmann::json::parse(outcome.body["raw"].get<std::string>()), outcome.body["data"]);
}

TEST(IperfRun, AnErrorInsideTheReportIsAFailure) {
  IperfTest test;
  test.server = "127.0.0.1";
  test.port = free_tcp_port();  // nothing listens: iperf3 exits 0 with an "error" member
  test.duration = 1;
  // Guards against another process taking the chosen port between free_tcp_port and the run, which
  // would change what this test measures.
  ASSERT_FALSE(listening(test.port));
  const IperfOutcome outcome = run_iperf(test);
  EXPECT_EQ(outcome.status, 200);
  EXPECT_EQ(outcome.body["success"], false);
  EXPECT_NE(outcome.body["error"].get<std::string>().find("Connection refused"), std::string::npos)
      << outcome.body.dump();
}

// listen() lets the kernel complete the TCP handshake from its backlog, so iperf3 connects but
// never hears back from a server.
TEST(IperfRun, RunsIntoItsTimeOut) {
  // A server that accepts and never speaks keeps the client waiting.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  IperfTest test;
  test.server = "127.0.0.1";
  test.port = ntohs(address.sin_port);
  test.duration = 1;
  // The socket stays open until after the run, so the client keeps waiting the whole time.
  const IperfOutcome outcome = run_iperf(test, /*grace_seconds=*/1);
  close(fd);
  // A time-out is reported as 504 with a fixed body, not as an iperf report.
  EXPECT_EQ(outcome.status, 504);
  EXPECT_EQ(outcome.body, (nlohmann::json{{"error", "Test timed out"}}));
}

TEST(IperfInfo, ReportsTheInstalledVersion) {
  const auto info = iperf_info();
  EXPECT_EQ(info["iperf3_available"], true);
  // rfind with position 0 only matches at the start, so this checks that the version text begins
  // with "iperf 3.".
  EXPECT_EQ(info["version"].get<std::string>().rfind("iperf 3.", 0), 0u) << info.dump();
  EXPECT_EQ(info["note"], "iPerf3 requires iperf3 server running on target host: iperf3 -s");
  EXPECT_EQ(info["modes"].size(), 4u);
}

}  // namespace
}  // namespace quelmo::diagnostics
