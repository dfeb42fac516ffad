// The values kept per switch record (the switch list's texts, the
// Prometheus samples) and the large answers sent from one shared text: what
// a record's replacement changes, what it leaves, and how each is packed.
#include <gtest/gtest.h>
#include <httplib.h>
#include <zlib.h>

#include <memory>

#include "poller/prometheus_text.h"
#include "poller/record_cache.h"
#include "poller/switch_monitor.h"
#include "test_app.h"

namespace quelmo {
namespace {

std::shared_ptr<SwitchData> polled_switch(const std::string& ip, std::int64_t cpu,
                                          std::int64_t ports = 2) {
  auto sw = std::make_shared<SwitchData>();
  sw->ip = ip;
  sw->hostname = "sw-" + ip;
  sw->poll_status = "ok";
  sw->poll_ms = 120;
  sw->cpu_source = std::string(SOURCE_CISCO_PROCESS);
  sw->cpu_1min = cpu;
  sw->cpu_5min = cpu;
  for (std::int64_t index = 1; index <= ports; ++index) {
    InterfaceInfo port;
    port.index = index;
    port.description = "Gi1/0/" + std::to_string(index);
    port.admin_status = port.oper_status = "up";
    port.speed_mbps = 1000;
    if (index % 2) port.in_octets = port.out_octets = 1000 * static_cast<std::uint64_t>(cpu);
    sw->interfaces.push_back(port);
  }
  return sw;
}

// `record` placed in `storage`: records placed one after the other stand at
// the same address.
std::shared_ptr<const SwitchData> placed_in(void* storage, SwitchData record) {
  return std::shared_ptr<const SwitchData>(new (storage) SwitchData(std::move(record)),
                                           [](const SwitchData* sw) { sw->~SwitchData(); });
}

TEST(RecordCache, MakesAValueOnceForEachRecordStored) {
  RecordCache<std::string> cache;
  int made = 0;
  const auto hostname = [&made](const SwitchData& sw) {
    ++made;
    return sw.hostname;
  };
  std::vector<std::shared_ptr<const SwitchData>> records = {polled_switch("127.0.201.1", 1),
                                                            polled_switch("127.0.201.2", 2)};
  const auto first = cache.values(records, hostname);
  const auto again = cache.values(records, hostname);
  EXPECT_EQ(made, 2) << "nothing made again for records already seen";
  EXPECT_EQ(again, first) << "the very values kept";

  // The second switch polled again: only its value is made anew.
  auto repolled = polled_switch("127.0.201.2", 3);
  repolled->hostname = "renamed";
  records[1] = repolled;
  const auto after = cache.values(records, hostname);
  EXPECT_EQ(made, 3);
  EXPECT_EQ(after[0], first[0]);
  EXPECT_EQ(*after[1], "renamed");

  // A record dropped and one made at its very address: made anew, not
  // mistaken for the one that stood there.
  alignas(SwitchData) unsigned char storage[sizeof(SwitchData)];
  std::vector<std::shared_ptr<const SwitchData>> one = {
      placed_in(storage, *polled_switch("127.0.201.3", 4))};
  EXPECT_EQ(*cache.values(one, hostname)[0], "sw-127.0.201.3");
  one[0].reset();
  auto successor = *polled_switch("127.0.201.3", 5);
  successor.hostname = "successor";
  one[0] = placed_in(storage, successor);
  EXPECT_EQ(*cache.values(one, hostname)[0], "successor");
}

// `packed` unpacked with zlib; "" when it is no whole gzip stream.
std::string gunzip(const std::string& packed) {
  z_stream stream{};
  if (inflateInit2(&stream, 15 + 16) != Z_OK) return "";
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  stream.avail_in = static_cast<uInt>(packed.size());
  std::string out;
  int result = Z_OK;
  while (result == Z_OK) {
    char buffer[65536];
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    result = inflate(&stream, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - stream.avail_out);
  }
  inflateEnd(&stream);
  return result == Z_STREAM_END && stream.avail_in == 0 ? out : "";
}

class CachedAnswersTest : public test::LoggedInAppTest {
 protected:
  CachedAnswersTest() {
    monitor().stop_polling();
    for (const char* ip : {"127.0.201.1", "127.0.201.2", "127.0.201.3", "127.0.201.4"})
      monitor().add_switch(ip);
    monitor().store(polled_switch("127.0.201.1", 10));
    monitor().store(polled_switch("127.0.201.2", 20));
    auto failed = std::make_shared<SwitchData>();
    failed->ip = "127.0.201.3";
    failed->poll_status = "timeout";
    failed->poll_ms = 300;
    monitor().store(failed);
    // 127.0.201.4 is never polled.
    token = browser.get("/api/metrics/token").json()["token"];
  }
  SwitchMonitor& monitor() { return server.app().monitor; }

