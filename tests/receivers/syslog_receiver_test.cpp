// The syslog receiver against real senders on loopback: util-linux logger
// and plain UDP sockets bound to the source addresses under test
// (127.0.241.x to 127.0.243.x, ::1).
#include "receivers/syslog_receiver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/process_runner.h"
#include "common/socket_address.h"
#include "receivers/source_rate_limiter.h"
#include "test_app.h"

namespace quelmo {
namespace {

using namespace std::chrono_literals;

// What the sink was given, for the test thread to wait on.
class Inbox {
 public:
  void add(ReceivedSyslog&& item) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(item));
    changed_.notify_all();
  }
  // The items once `count` have come, or those there are after five seconds.
  std::vector<ReceivedSyslog> wait_for(std::size_t count) {
    // Returns a copy even when fewer than count have come, so callers assert the size themselves.
    // The five-second bound keeps a lost datagram from hanging the test.
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 5s, [&] { return items_.size() >= count; });
    return items_;
  }
  // The items once one with `text` has come, or those there are after five seconds.
  std::vector<ReceivedSyslog> wait_for_text(const std::string& text) {
    // Used where the number of items to come is unknown, such as behind a rate limit.
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 5s, [&] {
      return std::any_of(items_.begin(), items_.end(),
                         [&](const ReceivedSyslog& item) { return item.message.text == text; });
    });
    return items_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ReceivedSyslog> items_;
};

// inbox is declared before receiver, so it is built first and destroyed last. The receiver's sink
// writes into it through this, so the receiver must not outlive it.
struct Listening {
  Inbox inbox;
  SyslogReceiver receiver;

  // known is captured by copy, so the receiver's source check uses its own set. start() runs here,
  // which is why tests can check running() straight after construction.
  Listening(SyslogReceiverSettings settings, std::set<std::string> known)
      : receiver(
            std::move(settings), [known](const std::string& ip) { return known.contains(ip); },
            [this](ReceivedSyslog&& item) { inbox.add(std::move(item)); }) {
    receiver.start();
  }
};

