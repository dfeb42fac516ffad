/*
 * Checks the event history route and the parser behind its time parameters. The parser test calls
 * time_parameter_ms directly. The route tests log in through the test app fixture, seed its event
 * store with thirteen events in SetUp and read JSON pages from /api/events/history, passing each
 * answer's "next" cursor into the following request.
 */
#include "events/event_routes.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <ctime>

#include "events/event_store.h"
#include "test_app.h"

namespace quelmo::events {
namespace {

// Local midnight of 2026-12-16 plus `seconds`, in milliseconds.
std::int64_t local_ms(int seconds) {
  // tm_mon counts from 0, so 11 is December. A tm_isdst of -1 lets mktime decide whether daylight
  // saving applies, so the expected values follow the machine's own time zone, as the parser must.
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 11;
  tm.tm_mday = 16;
  tm.tm_isdst = -1;
  return (std::int64_t{std::mktime(&tm)} + seconds) * 1000;
}

TEST(EventTimeParameter, AcceptsEpochSecondsAndLocalTimeTexts) {
  const struct {
    const char* text;
    std::optional<std::int64_t> ms;
  } cases[] = {
      {"1800000000", 1'800'000'000'000},
      {"1800000000.25", 1'800'000'000'250},
      {"2026-12-16T10:00", local_ms(36000)},
      {"2026-12-16T10:00:05", local_ms(36005)},
      {"2026-12-16 10:00:05.120", local_ms(36005) + 120},
      {"2026-12-16T10:00:05.1", local_ms(36005) + 100},
      {"", std::nullopt},
      {"yesterday", std::nullopt},
      {"2026-13-01T00:00", std::nullopt},
      {"2026-12-16", std::nullopt},
      {"2026-12-16T10:00:05Z", std::nullopt},
      {"2026-12-16T10:00:05.", std::nullopt},
      {"1.2.3", std::nullopt},
      {"-5", std::nullopt},
  };
  // Epoch seconds may carry a fraction. Local times need hours and minutes, may use a space
  // instead of T, and read one to three fraction digits as milliseconds, so .1 is 100 ms. A date
  // alone, a zone suffix, a trailing dot, a sign or an impossible month give no value.
  for (const auto& c : cases) EXPECT_EQ(time_parameter_ms(c.text), c.ms) << c.text;
}

class EventHistoryRoute : public test::LoggedInAppTest {
 protected:
  // Twelve switch events one second apart from 10:00:00: odd i come from .11 and even i from .12,
  // every third is a trap, severity is i % 8 and data n is i, so each answer can be checked by its
  // list of n. The last event, n 12, names no switch. flush makes every write visible before any
  // request.
  void SetUp() override {
    EventStore& store = server.app().event_store;
    for (int i = 0; i < 12; ++i) {
      Event event;
      event.time_ms = local_ms(36000 + i);
      event.switch_ip = i % 2 ? "127.0.245.11" : "127.0.245.12";
      event.kind = i % 3 == 0 ? "trap" : "syslog";
      event.severity = i % 8;
      event.text = "%LINK-3-UPDOWN: Interface GigabitEthernet1/0/" + std::to_string(i) +
                   ", changed state to down";
      event.data = {{"mnemonic", "UPDOWN"}, {"n", i}};
      store.append(std::move(event));
    }
    Event own;  // one of Quelmo's own, naming no switch
    own.time_ms = local_ms(36012);
    own.kind = "alert";
    own.text = "Interface Down";
    own.data = {{"n", 12}};
    store.append(std::move(own));
    store.flush();
  }

