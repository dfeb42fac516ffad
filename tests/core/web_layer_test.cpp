// The web layer on its own: gates, headers, cookie renewal, body reading,
// 404 and 500, with routes made for the test.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "core/session.h"
#include "core/web_server.h"
#include "slow_clients.h"
#include "test_app.h"

namespace quelmo {
namespace {

// Runs a real server on a free loopback port on its own thread. The session registry's account
// lookup reads the fixture's accounts map, so a test can change an account's standing between
// requests just by editing the map.
class WebLayerTest : public ::testing::Test {
 protected:
  // Cookies are signed with "test-key", the same key SessionCodec uses later to decode them.
  // sessions is declared before web, so it already exists when web takes it.
  WebLayerTest()
      : sessions(home.path() / "revoked_sessions.json", clock), web("test-key", clock, sessions) {
    // The lookup runs again on later requests, which is why editing accounts in a test takes
    // effect on the next request.
    sessions.set_account_lookup([this](const std::string& name) -> std::optional<AccountStanding> {
      auto found = accounts.find(name);
      if (found == accounts.end()) return std::nullopt;
      return found->second;
    });
    // Gates are keyed by the method and the route pattern as registered, including the regex text
    // of /as/. Any pair not listed gets nullopt.
    web.set_route_classes([](std::string_view method, std::string_view pattern) {
      static const std::map<std::string, Gate, std::less<>> classes = {
          {"GET /api/open", Gate::none},      {"GET /api/private", Gate::view},
          {"GET /private", Gate::view},       {"GET /api/admin", Gate::admin},
          {"GET /admin", Gate::admin},        {"POST /api/strict", Gate::none},
          {"POST /api/forced", Gate::none},   {"POST /api/change", Gate::none},
          {"DELETE /api/change", Gate::none}, {"GET /api/boom", Gate::none},
          {"GET /api/text", Gate::none},      {"GET /as/([^/]+)/([^/]+)", Gate::none},
          {"GET /out", Gate::none},
      };
      const auto found = classes.find(std::string(method) + " " + std::string(pattern));
      return found == classes.end() ? std::nullopt : std::optional<Gate>(found->second);
    });
    web.get("/api/open", [](Request& r) { r.send_json({{"ok", true}}); });
    web.get("/api/private", [](Request& r) { r.send_json({{"ok", true}}); });
    web.get("/private", [](Request& r) { r.send_html("page"); });
    web.get("/api/admin", [](Request& r) { r.send_json({{"ok", true}}); });
    web.get("/admin", [](Request& r) { r.send_html("page"); });
    web.post("/api/strict", [](Request& r) { r.send_json(r.json_strict()); });
    web.post("/api/forced", [](Request& r) { r.send_json(r.json_forced()); });
    web.post("/api/change", [this](Request& r) {
      ++changes;
      r.send_json({{"ok", true}});
    });
    web.del("/api/change", [this](Request& r) {
      ++changes;
      r.send_json({{"ok", true}});
    });
    web.get("/api/boom", [](Request&) -> void { throw std::logic_error("kaboom"); });
    web.get("/api/text", [](Request& r) {
      r.send_json({{"zeta", 1}, {"alpha", "caf\xc3\xa9 \xe2\x80\x94"}});
    });
    // For example, /as/bob/user logs in "bob" with role "user" and generation 0.
    web.get("/as/([^/]+)/([^/]+)", [](Request& r) {
      r.log_in({r.param(1), r.param(2), 0, ""});
      r.send_json({{"ok", true}});
    });
    web.get("/out", [](Request& r) {
      r.log_out();
      r.send_json({{"ok", true}});
    });
    // Port 0 lets the system pick a free port, and bind returns the port it chose.
    port = web.bind("127.0.0.1", 0);
    server = std::thread([this] { web.listen(); });
    // listen runs on another thread, so the fixture polls for up to 200 × 10 ms = 2 s until the
    // server answers.
    for (int i = 0; i < 200 && !httplib::Client("127.0.0.1", port).Get("/api/open"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~WebLayerTest() override {
    // stop must come before join, or listen never returns and the join blocks.
    web.stop();
    server.join();
  }

  test::TempDir home;
  test::ManualClock clock;
  // Both accounts are at generation 0, matching what the /as/ route signs into new cookies.
  std::map<std::string, AccountStanding> accounts = {{"bob", {"user", 0}}, {"root", {"admin", 0}}};
  SessionRegistry sessions;
  WebServer web;
  // Atomic because the handlers raise the count on the server thread while the test thread reads
  // it.
  std::atomic<int> changes{0};
  int port = 0;
  std::thread server;
};

// Every answer must carry these headers, including refusals, 404 and 500.
void expect_security_headers(const test::Answer& answer) {
  EXPECT_EQ(answer.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(answer.header("X-Frame-Options"), "SAMEORIGIN");
  EXPECT_EQ(answer.header("X-XSS-Protection"), "1; mode=block");
  EXPECT_EQ(answer.header("Referrer-Policy"), "strict-origin-when-cross-origin");
}

TEST_F(WebLayerTest, GatesRefuseWithTheirAnswersAndSecurityHeaders) {
  test::Browser anonymous(port);
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  // Without a session, a view-gated API answers 401 with login_required, while a view-gated page
  // redirects. Admin-gated routes answer a plain 401 for both API and page, and unknown paths
  // answer 404.
  const Case cases[] = {
      {"/api/private", 401, R"({"error":"Unauthorized","login_required":true})"},
      {"/private", 302, ""},
      {"/api/admin", 401, R"({"error":"Unauthorized"})"},
      {"/admin", 401, R"({"error":"Unauthorized"})"},
      {"/api/nothing-here", 404, ""},
      {"/nothing-here", 404, ""},
  };
  for (const auto& c : cases) {
    auto answer = anonymous.get(c.path);
    EXPECT_EQ(answer.status, c.status) << c.path;
    if (!c.body.empty()) {
      EXPECT_EQ(answer.body, c.body) << c.path;
    }
    expect_security_headers(answer);
  }
  EXPECT_EQ(anonymous.get("/private").header("Location"), "/login");

  test::Browser user(port);
  user.get("/as/bob/user");
  EXPECT_EQ(user.get("/api/private").status, 200);
  auto refused = user.get("/api/admin");
  EXPECT_EQ(refused.status, 403);
  // Even a 403 renews the cookie for 28800 s, which is 8 × 3600 s, eight hours.
  EXPECT_NE(refused.header("Set-Cookie").find("Max-Age=28800"), std::string::npos);
  EXPECT_EQ(refused.body, R"({"error":"Admin access required"})");

  test::Browser admin(port);
  admin.get("/as/root/admin");
  EXPECT_EQ(admin.get("/api/admin").status, 200);
}

TEST_F(WebLayerTest, SessionSlidesForEightHoursAfterLastUseAndRejectsTampering) {
  test::Browser browser(port);
  auto login = browser.get("/as/bob/user");
  const std::string set_cookie = login.header("Set-Cookie");
  EXPECT_NE(set_cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(set_cookie.find("SameSite=Lax"), std::string::npos);
  EXPECT_NE(set_cookie.find("Max-Age=28800"), std::string::npos);
  EXPECT_EQ(set_cookie.find("Secure"), std::string::npos);

  // The window counts from the last use. 7 h and then another 7 h both pass, 14 h after login,
  // because each use renews the cookie. A gap of 8 h plus 1 s then fails.
  clock.advance(std::chrono::hours(7));
  EXPECT_EQ(browser.get("/api/private").status, 200);  // renews
  clock.advance(std::chrono::hours(7));
  EXPECT_EQ(browser.get("/api/private").status, 200);
  clock.advance(std::chrono::hours(8) + std::chrono::seconds(1));
  EXPECT_EQ(browser.get("/api/private").status, 401);

  test::Browser forger(port);
  forger.get("/as/bob/user");
  std::string cookie = forger.cookie;
  // Claim the admin role by swapping the payload of another session.
  test::Browser admin(port);
  admin.get("/as/root/admin");
  // The new cookie joins the admin cookie's text before the first dot with the rest of bob's
  // cookie. The signature no longer matches, so the request is treated as having no session: 401,
  // not 403.
  forger.cookie = admin.cookie.substr(0, admin.cookie.find('.')) + cookie.substr(cookie.find('.'));
  EXPECT_EQ(forger.get("/api/admin").status, 401);
}

TEST_F(WebLayerTest, LogOutClearsTheCookie) {
  test::Browser browser(port);
  browser.get("/as/bob/user");
  auto out = browser.get("/out");
  // Max-Age=0 drops the cookie, so the next request has no session.
  EXPECT_NE(out.header("Set-Cookie").find("Max-Age=0"), std::string::npos);
  EXPECT_EQ(browser.get("/api/private").status, 401);
}

TEST_F(WebLayerTest, JsonBodiesStrictAndForced) {
  test::Browser browser(port);
  struct Case {
    std::string path, body, content_type;
    int status;
  };
  // Strict reading accepts JSON content types with parameters or a +json suffix, refuses other
  // types with 415, and refuses bad JSON with 400. Forced reading ignores the type. Both refuse
  // arrays, strings and any text after the value, while null and false are answered as {}. The
  // zero-byte case is 15 bytes: 7 for the first object, 1 for the zero byte and 7 for the second.
  // The explicit length is needed because building a string from a char pointer would stop at the
  // zero byte.
  const Case cases[] = {
      {"/api/strict", R"({"a":1})", "application/json", 200},
      {"/api/strict", R"({"a":1})", "application/json; charset=utf-8", 200},
      {"/api/strict", R"({"a":1})", "application/vnd.quelmo+json", 200},
      {"/api/strict", R"({"a":1})", "text/plain", 415},
      {"/api/strict", R"({"a":1})", "application/x-www-form-urlencoded", 415},
      {"/api/strict", "{broken", "application/json", 400},
      {"/api/forced", R"({"a":1})", "text/plain", 200},
      {"/api/forced", "{broken", "text/plain", 400},
      {"/api/forced", "", "text/plain", 400},
      {"/api/forced", "[1,2]", "application/json", 400},
      // The parser would stop at the zero byte and take the first object.
      {"/api/forced", std::string("{\"a\":1}\0{\"b\":2}", 15), "application/json", 400},
      {"/api/forced", "\"text\"", "application/json", 400},
      {"/api/forced", "null", "application/json", 200},
      {"/api/strict", "false", "application/json", 200},
  };
  for (const auto& c : cases) {
    auto answer = browser.post_raw(c.path, c.body, c.content_type);
    EXPECT_EQ(answer.status, c.status) << c.path << " " << c.content_type << " " << c.body;
    if (c.status == 200) {
      // Object bodies come back verbatim; null and false come back as an empty object.
      EXPECT_EQ(answer.body, c.body.starts_with("{") ? c.body : "{}");
    }
    if (c.status != 200) {
      EXPECT_TRUE(answer.json().contains("error")) << answer.body;
    }
  }
}

TEST_F(WebLayerTest, AnswersAreCompactSortedAndAsciiEscaped) {
  test::Browser browser(port);
  auto answer = browser.get("/api/text");
  EXPECT_EQ(answer.body, R"({"alpha":"caf\u00e9 \u2014","zeta":1})");
  EXPECT_EQ(answer.header("Content-Type"), "application/json");
}

TEST_F(WebLayerTest, UnexpectedFailureIsLoggedAndAnswered500) {
  test::LogCapture log;
  test::Browser browser(port);
  auto answer = browser.get("/api/boom");
  EXPECT_EQ(answer.status, 500);
  EXPECT_NE(answer.body.find("Internal Server Error"), std::string::npos);
  expect_security_headers(answer);
  // The log line names the path, the method in brackets, and the exception's text.
  EXPECT_TRUE(log.contains("Exception on /api/boom [GET]: kaboom"));
}

TEST_F(WebLayerTest, SessionStandsOnlyAsLongAsItsAccount) {
  test::Browser bob(port);
  bob.get("/as/bob/user");
  // The cookie says user and so does the account, so admin access is refused.
  EXPECT_EQ(bob.get("/api/admin").status, 403);

  accounts["bob"].role = "admin";  // the role in force is the account's, not the cookie's
  EXPECT_EQ(bob.get("/api/admin").status, 200);

  // Once the account's generation differs from the cookie's 0, the session no longer resolves.
  accounts["bob"].generation = 1;  // e.g. its password was set elsewhere
  EXPECT_EQ(bob.get("/api/private").status, 401);

  test::Browser again(port);
  accounts["bob"] = {"user", 1};
  again.get("/as/bob/user");
  // The /as/ route always signs generation 0, which is now behind the account's 1, so even a fresh
  // login fails.
  EXPECT_EQ(again.get("/api/private").status, 401) << "signed with the old generation 0";

  test::Browser root(port);
  root.get("/as/root/admin");
  accounts.erase("root");
  // A session whose account is gone answers 401 and also clears the cookie.
  auto gone = root.get("/api/private");
  EXPECT_EQ(gone.status, 401);
  EXPECT_NE(gone.header("Set-Cookie").find("Max-Age=0"), std::string::npos);
}

TEST_F(WebLayerTest, LogoutEndsTheSessionForEveryCopyOfItsCookieAcrossRestarts) {
  test::Browser browser(port);
  browser.get("/as/bob/user");
  const std::string copy = browser.cookie;
  test::Browser other(port);
  other.get("/as/bob/user");  // a second session of the same account

  // Logging out revokes that one session: a copy of its cookie fails, while a second session of
  // the same account still works.
  browser.get("/out");
  test::Browser thief(port);
  thief.cookie = copy;
  EXPECT_EQ(thief.get("/api/private").status, 401);
  EXPECT_EQ(other.get("/api/private").status, 200) << "only the logged-out session ends";

  // A registry started afresh on the same file still knows it.
  SessionRegistry restarted(home.path() / "revoked_sessions.json", clock);
  // Every account is reported as user at generation 0, so only the recorded revocation can make
  // resolve fail.
  restarted.set_account_lookup([](const std::string&) { return AccountStanding{"user", 0}; });
  // Decoding still succeeds, because the signature and time are valid; it is resolve that refuses.
  auto data = SessionCodec("test-key").decode(copy, clock.now());
  ASSERT_TRUE(data);
  EXPECT_FALSE(restarted.resolve(*data));
  auto still = SessionCodec("test-key").decode(other.cookie, clock.now());
  ASSERT_TRUE(still);
  EXPECT_TRUE(restarted.resolve(*still));
}

TEST_F(WebLayerTest, CrossSiteChangesAreRefusedBeforeTheRoute) {
  // The server's own origin: http, the loopback address and the test port.
  const std::string own = "http://127.0.0.1:" + std::to_string(port);
  struct Case {
    std::string method;
    httplib::Headers headers;
    int status;
  };
  // A request with no Origin and no Sec-Fetch-Site passes, as does one from the same origin or
  // with Sec-Fetch-Site "none". A different host, port or scheme is refused, as is the "null"
  // origin. Sec-Fetch-Site "cross-site" is refused even next to the server's own origin. DELETE is
  // checked the same way as POST.
  const Case cases[] = {
      {"POST", {}, 200},
      {"POST", {{"Origin", own}}, 200},
      {"POST", {{"Origin", own}, {"Sec-Fetch-Site", "same-origin"}}, 200},
      {"POST", {{"Sec-Fetch-Site", "none"}}, 200},
      {"POST", {{"Origin", "http://evil.example"}}, 403},
      {"POST", {{"Origin", "http://127.0.0.1:1"}}, 403},
      {"POST", {{"Origin", "https://127.0.0.1:" + std::to_string(port)}}, 403},
      {"POST", {{"Origin", "null"}}, 403},
      {"POST", {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {"POST", {{"Origin", own}, {"Sec-Fetch-Site", "cross-site"}}, 403},
      {"DELETE", {{"Origin", "http://evil.example"}}, 403},
      {"DELETE", {{"Origin", own}}, 200},
  };
  for (const auto& c : cases) {
    test::Browser browser(port);
    browser.extra_headers = c.headers;
    // Counting calls shows that a refused request never reaches the handler, not just that its
    // answer is replaced.
    const int before = changes;
    auto answer = c.method == "POST" ? browser.post_raw("/api/change", "{}", "text/plain")
                                     : browser.del("/api/change");
    std::string described = c.method;
    for (const auto& [name, value] : c.headers) described += " " + name + "=" + value;
    EXPECT_EQ(answer.status, c.status) << described;
    EXPECT_EQ(changes - before, c.status == 200 ? 1 : 0) << described;
    if (c.status == 403) {
      EXPECT_EQ(answer.body, R"({"error":"Cross-site request refused"})");
    }
  }
  // Reading is never refused: a cross-site GET changes nothing.
  test::Browser reader(port);
  reader.extra_headers = {{"Origin", "http://evil.example"}, {"Sec-Fetch-Site", "cross-site"}};
  EXPECT_EQ(reader.get("/api/open").status, 200);
}

TEST_F(WebLayerTest, PagesCarryTheContentSecurityPolicy) {
  test::Browser browser(port);
  const std::string policy =
      "default-src 'self'; object-src 'none'; base-uri 'self'; form-action 'self'; "
      "frame-ancestors 'self'";
  // "/as/x/y/z" has three segments after /as, so the two-segment pattern does not match and the
  // answer is a 404 page. That page carries the policy too.
  for (const std::string path : {"/nothing-here", "/as/x/y/z"}) {
    EXPECT_EQ(browser.get(path).header("Content-Security-Policy"), policy) << path;
  }
  browser.get("/as/bob/user");
  EXPECT_EQ(browser.get("/private").header("Content-Security-Policy"), policy);
  // JSON API answers do not carry the policy; HTML pages do.
  EXPECT_EQ(browser.get("/api/open").header("Content-Security-Policy"), "");
}

TEST_F(WebLayerTest, BodiesOverOneMebibyteAreRefusedUnread) {
  test::Browser browser(port);
  // The opening {"a":" is 6 characters and the closing "} is 2, so the body is 1048576 − 8 + 8 =
  // 1048576 bytes, exactly 1 MiB. One added space makes it too large.
  const std::string fits = "{\"a\":\"" + std::string(1024 * 1024 - 8, 'x') + "\"}";
  ASSERT_EQ(fits.size(), 1024u * 1024u);
  EXPECT_EQ(browser.post_raw("/api/forced", fits, "application/json").status, 200);
  auto refused = browser.post_raw("/api/forced", fits + " ", "application/json");
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(refused.body, R"({"error":"Request too large"})");

  // Only the headers of a 2 GiB upload are sent: the answer comes at once,
  // so the server never waits for the body.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string head =
      "POST /api/forced HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: 2147483648\r\n\r\n";
  ASSERT_EQ(::send(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
  timeval wait{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  // The buffer starts zeroed and at most 511 bytes are read into it, so the text always ends in a
  // zero byte.
  char buffer[512] = {};
  const ssize_t got = ::recv(fd, buffer, sizeof buffer - 1, 0);
  ::close(fd);
  ASSERT_GT(got, 0);
  EXPECT_TRUE(std::string(buffer).starts_with("HTTP/1.1 413")) << buffer;

  // A chunked body has no length to check first; it is cut off at the limit.
  httplib::Client client("127.0.0.1", port);
  const std::string big(2 * 1024 * 1024, 'x');
  // 2 MiB sent in 64 KiB pieces, 32 in all. The library passes in the running offset, and done is
  // signalled after the last piece.
  auto chunked = client.Post(
      "/api/forced",
      [&big](std::size_t offset, httplib::DataSink& sink) {
        const std::size_t piece = std::min<std::size_t>(64 * 1024, big.size() - offset);
        sink.write(big.data() + offset, piece);
        if (offset + piece == big.size()) sink.done();
        return true;
      },
      "application/json");
  ASSERT_TRUE(chunked) << httplib::to_string(chunked.error());
  EXPECT_EQ(chunked->status, 413);
}

TEST_F(WebLayerTest, DeeplyNestedBodiesAreRefused) {
  test::Browser browser(port);
  // nested(d) wraps d − 1 arrays in one object, so its depth is d. For example, nested(2) is
  // {"a":[]}. Depth 64 passes and 65 is refused.
  auto nested = [](int depth) {
    return "{\"a\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  EXPECT_EQ(browser.post_raw("/api/forced", nested(64), "application/json").status, 200);
  EXPECT_EQ(browser.post_raw("/api/forced", nested(65), "application/json").status, 400);
  // 100000 unclosed brackets are refused with 400. The later GET shows the server still answers
  // afterwards.
  EXPECT_EQ(browser.post_raw("/api/forced", std::string(100000, '['), "application/json").status,
            400);
  // Brackets inside strings are text, not nesting.
  const std::string text_body = "{\"a\":\"" + std::string(1000, '[') + "\"}";
  EXPECT_EQ(browser.post_raw("/api/forced", text_body, "application/json").status, 200);
  EXPECT_EQ(browser.get("/api/open").status, 200);
}

TEST_F(WebLayerTest, IdleConnectionsDoNotKeepOrdinaryClientsWaiting) {
  // Both ends of every connection live in this process.
  ASSERT_GE(test::raise_open_file_limit(), 2400u) << "too few file descriptors for this test";

  // From 20 addresses, each within its bound on connections.
  std::vector<int> idle;
  for (int i = 0; i < 1100; ++i) {
    const int fd = test::connect_from("127.0.171." + std::to_string(1 + i % 20), port);
    // A negative descriptor ends the loop early, and the size check below then reports how many
    // connected.
    if (fd < 0) break;
    idle.push_back(fd);
  }
  EXPECT_EQ(idle.size(), 1100u);
  // Gives the server time to accept the idle connections before the real request is sent.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(5, 0);
  client.set_read_timeout(5, 0);
  auto answer = client.Get("/api/open");
  ASSERT_TRUE(answer) << "no answer while " << idle.size() << " connections idle";
  EXPECT_EQ(answer->status, 200);
  for (int fd : idle) ::close(fd);
}

}  // namespace
}  // namespace quelmo