  // The switch and interface series of a scrape: all but the process's own
  // figures, which move between scrapes.
  std::string scraped_switch_series() {
    test::Browser scraper(server.port());
    scraper.extra_headers = {{"Authorization", "Bearer " + token}};
    const auto answer = scraper.get("/metrics");
    EXPECT_EQ(answer.status, 200);
    return switch_series(answer.body);
  }
  static std::string switch_series(const std::string& exposition) {
    return exposition.substr(0, exposition.find("# HELP quelmo_switches "));
  }

  std::string token;
};

TEST_F(CachedAnswersTest, AScrapeShowsEachSwitchAsLastStored) {
  const std::string first = scraped_switch_series();
  EXPECT_EQ(first, switch_series(prometheus_text(monitor().get_all(), {})));
  for (const char* sample : {"quelmo_switch_cpu_1min_percent{ip=\"127.0.201.1\"} 10\n",
                             "quelmo_switch_cpu_1min_percent{ip=\"127.0.201.2\"} 20\n",
                             "quelmo_switch_up{ip=\"127.0.201.3\"} 0\n"})
    EXPECT_NE(first.find(sample), std::string::npos) << sample;

  // One switch polled again between scrapes: its samples move, the others'
  // stay, and families keep every switch's samples together in table order.
  monitor().store(polled_switch("127.0.201.2", 30));
  const std::string second = scraped_switch_series();
  EXPECT_EQ(second, switch_series(prometheus_text(monitor().get_all(), {})));
  for (const char* sample :
       {"quelmo_switch_cpu_1min_percent{ip=\"127.0.201.1\"} 10\n"
        "quelmo_switch_cpu_1min_percent{ip=\"127.0.201.2\"} 30\n",
        "quelmo_interface_in_octets_total{ip=\"127.0.201.1\",ifindex=\"1\"} 10000\n"
        "quelmo_interface_in_octets_total{ip=\"127.0.201.2\",ifindex=\"1\"} 30000\n"})
    EXPECT_NE(second.find(sample), std::string::npos) << sample << second;

  // A switch removed leaves the scrape; one added counts as a switch.
  monitor().remove_switch("127.0.201.1");
  monitor().add_switch("127.0.201.5");
  const std::string third = scraped_switch_series();
  EXPECT_EQ(third, switch_series(prometheus_text(monitor().get_all(), {})));
  EXPECT_EQ(third.find("127.0.201.1\""), std::string::npos);

  // A switch of thousands of ports: its samples go out in many writes, some
  // larger than a write gathers, and arrive whole and in order.
  monitor().store(polled_switch("127.0.201.5", 40, 6000));
  const std::string fourth = scraped_switch_series();
  EXPECT_GT(fourth.size(), 2'000'000u);
  EXPECT_EQ(fourth, switch_series(prometheus_text(monitor().get_all(), {})));
}

TEST_F(CachedAnswersTest, LargeAnswersArePackedAsBefore) {
  struct Case {
    std::string path;
    bool packed_for_gzip;
  };
  const Case cases[] = {
      {"/api/switches", false},
      {"/api/switch/127.0.201.1/history", true},
      {"/metrics", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    httplib::Client client("127.0.0.1", server.port());
    client.set_decompress(false);
    const auto with_encoding = [&](const std::string& encoding) {
      return httplib::Headers{{"Cookie", "quelmo_session=" + browser.cookie},
                              {"Authorization", "Bearer " + token},
                              {"Accept-Encoding", encoding}};
    };
    const auto plain = client.Get(c.path, with_encoding("identity"));
    const auto packed = client.Get(c.path, with_encoding("gzip"));
    ASSERT_TRUE(plain && packed);
    ASSERT_EQ(plain->status, 200);
    ASSERT_EQ(packed->status, 200);
    EXPECT_EQ(plain->get_header_value("Content-Encoding"), "");
    EXPECT_EQ(plain->get_header_value("Content-Length"), std::to_string(plain->body.size()));
    EXPECT_EQ(packed->get_header_value("Content-Encoding"), c.packed_for_gzip ? "gzip" : "");
    EXPECT_EQ(packed->get_header_value("Content-Length"), std::to_string(packed->body.size()));

    const std::string unpacked = c.packed_for_gzip ? gunzip(packed->body) : packed->body;
    ASSERT_FALSE(unpacked.empty());
    if (c.path == "/metrics") {
      EXPECT_EQ(switch_series(unpacked), switch_series(plain->body));
    } else {
      EXPECT_EQ(unpacked, plain->body);
    }
  }
}

}  // namespace
}  // namespace quelmo