// A UDP sender bound to `source` (port chosen by the system).
class Sender {
 public:
  // Port 0 lets the system pick the source port. Binding to a chosen loopback address makes the
  // datagrams arrive with that source, which the receiver's known-sender check sees.
  explicit Sender(const std::string& source) {
    const auto address = socket_address(source, 0);
    fd_ = ::socket(address->family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (::bind(fd_, address->get(), address->length) != 0) throw std::runtime_error("bind");
  }
  ~Sender() { ::close(fd_); }
  // ASSERT_EQ here ends only this helper, but it still marks the calling test failed when less
  // than the whole datagram is sent.
  void send(const std::string& host, int port, const std::string& datagram) const {
    const auto to = socket_address(host, static_cast<std::uint16_t>(port));
    ASSERT_EQ(::sendto(fd_, datagram.data(), datagram.size(), 0, to->get(), to->length),
              static_cast<ssize_t>(datagram.size()));
  }

 private:
  int fd_ = -1;
};

// logger sends over UDP (-d) to the receiver's chosen port. Its priorities become local3.err =
// facility 19, severity 3; daemon.warning = 3 and 4; local7.notice = 23 and 5.
TEST(SyslogReceiver, ReadsWhatLoggerSendsInEachLayout) {
  // logger's datagrams to 127.0.241.1 leave from the loopback's own address.
  Listening at({.host = "127.0.241.1", .port = 0}, {"127.0.0.1"});
  ASSERT_TRUE(at.receiver.running());
  const std::string port = std::to_string(at.receiver.port());
  const auto logger = [&](std::vector<std::string> options, const std::string& text) {
    std::vector<std::string> args = {"logger", "-n", "127.0.241.1", "-P", port, "-d"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(text);
    const auto run = run_process(args, {.timeout_seconds = 5});
    ASSERT_TRUE(run.succeeded()) << run.error << run.err;
  };
  logger({"--rfc3164", "-t", "quelmo-test", "-p", "local3.err"}, "plain 3164 message");
  logger({"--rfc5424", "-t", "quelmo-test", "-p", "daemon.warning", "--msgid", "ID7", "--sd-id",
          "origin@32473", "--sd-param", "ip=\"127.0.241.9\""},
         "5424 message");
  // The text carries Cisco sequence 000021 and a stamp starting with *, expected below as sequence
  // 21 and an unsynchronised clock.
  logger({"--rfc3164", "-t", "24", "-p", "local7.notice"},
         "000021: *Mar  1 00:12:34.567 UTC: %LINEPROTO-5-UPDOWN: Line protocol on Interface "
         "GigabitEthernet1/0/1, changed state to down");

  // run_process waits for each logger to finish before the next starts, so the items are expected
  // in the order sent.
  const auto items = at.inbox.wait_for(3);
  ASSERT_EQ(items.size(), 3u);
  for (const auto& item : items) EXPECT_EQ(item.source, "127.0.0.1");

  const SyslogMessage& plain = items[0].message;
  EXPECT_EQ(plain.format, SyslogFormat::rfc3164);
  EXPECT_EQ(plain.facility, 19);
  EXPECT_EQ(plain.severity, 3);
  EXPECT_EQ(plain.app, "quelmo-test");
  EXPECT_FALSE(plain.host.empty());
  EXPECT_EQ(plain.text, "plain 3164 message");
  ASSERT_TRUE(plain.timestamp);
  // logger stamps the time it sends, so the parsed stamp should lie within five seconds of the
  // receive time.
  EXPECT_LT(std::chrono::abs(*plain.timestamp - items[0].received), 5s);

  const SyslogMessage& modern = items[1].message;
  EXPECT_EQ(modern.format, SyslogFormat::rfc5424);
  EXPECT_EQ(modern.facility, 3);
  EXPECT_EQ(modern.severity, 4);
  EXPECT_EQ(modern.app, "quelmo-test");
  EXPECT_EQ(modern.msgid, "ID7");
  EXPECT_NE(modern.structured_data.find("[origin@32473 ip=\"127.0.241.9\"]"), std::string::npos)
      << modern.structured_data;
  EXPECT_EQ(modern.text, "5424 message");
  ASSERT_TRUE(modern.timestamp);
  EXPECT_LT(std::chrono::abs(*modern.timestamp - items[1].received), 5s);

  const SyslogMessage& cisco = items[2].message;
  EXPECT_TRUE(cisco.cisco);
  EXPECT_EQ(cisco.severity, 5);
  EXPECT_EQ(cisco.sequence, 21u);
  EXPECT_FALSE(cisco.clock_synchronized);
  EXPECT_EQ(cisco.cisco_facility, "LINEPROTO");
  EXPECT_EQ(cisco.mnemonic, "UPDOWN");
  EXPECT_EQ(cisco.text, "Line protocol on Interface GigabitEthernet1/0/1, changed state to down");

  const SyslogCounters counters = at.receiver.counters();
  EXPECT_EQ(counters.received, 3u);
  EXPECT_EQ(counters.accepted, 3u);
  EXPECT_EQ(counters.malformed, 0u);
}

// Five datagrams come from an unknown source, then three from a known one, so received is 8 and
// dropped_unknown 5. Of the known three, the empty one and the unparsable one count as malformed.
// The unparsable one and <14>hello are handed on. That makes accepted 2 and malformed 2, with one
// datagram counted in both.
TEST(SyslogReceiver, DropsAndCountsUnknownSendersWithOneLogLine) {
  test::LogCapture log;
  Listening at({.host = "127.0.241.2", .port = 0}, {"127.0.242.1"});
  ASSERT_TRUE(at.receiver.running());
  const Sender stranger("127.0.242.9"), known("127.0.242.1");
  for (int i = 0; i < 5; ++i) stranger.send("127.0.241.2", at.receiver.port(), "<13>intruder");
  known.send("127.0.241.2", at.receiver.port(), "");          // empty: malformed, not handed on
  known.send("127.0.241.2", at.receiver.port(), "\x01\x02");  // no layout: still handed on
  known.send("127.0.241.2", at.receiver.port(), "<14>hello");

  // One thread reads in order: once the last has come, all before it were seen.
  const auto items = at.inbox.wait_for(2);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].message.format, SyslogFormat::unknown);
  EXPECT_EQ(items[1].message.text, "hello");
  for (const auto& item : items) EXPECT_EQ(item.source, "127.0.242.1");

  const SyslogCounters counters = at.receiver.counters();
  EXPECT_EQ(counters.received, 8u);
  EXPECT_EQ(counters.dropped_unknown, 5u);
  EXPECT_EQ(counters.accepted, 2u);
  EXPECT_EQ(counters.malformed, 2u);
  EXPECT_EQ(counters.dropped_rate, 0u);
  // Five datagrams from the stranger may produce only one log line naming its address.
  const auto lines = log.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return line.find("127.0.242.9") != std::string::npos;
                          }),
            1);
}

