// The web layer on its own: gates, headers, cookie renewal, body reading,
// 404 and 500, with routes made for the test.
#include "core/web_server.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/session.h"
#include "test_app.h"

namespace quelmo {
namespace {

class WebLayerTest : public ::testing::Test {
 protected:
  WebLayerTest() : web("test-key", clock) {
    web.get("/api/open", Gate::none, [](Request& r) { r.send_json({{"ok", true}}); });
    web.get("/api/private", Gate::login, [](Request& r) { r.send_json({{"ok", true}}); });
    web.get("/private", Gate::login, [](Request& r) { r.send_html("page"); });
    web.get("/api/admin", Gate::admin, [](Request& r) { r.send_json({{"ok", true}}); });
    web.get("/admin", Gate::admin, [](Request& r) { r.send_html("page"); });
    web.post("/api/strict", Gate::none, [](Request& r) { r.send_json(r.json_strict()); });
    web.post("/api/forced", Gate::none, [](Request& r) { r.send_json(r.json_forced()); });
    web.get("/api/boom", Gate::none, [](Request&) -> void { throw std::logic_error("kaboom"); });
    web.get("/api/text", Gate::none, [](Request& r) {
      r.send_json({{"zeta", 1}, {"alpha", "caf\xc3\xa9 \xe2\x80\x94"}});
    });
    web.get("/as/([^/]+)/([^/]+)", Gate::none, [](Request& r) {
      r.log_in({r.param(1), r.param(2)});
      r.send_json({{"ok", true}});
    });
    web.get("/out", Gate::none, [](Request& r) {
      r.log_out();
      r.send_json({{"ok", true}});
    });
    port = web.bind("127.0.0.1", 0);
    server = std::thread([this] { web.listen(); });
    for (int i = 0; i < 200 && !httplib::Client("127.0.0.1", port).Get("/api/open"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~WebLayerTest() override {
    web.stop();
    server.join();
  }

  test::ManualClock clock;
  WebServer web;
  int port = 0;
  std::thread server;
};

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
  forger.cookie = admin.cookie.substr(0, admin.cookie.find('.')) +
                  cookie.substr(cookie.find('.'));
  EXPECT_EQ(forger.get("/api/admin").status, 401);
}

TEST_F(WebLayerTest, LogOutClearsTheCookie) {
  test::Browser browser(port);
  browser.get("/as/bob/user");
  auto out = browser.get("/out");
  EXPECT_NE(out.header("Set-Cookie").find("Max-Age=0"), std::string::npos);
  EXPECT_EQ(browser.get("/api/private").status, 401);
}

TEST_F(WebLayerTest, JsonBodiesStrictAndForced) {
  test::Browser browser(port);
  struct Case {
    std::string path, body, content_type;
    int status;
  };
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
      {"/api/forced", "\"text\"", "application/json", 400},
      {"/api/forced", "null", "application/json", 200},
      {"/api/strict", "false", "application/json", 200},
  };
  for (const auto& c : cases) {
    auto answer = browser.post_raw(c.path, c.body, c.content_type);
    EXPECT_EQ(answer.status, c.status) << c.path << " " << c.content_type << " " << c.body;
    if (c.status == 200) {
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
  EXPECT_TRUE(log.contains("Exception on /api/boom [GET]: kaboom"));
}

}  // namespace
}  // namespace quelmo
