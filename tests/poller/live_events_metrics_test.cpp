// The dashboard's live event stream and the Prometheus endpoint, against a
// whole App and a simulated switch.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "common/json_file.h"
#include "common/process_runner.h"
#include "core/event_hub.h"
#include "core/metrics_token.h"
#include "sim_switch.h"
#include "slow_clients.h"
#include "test_app.h"

namespace quelmo {
namespace {

using namespace std::chrono_literals;

// With a bound of two, a third subscriber gets nullptr even though it is a different account.
TEST(EventHub, BoundsSubscribersAndDropsOneThatFallsBehind) {
  EventHub hub(2);
  auto first = hub.subscribe("ann");
  auto second = hub.subscribe("bob");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(hub.subscribe("cy"), nullptr) << "beyond the bound";

  hub.publish("poll", R"({"n":1})");
  // Each event comes out as an SSE frame: an "event:" line, a "data:" line, then a blank line.
  // next() gives nullopt when nothing arrives within the wait.
  EXPECT_EQ(first->next(10ms), "event: poll\ndata: {\"n\":1}\n\n");
  EXPECT_EQ(first->next(10ms), std::nullopt) << "nothing more";

  // `second` never reads: past MAX_QUEUED events its stream ends.
  for (std::size_t i = 0; i <= EventHub::MAX_QUEUED; ++i) {
    // `first` drains after every publish, so its queue never grows. `second` gathers MAX_QUEUED +
    // 1 events, one past the limit.
    hub.publish("poll", "{}");
    EXPECT_TRUE(first->next(0ms).has_value());  // `first` keeps up
  }
  // The stream ends on the publishing side, without `second` ever reading.
  EXPECT_TRUE(second->ended());
  EXPECT_FALSE(first->ended());
  // Destroying the ended subscription is what gives back its place in the bound of two.
  second.reset();
  EXPECT_NE(hub.subscribe("cy"), nullptr) << "a closed stream frees its place";

  // close() ends the streams still open and refuses any later subscribe.
  hub.close();
  EXPECT_TRUE(first->ended());
  EXPECT_EQ(hub.subscribe("dee"), nullptr);
}

// A default hub; the per-account limit holds below whatever the total bound is.
TEST(EventHub, BoundsTheStreamsOfOneAccount) {
  EventHub hub;
  std::vector<std::unique_ptr<EventHub::Subscription>> anns;
  for (std::size_t i = 0; i < EventHub::MAX_PER_ACCOUNT; ++i) {
    anns.push_back(hub.subscribe("ann"));
    ASSERT_NE(anns.back(), nullptr);
  }
  EXPECT_EQ(hub.subscribe("ann"), nullptr);
  EXPECT_NE(hub.subscribe("bob"), nullptr) << "another account";
  // pop_back destroys one of ann's subscriptions, so ann is back under the limit.
  anns.pop_back();
  EXPECT_NE(hub.subscribe("ann"), nullptr) << "a closed stream frees its place";
}

// The quoted hostname checks escaping in JSON and in Prometheus labels. The 64-bit counter near
// its maximum must print digit for digit. The last record's 12 reappears as cpu_5min and as the
// trend point.
const std::string SWITCH =
    "1.3.6.1.2.1.1.3.0|67|4242\n"
    "1.3.6.1.2.1.1.5.0|4|core-\"a\"\n"
    "1.3.6.1.2.1.2.2.1.2.1|4|Te1/1\n"
    "1.3.6.1.2.1.2.2.1.5.1|66|4294967295\n"
    "1.3.6.1.2.1.2.2.1.7.1|2|1\n"
    "1.3.6.1.2.1.2.2.1.8.1|2|7\n"
    "1.3.6.1.2.1.31.1.1.1.6.1|70|18446744073709551000\n"
    "1.3.6.1.2.1.31.1.1.1.10.1|70|12\n"
    "1.3.6.1.2.1.31.1.1.1.15.1|66|10000\n"
    "1.3.6.1.4.1.9.2.1.57.0|2|11\n"
    "1.3.6.1.4.1.9.2.1.58.0|2|12\n";

class LiveTest : public test::LoggedInAppTest {
 protected:
  // The base fixture supplies the running server, its home folder and a logged-in `browser`.
  SwitchMonitor& monitor() { return server.app().monitor; }
};

// Reads an event stream on a thread of its own until stopped.
class StreamReader {
 public:
  // The request starts at once on the reader thread. Accept-Encoding asks for compression so the
  // test can show that the stream is sent plain anyway.
  StreamReader(int port, const std::string& cookie) : client_("127.0.0.1", port) {
    client_.set_read_timeout(60s);
    thread_ = std::thread([this, cookie] {
      client_.Get(
          "/api/events",
          {{"Cookie", "quelmo_session=" + cookie}, {"Accept-Encoding", "gzip, deflate, br"}},
          [this](const httplib::Response& response) {
            // Response headers are stored under the lock because the test thread reads them
            // through status() and type().
            std::lock_guard lock(mutex_);
            status_ = response.status;
            type_ = response.get_header_value("Content-Type");
            return true;
          },
          [this](const char* data, std::size_t length) {
            std::lock_guard lock(mutex_);
            text_.append(data, length);
            // Returning false cancels the download once the destructor has set stop_.
            return !stop_;
          });
    });
  }
  ~StreamReader() {
    // stop_ is set first so the next chunk ends the read. client_.stop() ends a wait with no data
    // coming; without it, join could wait out the 60 s read timeout.
    stop_ = true;
    client_.stop();  // ends the wait for the next keep-alive
    thread_.join();
  }
  // Waits until the stream holds `part`; true when it does.
  bool wait_for(const std::string& part, std::chrono::seconds limit = 10s) {
    // Checks every 20 ms, taking the lock for each look, until `limit` has passed.
    for (auto until = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
      std::lock_guard lock(mutex_);
      if (text_.find(part) != std::string::npos) return true;
    }
    return false;
  }
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }
  int status() {
    std::lock_guard lock(mutex_);
    return status_;
  }
  std::string type() {
    std::lock_guard lock(mutex_);
    return type_;
  }