TEST(SyslogReceiver, ExcessOverTheSourceRateIsCountedNotQueued) {
  // Up to 50 per second with a burst of 20: the flood's first 20 get through, and more only as
  // fast as the bucket refills while the flood is read.
  constexpr int RATE = 50, BURST = 20, SENT = 300;
  Listening at({.host = "127.0.241.3", .port = 0, .rate = RATE, .burst = BURST},
               {"127.0.243.1", "127.0.243.2"});
  ASSERT_TRUE(at.receiver.running());
  const Sender flood("127.0.243.1"), other("127.0.243.2");
  const auto start = std::chrono::steady_clock::now();
  // All 300 go out before the other source's one message, which arrives last.
  for (int i = 0; i < SENT; ++i) {
    flood.send("127.0.241.3", at.receiver.port(), "<13>burst " + std::to_string(i));
  }
  other.send("127.0.241.3", at.receiver.port(), "<13>other source");

  // The other source has its own bucket: its message comes through.
  const auto items = at.inbox.wait_for_text("other source");
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(items.back().message.text, "other source");
  const auto from_flood = static_cast<int>(items.size()) - 1;
  EXPECT_GE(from_flood, BURST);
  // The upper bound is the burst, plus what 50 per second refills in the measured time, plus one
  // of slack. For example, 0.2 s allows at most 20 + 10 + 1 = 31.
  EXPECT_LE(from_flood, BURST + static_cast<int>(RATE * elapsed.count()) + 1);
  // The bucket starts full, so the first 20 sent are the first 20 delivered, in order.
  for (int i = 0; i < BURST; ++i) EXPECT_EQ(items[i].message.text, "burst " + std::to_string(i));

  const SyslogCounters counters = at.receiver.counters();
  EXPECT_EQ(counters.received, static_cast<std::uint64_t>(SENT + 1));
  // Every flood datagram not delivered must count as over the rate. Accepted adds the other
  // source's one message to those delivered.
  EXPECT_EQ(counters.dropped_rate, static_cast<std::uint64_t>(SENT - from_flood));
  EXPECT_EQ(counters.accepted, static_cast<std::uint64_t>(from_flood + 1));
}

// 10 tokens per second, bucket of 3. The time is passed in, so the test controls it: 100 ms
// refills exactly one token.
TEST(SourceRateLimiter, RefillsAtItsRateUpToItsBurst) {
  SourceRateLimiter limiter(10, 3);
  // One hour past the steady clock's epoch; each later time below is an offset from here.
  const std::chrono::steady_clock::time_point t0{std::chrono::hours(1)};
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter.allow("a", t0)) << i;
  EXPECT_FALSE(limiter.allow("a", t0));
  EXPECT_TRUE(limiter.allow("b", t0));          // its own bucket
  EXPECT_TRUE(limiter.allow("a", t0 + 100ms));  // one token in 0.1 s
  EXPECT_FALSE(limiter.allow("a", t0 + 100ms));
  // A long pause refills to the burst, no more.
  const auto later = t0 + 1h;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter.allow("a", later)) << i;
  EXPECT_FALSE(limiter.allow("a", later));
  // "b", quiet for an hour, is forgotten.
  EXPECT_EQ(limiter.tracked_sources(), 1u);
}

// With no port given, the receiver's default is taken or cannot be bound here. It is expected to
// run on FALLBACK_PORT and to log that it fell back to 5514.
TEST(SyslogReceiver, PortTakenFallsBackAndIsNeverShared) {
  test::LogCapture log;
  // Whoever holds 514 here (this test, or no privilege to bind it), the
  // receiver falls back.
  const int blocker = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const auto taken = socket_address("127.0.241.4", 514);
  ::bind(blocker, taken->get(), taken->length);
  Listening at({.host = "127.0.241.4"}, {"127.0.241.4"});
  ::close(blocker);
  // blocker was closed only after the receiver started, so the port was still held while the
  // receiver chose.
  ASSERT_TRUE(at.receiver.running());
  EXPECT_EQ(at.receiver.port(), SyslogReceiver::FALLBACK_PORT);
  EXPECT_TRUE(log.contains("falling back to port 5514"));

  // A second receiver asking for the same address and the fallback port must fail to start rather
  // than share the first one's port.
  Listening second({.host = "127.0.241.4", .port = SyslogReceiver::FALLBACK_PORT}, {});
  EXPECT_FALSE(second.receiver.running());

  // IPv6 works the same way.
  Listening v6({.host = "::1", .port = 0}, {"::1"});
  ASSERT_TRUE(v6.receiver.running());
  // The temporary Sender lives to the end of this statement, long enough for its send. <11> is
  // facility 1, severity 3.
  Sender("::1").send("::1", v6.receiver.port(), "<11>over six");
  const auto items = v6.inbox.wait_for(1);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].source, "::1");
  EXPECT_EQ(items[0].message.severity, 3);
}

}  // namespace
}  // namespace quelmo