  std::vector<int> numbers_of(const nlohmann::json& answer) {
    std::vector<int> numbers;
    for (const auto& event : answer.at("events")) numbers.push_back(event.at("data").at("n"));
    return numbers;
  }
};

TEST_F(EventHistoryRoute, AnswersFilteredPagesNewestFirstWithACursor) {
  // Trace: switch .11 keeps odd i. Severity 5 means at most 5, which drops i 7. Since 10:00:01
  // (inclusive) and until 10:00:11 (epoch seconds, exclusive) drop i 11. That leaves 9, 5, 3 and
  // 1, of which limit 2 gives 9 and 5. %25 is the URL form of %.
  test::Answer answer = browser.get(
      "/api/events/history?switch=127.0.245.11&kind=trap,syslog&severity=5"
      "&q=%25LINK-3-UPDOWN&since=2026-12-16T10:00:01&until=" +
      std::to_string(local_ms(36011) / 1000) + "&limit=2");
  ASSERT_EQ(answer.status, 200) << answer.body;
  nlohmann::json json = answer.json();
  ASSERT_EQ(json.at("events").size(), 2u);
  const nlohmann::json& newest = json.at("events")[0];
  EXPECT_EQ(newest.at("time"), "2026-12-16 10:00:09.000");
  EXPECT_EQ(newest.at("switch"), "127.0.245.11");
  EXPECT_EQ(newest.at("kind"), "trap");
  EXPECT_EQ(newest.at("severity"), 1);
  EXPECT_EQ(newest.at("text"),
            "%LINK-3-UPDOWN: Interface GigabitEthernet1/0/9, changed state to down");
  EXPECT_EQ(newest.at("data"), (nlohmann::json{{"mnemonic", "UPDOWN"}, {"n", 9}}));
  EXPECT_TRUE(newest.at("id").is_number_integer());
  EXPECT_EQ(numbers_of(json), (std::vector<int>{9, 5}));
  ASSERT_TRUE(json.at("next").is_string());

  // The follow-up repeats the filters without until. The cursor alone keeps it to events older
  // than 5, so 3 and 1 come back and, with nothing older, next is null.
  answer = browser.get(
      "/api/events/history?switch=127.0.245.11&kind=trap,syslog&severity=5"
      "&q=%25LINK-3-UPDOWN&since=2026-12-16T10:00:01&limit=2&cursor=" +
      json.at("next").get<std::string>());
  ASSERT_EQ(answer.status, 200) << answer.body;
  json = answer.json();
  EXPECT_EQ(numbers_of(json), (std::vector<int>{3, 1}));
  EXPECT_TRUE(json.at("next").is_null());

  // Without parameters: the newest hundred.
  json = browser.get("/api/events/history").json();
  EXPECT_EQ(numbers_of(json), (std::vector<int>{12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}));
  EXPECT_TRUE(json.at("next").is_null());
  // "-": Quelmo's own events only.
  EXPECT_EQ(numbers_of(browser.get("/api/events/history?switch=-").json()), std::vector<int>{12});
  EXPECT_EQ(numbers_of(browser.get("/api/events/history?q=GigabitEthernet1/0/7").json()),
            std::vector<int>{7});
}

TEST_F(EventHistoryRoute, RefusesBadParametersWithAMessageThatNamesThem) {
  const struct {
    const char* query;
    const char* error;
  } cases[] = {
      {"severity=8", "severity must be a number from 0 to 7"},
      {"severity=high", "severity must be a number from 0 to 7"},
      {"limit=0", "limit must be a number from 1 to 1000"},
      {"limit=1001", "limit must be a number from 1 to 1000"},
      {"since=yesterday",
       "since must be seconds since the epoch or a local time such as 2026-12-16T10:00:00"},
      {"until=2026-12-16T25:00",
       "until must be seconds since the epoch or a local time such as 2026-12-16T10:00:00"},
      {"cursor=abc", "cursor must be the \"next\" of an answer"},
      {"kind=syslog,,trap", "kind must be event kinds such as syslog,trap separated by commas"},
      {"kind=Syslog", "kind must be event kinds such as syslog,trap separated by commas"},
      {"q=%25%25", "The search text has no letters or digits"},
  };
  // Every bad value must fail with status 400 and with the exact message in the JSON error member.
  // %25%25 decodes to %%, a search with nothing to match.
  for (const auto& c : cases) {
    const test::Answer answer = browser.get(std::string("/api/events/history?") + c.query);
    EXPECT_EQ(answer.status, 400) << c.query;
    EXPECT_EQ(answer.json().value("error", ""), c.error) << c.query;
  }
}

}  // namespace
}  // namespace quelmo::events