 private:
  // Guards text_, type_ and status_, which the reader thread writes while the test thread reads
  // them.
  std::mutex mutex_;
  std::string text_, type_;
  int status_ = 0;
  // Atomic because the destructor sets it without taking mutex_.
  std::atomic<bool> stop_{false};
  // Declared before thread_, so the client exists before the thread starts using it.
  httplib::Client client_;
  std::thread thread_;
};

TEST_F(LiveTest, AFinishedPollReachesTheOpenStream) {
  test::SimSwitches sims({{.address = "127.0.162.1", .records = SWITCH}});
  monitor().add_switch("127.0.162.1");
  StreamReader stream(server.port(), browser.cookie);
  // The "retry: 2000" greeting shows the stream is subscribed before the poll is triggered, so the
  // poll event cannot be published to no one.
  ASSERT_TRUE(stream.wait_for("retry: 2000\n\n"));
  EXPECT_EQ(stream.status(), 200);
  EXPECT_EQ(stream.type(), "text/event-stream") << "not compressed, not buffered";

  ASSERT_EQ(browser.post_json("/api/switch/127.0.162.1/poll", {}).status, 200);
  ASSERT_TRUE(stream.wait_for("event: poll\n")) << stream.text();
  const std::string text = stream.text();
  // The search starts from the poll event's line. The +6 skips "data: ", and the length runs up to
  // the end of that line.
  const auto data_at = text.find("data: ", text.find("event: poll\n"));
  const auto event =
      nlohmann::json::parse(text.substr(data_at + 6, text.find('\n', data_at) - data_at - 6));
  EXPECT_EQ(event["switch"]["ip"], "127.0.162.1");
  EXPECT_EQ(event["switch"]["hostname"], "core-\"a\"");
  // After a single poll the trend holds one point, 12.
  EXPECT_EQ(event["switch"]["cpu_trend"], nlohmann::json::parse("[12]"));
  EXPECT_EQ(event["summary"]["total"], 1);
  EXPECT_FALSE(event["switch"].contains("interfaces")) << "the brief record";
}

// Opens an event stream on a raw connection from `source` and waits for its
// greeting; the socket, or -1 when the stream was not opened.
int open_stream(int port, const std::string& cookie, const std::string& source) {
  // Each stream connects from its own source address. The raw socket keeps the connection open
  // without a client library reading it.
  const int fd = test::connect_from(source, port);
  if (fd < 0) return -1;
  test::send_all(fd, "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: quelmo_session=" +
                         cookie + "\r\n\r\n");
  // A refused stream (for example a 503) carries no greeting; the socket is closed and -1
  // returned.
  if (test::receive_until(fd, "retry: 2000").find("retry: 2000") == std::string::npos) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST_F(LiveTest, StreamsNeedALoginAndAreBounded) {
  test::Browser anonymous(server.port());
  EXPECT_EQ(anonymous.get("/api/events").status, 401);

  // Accounts enough to fill EventHub::MAX_SUBSCRIBERS, each stream held
  // open on a raw connection of its own address (127.0.172.x).
  const std::size_t accounts = EventHub::MAX_SUBSCRIBERS / EventHub::MAX_PER_ACCOUNT;
  std::vector<std::unique_ptr<test::Browser>> users;
  for (std::size_t a = 0; a < accounts; ++a) {
    const std::string name = "viewer" + std::to_string(a);
    ASSERT_EQ(
        browser.post_json("/api/users", {{"username", name}, {"password", "Viewer123"}}).status,
        200);
    users.push_back(std::make_unique<test::Browser>(server.port()));
    ASSERT_TRUE(users.back()->login(name, "Viewer123"));
  }
  std::vector<int> sockets;
  int next_address = 1;
  auto address = [&] { return "127.0.172." + std::to_string(next_address++); };
  // Fills user 0's quota; every stream has to be greeted before the next one opens.
  for (std::size_t i = 0; i < EventHub::MAX_PER_ACCOUNT; ++i) {
    sockets.push_back(open_stream(server.port(), users[0]->cookie, address()));
    ASSERT_GE(sockets.back(), 0) << "stream " << i;
  }
  // One account past its own bound is refused; another still gets a stream.
  const auto own_bound = users[0]->get("/api/events");
  // The refusal is an immediate JSON error rather than a stream left hanging.
  EXPECT_EQ(own_bound.status, 503);
  EXPECT_EQ(own_bound.body, R"({"error":"Too many open event streams"})");
  for (std::size_t a = 1; a < accounts; ++a) {
    for (std::size_t i = 0; i < EventHub::MAX_PER_ACCOUNT; ++i) {
      sockets.push_back(open_stream(server.port(), users[a]->cookie, address()));
      ASSERT_GE(sockets.back(), 0) << "account " << a << ", stream " << i;
    }
  }
  // Past the bound for all, even an account with none open is refused.
  const auto refused = browser.get("/api/events");
  // The admin account has no stream open, so only the total bound can be refusing it.
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, R"({"error":"Too many open event streams"})");
  // The rest of the dashboard is still served.
  EXPECT_EQ(browser.get("/api/summary").status, 200);
  // Closing the sockets frees the hub's places before the fixture shuts the server down.
  for (const int fd : sockets) ::close(fd);
}

std::string metrics_with(test::Browser& client, const std::string& token) {
  // The header is cleared right after the request so later calls on the same Browser carry no
  // token. The status goes on its own first line, so one string check covers both.
  client.extra_headers = {{"Authorization", "Bearer " + token}};
  auto answer = client.get("/metrics");
  client.extra_headers.clear();
  return std::to_string(answer.status) + "\n" + answer.body;
}

TEST_F(LiveTest, MetricsNeedTheTokenAndParseAsPrometheusText) {
  const auto token_file = home.path() / "Quelmo" / METRICS_TOKEN_FILE;
  struct stat info {};
  ASSERT_EQ(::stat(token_file.c_str(), &info), 0);
  // The token file must be readable and writable by its owner only.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const std::string token = browser.get("/api/metrics/token").json()["token"];
  EXPECT_EQ(token.size(), 64u);
  // The file holds exactly the token, with no newline or other text.
  EXPECT_EQ(read_text_file(token_file), token);

  test::Browser scraper(server.port());
  EXPECT_EQ(scraper.get("/metrics").status, 401);
  // An appended character, an empty bearer and a missing header all get 401. The token endpoint
  // wants a session, not the bearer.
  EXPECT_EQ(metrics_with(scraper, token + "0").substr(0, 4), "401\n");
  EXPECT_EQ(metrics_with(scraper, "").substr(0, 4), "401\n");
  EXPECT_EQ(scraper.get("/api/metrics/token").status, 401);

  test::SimSwitches sims({{.address = "127.0.162.2", .records = SWITCH},
                          // answers, but gives no CPU or memory figure
                          {.address = "127.0.162.3", .records = "1.3.6.1.2.1.1.5.0|4|bare\n"}});
  monitor().add_switch("127.0.162.2");
  monitor().add_switch("127.0.162.3");
  monitor().add_switch("127.0.162.9");  // silent
  // The test relies on poll_now() finishing before the scrape, so all three switches have results.
  monitor().poll_now();
  const std::string answer = metrics_with(scraper, token);
  ASSERT_EQ(answer.substr(0, 4), "200\n") << answer;
  const std::string text = answer.substr(4);
  for (const char* sample : {
           "quelmo_switch_up{ip=\"127.0.162.2\"} 1\n",
           "quelmo_switch_up{ip=\"127.0.162.9\"} 0\n",
           "quelmo_switch_info{ip=\"127.0.162.2\",hostname=\"core-\\\"a\\\"\",location=\"\"} 1\n",
           "quelmo_switch_cpu_5min_percent{ip=\"127.0.162.2\"} 12\n",
           "quelmo_interface_info{ip=\"127.0.162.2\",ifindex=\"1\",ifname=\"Te1/1\"} 1\n",
           "quelmo_interface_oper_status{ip=\"127.0.162.2\",ifindex=\"1\"} 7\n",
           "quelmo_interface_in_octets_total{ip=\"127.0.162.2\",ifindex=\"1\"} "
           "18446744073709551000\n",
           "quelmo_switch_up{ip=\"127.0.162.3\"} 1\n",
           "quelmo_switches 3\n",
       })
    EXPECT_NE(text.find(sample), std::string::npos) << sample << "\n" << text;
  // A silent switch shows up only through its up sample of 0.
  EXPECT_EQ(text.find("cpu_5min_percent{ip=\"127.0.162.9\""), std::string::npos)
      << "no readings for a switch that did not answer";
  for (const char* family : {"cpu_1min_percent", "cpu_5min_percent", "memory_used_percent",
                             "memory_used_bytes", "memory_free_bytes"})
    EXPECT_EQ(text.find(std::string(family) + "{ip=\"127.0.162.3\""), std::string::npos)
        << "a figure no MIB gave is no series: " << family;

  // Prometheus asks for gzip: the same text, packed once (httplib's client
  // unpacks it; packed twice, it would read gibberish).
  scraper.extra_headers = {{"Authorization", "Bearer " + token}, {"Accept-Encoding", "gzip"}};
  const auto packed = scraper.get("/metrics");
  scraper.extra_headers.clear();
  // Compression is decided per request: the same endpoint answers gzip only when the request asks
  // for it.
  EXPECT_EQ(packed.header("Content-Encoding"), "gzip");
  EXPECT_NE(packed.body.find("quelmo_interface_oper_status{ip=\"127.0.162.2\",ifindex=\"1\"} 7\n"),
            std::string::npos);

  // Prometheus's own client library parses it.
  const auto file = home.path() / "metrics.txt";
  // The status line is cut off, so the parser sees only the exposition text.
  std::ofstream(file) << text;
  const auto parsed =
      run_process({"/usr/bin/python3", "-c",
                   "import sys\n"
                   "from prometheus_client.parser import text_string_to_metric_families as parse\n"
                   "families = list(parse(open(sys.argv[1]).read()))\n"
                   "speed = [s.value for f in families for s in f.samples\n"
                   "         if s.name == 'quelmo_interface_speed_bits_per_second']\n"
                   "print(len(families), speed)\n",
                   file.string()});
  ASSERT_TRUE(parsed.succeeded()) << parsed.err;
  // 20 families in all. The speed record of 10000 is scaled to 10000000000 bits per second.
  EXPECT_EQ(parsed.out, "20 [10000000000.0]\n");

  // A new token: the old one stops working at once.
  const std::string fresh = browser.post_json("/api/metrics/token", {}).json()["token"];
  EXPECT_NE(fresh, token);
  EXPECT_EQ(metrics_with(scraper, token).substr(0, 4), "401\n");
  EXPECT_EQ(metrics_with(scraper, fresh).substr(0, 4), "200\n");
  // The new token replaces the old one in the file as well.
  EXPECT_EQ(read_text_file(token_file), fresh);
}

}  // namespace
}  // namespace quelmo
