// Login, logout, "/api/me" and the user API over HTTP against a whole App.
#include <gtest/gtest.h>

#include "test_app.h"

namespace quelmo {
namespace {

class LoginRoutesTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so home and clock exist before server uses home.path()
  // and &clock.
  LoginRoutesTest() : server(home.path(), &clock) {}

  // A browser logged in as `name`.
  test::Browser as(const std::string& name, const std::string& password) {
    // Each call opens a fresh browser with its own cookie, so several sessions of one account can
    // exist side by side.
    test::Browser browser(server.port());
    EXPECT_TRUE(browser.login(name, password)) << name;
    return browser;
  }

  test::TempDir home;
  test::ManualClock clock;
  test::TestApp server;
};

TEST_F(LoginRoutesTest, FailuresCountDownThenLockTheAddress) {
  test::LogCapture log;
  test::Browser browser(server.port());
  // Each of the first four failures reports the attempts left, counting down 4, 3, 2, 1. The
  // padded username is trimmed, since the log lines for attempts 1 and 5 both name admin.
  for (int left = 4; left >= 1; --left) {
    auto answer = browser.post_form("/login", {{"username", " admin "}, {"password", "nope"}});
    EXPECT_EQ(answer.status, 200);
    EXPECT_NE(answer.body.find("Invalid username or password (" + std::to_string(left) +
                               " attempts remaining)"),
              std::string::npos);
  }
  auto fifth = browser.post_form("/login", {{"username", "admin"}, {"password", "nope"}});
  EXPECT_EQ(fifth.status, 200);
  // The fifth failure still answers 200, but with the lockout text instead of a count.
  EXPECT_NE(fifth.body.find("Too many failed attempts. Locked for 5 minutes."), std::string::npos);
  EXPECT_TRUE(log.contains("Failed login: admin from 127.0.0.1 (attempt 1)"));
  EXPECT_TRUE(log.contains("Failed login: admin from 127.0.0.1 (attempt 5)"));

  // At 100.5 s into the 300 s lock, 199.5 s remain, shown as 199s; even the right password gets
  // 429 and no cookie.
  clock.advance(std::chrono::milliseconds(100'500));
  auto locked =
      browser.post_form("/login", {{"username", "admin"}, {"password", server.admin_password()}});
  EXPECT_EQ(locked.status, 429);
  EXPECT_NE(locked.body.find("Too many failed attempts. Try again in 199s."), std::string::npos);
  EXPECT_TRUE(browser.cookie.empty());

  // A plain GET of the login page does not show the lockout message.
  auto page = browser.get("/login");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body.find("Too many"), std::string::npos);

  // Another 200 s brings the clock to 300.5 s, past the lock, so the next failure starts a fresh
  // count with 4 left.
  clock.advance(std::chrono::seconds(200));
  auto after = browser.post_form("/login", {{"username", "admin"}, {"password", "nope"}});
  EXPECT_NE(after.body.find("(4 attempts remaining)"), std::string::npos);
}

TEST_F(LoginRoutesTest, LoginSetsTheSessionAndMeTellsWhoItIs) {
  test::LogCapture log;
  test::Browser browser(server.port());
  // Without a session, /api/me answers 401 with a JSON body rather than a redirect.
  auto me = browser.get("/api/me");
  EXPECT_EQ(me.status, 401);
  EXPECT_EQ(me.body, R"({"logged_in":false})");

  ASSERT_TRUE(browser.login("admin", server.admin_password()));
  EXPECT_TRUE(log.contains("Login: admin from 127.0.0.1"));
  EXPECT_EQ(browser.get("/api/me").body, R"({"logged_in":true,"role":"admin","username":"admin"})");
  EXPECT_EQ(browser.get("/").status, 200);

  auto out = browser.get("/logout");
  EXPECT_EQ(out.status, 302);
  EXPECT_EQ(out.header("Location"), "/login");
  EXPECT_TRUE(log.contains("Logout: admin from 127.0.0.1"));
  EXPECT_EQ(browser.get("/api/me").status, 401);

  // Logging out without a session still redirects, and the log names the user as unknown.
  test::Browser stranger(server.port());
  EXPECT_EQ(stranger.get("/logout").status, 302);
  EXPECT_TRUE(log.contains("Logout: unknown from 127.0.0.1"));
}

TEST_F(LoginRoutesTest, LoginPageEscapesWhatItShows) {
  test::Browser browser(server.port());
  auto answer =
      browser.post_form("/login", {{"username", "<script>x</script>"}, {"password", "p"}});
  // The submitted username may be echoed on the page, but never as raw markup.
  EXPECT_EQ(answer.body.find("<script>x</script>"), std::string::npos);
}

TEST_F(LoginRoutesTest, UserApiForAdministrators) {
  auto admin = as("admin", server.admin_password());
  struct Case {
    nlohmann::json body;
    int status;
    std::string answer;
  };
  // Cases run in order against one server, so bob exists before the duplicate case. Without a role
  // an account gets user, as the listing shows. For " x" with both a weak password and role root,
  // the password message wins, so strength is checked before the role.
  const Case cases[] = {
      {{{"username", "bob"}, {"password", "Bobpass1"}}, 200, R"({"ok":true})"},
      {{{"username", "bob"}, {"password", "Bobpass1"}},
       400,
       R"({"error":"User 'bob' already exists"})"},
      {{{"username", " x"}, {"password", "weak"}, {"role", "root"}},
       400,
       R"({"error":"Password must be at least 8 characters"})"},
      {{{"username", "carol"}, {"password", "Carol123"}, {"role", "root"}},
       400,
       R"({"error":"Role must be 'admin', 'user' or 'viewer'"})"},
      {{{"username", "dave"}, {"password", "Dave1234"}, {"role", "admin"}}, 200, R"({"ok":true})"},
      {{{"username", 5}}, 400, ""},
  };
  for (const auto& c : cases) {
    // Forced reading: the content type does not matter.
    auto answer = admin.post_json("/api/users", c.body, "text/plain");
    EXPECT_EQ(answer.status, c.status) << c.body;
    // An empty expected answer means only the status is compared, as for the numeric username.
    if (!c.answer.empty()) {
      EXPECT_EQ(answer.body, c.answer) << c.body;
    }
  }
  auto listed = admin.get("/api/users").json();
  // There are three accounts at this point, admin, bob and dave; dave is deleted only afterwards.
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[1]["username"], "bob");
  EXPECT_EQ(listed[1]["role"], "user");
  // Listings never include the stored password field.
  EXPECT_FALSE(listed[1].contains("password"));

  EXPECT_EQ(admin.del("/api/users/admin").body, R"({"error":"Cannot delete your own account"})");
  EXPECT_EQ(admin.del("/api/users/nobody").body, R"({"error":"User not found"})");
  EXPECT_EQ(admin.del("/api/users/dave").body, R"({"ok":true})");

  auto bob = as("bob", "Bobpass1");
  EXPECT_EQ(bob.get("/api/users").status, 403);
  EXPECT_EQ(bob.post_json("/api/users/admin/password", {{"password", "Hacked123"}}).body,
            R"({"error":"Forbidden"})");
  // A user changing their own password must give current_password, and the new one must still meet
  // the strength rules.
  EXPECT_EQ(bob.post_json("/api/users/bob/password",
                          {{"password", "short"}, {"current_password", "Bobpass1"}})
                .body,
            R"({"error":"Password must be at least 8 characters"})");
  EXPECT_EQ(bob.post_json("/api/users/bob/password",
                          {{"password", "Newpass12"}, {"current_password", "Bobpass1"}})
                .body,
            R"({"ok":true})");
  EXPECT_TRUE(as("bob", "Newpass12").get("/api/me").status == 200);

  // An administrator sets another account's password without giving current_password.
  EXPECT_EQ(admin.post_json("/api/users/ghost/password", {{"password", "Ghost1234"}}).body,
            R"({"error":"User not found"})");
  EXPECT_EQ(admin.post_json("/api/users/bob/password", {{"password", "Reset1234"}}).body,
            R"({"ok":true})");
}

TEST_F(LoginRoutesTest, SessionsEndWithTheirAccountAndTheirPassword) {
  auto admin = as("admin", server.admin_password());
  admin.post_json("/api/users", {{"username", "eve"}, {"password", "Evepass1"}, {"role", "admin"}});
  admin.post_json("/api/users", {{"username", "bob"}, {"password", "Bobpass1"}});
  auto eve = as("eve", "Evepass1");
  admin.del("/api/users/eve");
  // Deleting an account ends its sessions at once, even an administrator's.
  EXPECT_EQ(eve.get("/api/users").status, 401) << "a removed administrator keeps no access";
  EXPECT_EQ(eve.get("/api/me").status, 401);

  // Setting a password ends the account's other sessions, never the one
  // that set it.
  auto bob_here = as("bob", "Bobpass1");
  auto bob_there = as("bob", "Bobpass1");
  EXPECT_EQ(bob_here
                .post_json("/api/users/bob/password",
                           {{"password", "Bobpass2"}, {"current_password", "Bobpass1"}})
                .status,
            200);
  // The session that changed the password stays; the other session of the same account ends.
  EXPECT_EQ(bob_here.get("/api/me").status, 200);
  EXPECT_EQ(bob_there.get("/api/me").status, 401);

  // An administrator setting bob's password ends every session of bob's.
  const std::string admin_cookie = admin.cookie;
  EXPECT_EQ(admin.post_json("/api/users/bob/password", {{"password", "Bobpass3"}}).status, 200);
  // The administrator's reset also ends bob_here, while the administrator's own session continues.
  EXPECT_EQ(bob_here.get("/api/me").status, 401);
  EXPECT_EQ(admin.get("/api/users").status, 200);

  // Logging out ends the session on the server: a copy of the cookie taken
  // before "/logout" is refused.
  admin.get("/logout");
  test::Browser copy(server.port());
  copy.cookie = admin_cookie;
  EXPECT_EQ(copy.get("/api/users").status, 401);
}

// This test uses a server without the manual clock and builds a second one on the same home
// directory, so ended sessions must be stored there, not only in memory.
TEST(LoginRoutesRestart, EndedSessionsStayEndedAfterARestart) {
  test::TempDir home;
  std::string logged_out, old_password, kept;
  {
    test::TestApp server(home.path());
    test::Browser admin(server.port());
    ASSERT_TRUE(admin.login("admin", server.admin_password()));
    admin.post_json("/api/users", {{"username", "bob"}, {"password", "Bobpass1"}});
    test::Browser bob(server.port());
    ASSERT_TRUE(bob.login("bob", "Bobpass1"));
    old_password = bob.cookie;
    admin.post_json("/api/users/bob/password", {{"password", "Bobpass2"}});
    test::Browser gone(server.port());
    ASSERT_TRUE(gone.login("admin", server.admin_password()));
    logged_out = gone.cookie;
    gone.get("/logout");
    kept = admin.cookie;
  }
  test::TestApp restarted(home.path());
  struct Case {
    std::string cookie;
    int status;
  } cases[] = {{logged_out, 401}, {old_password, 401}, {kept, 200}};
  for (const auto& c : cases) {
    test::Browser browser(restarted.port());
    browser.cookie = c.cookie;
    EXPECT_EQ(browser.get("/api/me").status, c.status);
  }
}

}  // namespace
}  // namespace quelmo
