// Start-up: the data directory, the session key, the banner, the listener
// and the pages and assets that come with the program.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "common/json_file.h"
#include "core/local_ip.h"
#include "test_app.h"

namespace quelmo {
namespace {

// Returns the permission bits of a file, or 0 when stat fails, so a missing file never matches an
// expected mode such as 0600.
unsigned mode_of(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 0777;
}

TEST(Startup, FirstStartMakesTheDataDirectoryKeyAndBanner) {
  test::TempDir home;
  // Home here is two levels that do not exist yet, so start must make every missing directory down
  // to Quelmo/backups.
  test::TestApp server(home.path() / "nested" / "home");
  const auto root = home.path() / "nested" / "home" / "Quelmo";
  EXPECT_TRUE(std::filesystem::is_directory(root / "backups"));
  const std::string key = read_text_file(root / "secret.key");
  // As read back, the key is exactly 64 lowercase hex characters, since regex_match needs the
  // whole text to match.
  EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{64}"))) << key;
  // Only the owner may read or write the key.
  EXPECT_EQ(mode_of(root / "secret.key"), 0600u);

  const std::string rule(60, '=');
  // The banner shows the data directory as ~/Quelmo/ whatever home the test passes, and its
  // dashboard URL carries the port actually bound.
  const std::string expected_start =
      rule + "\n  Quelmo \u2014 Cisco Switch Monitor\n" + "  Switches    : 0 configured\n" +
      "  Config dir  : ~/Quelmo/\n" +
      "  Dashboard   : http://127.0.0.1:" + std::to_string(server.port()) + "\n";
  EXPECT_EQ(server.banner().rfind(expected_start, 0), 0u) << server.banner();
  EXPECT_NE(server.banner().find("initial_admin_password"), std::string::npos);
  // The banner mentions initial_admin_password but never contains the password text itself.
  EXPECT_EQ(server.banner().find(server.admin_password()), std::string::npos);
  EXPECT_TRUE(server.banner().ends_with(rule + "\n"));
}

TEST(Startup, SessionSurvivesARestartButNotANewKey) {
  test::TempDir home;
  std::string cookie, password;
  {
    test::TestApp first(home.path());
    password = first.admin_password();
    test::Browser browser(first.port());
    ASSERT_TRUE(browser.login("admin", password));
    cookie = browser.cookie;
  }
  // Cookies are checked against the key on disk: the second start reuses the same file, so the
  // first run's cookie still works, while the third start, with the file removed, makes a new key
  // and the same cookie gets 401.
  const std::string key = read_text_file(home.path() / "Quelmo" / "secret.key");
  {
    test::TestApp second(home.path());
    EXPECT_EQ(read_text_file(home.path() / "Quelmo" / "secret.key"), key);
    test::Browser browser(second.port());
    browser.cookie = cookie;
    EXPECT_EQ(browser.get("/api/me").status, 200);
  }
  std::filesystem::remove(home.path() / "Quelmo" / "secret.key");
  test::TestApp third(home.path());
  test::Browser browser(third.port());
  browser.cookie = cookie;
  EXPECT_EQ(browser.get("/api/me").status, 401);
}

TEST(Startup, FailsWithTheSystemErrorWhenTheDataCannotBeMade) {
  test::TempDir home;
  // A regular file sits where the data directory must be made, so creating it fails with
  // filesystem_error.
  write_text_file(home.path() / "Quelmo", "a file where the folder should be");
  EXPECT_THROW(App({home.path()}), std::filesystem::filesystem_error);

  test::TempDir other;
  // Here the directory can be made but secret.key is itself a directory, so using the key fails
  // with a system_error.
  std::filesystem::create_directories(other.path() / "Quelmo" / "secret.key");
  EXPECT_THROW(App({other.path()}), std::system_error);
}

// Options for a second App on `home` that asks for the port `running` holds.
AppOptions on_busy_port(const std::filesystem::path& home, const test::TestApp& running) {
  AppOptions options;
  options.home = home;
  options.http_host = "127.0.0.1";
  // This is the same host and port as the running server, so binding must fail with EADDRINUSE.
  options.http_port = running.port();
  return options;
}

TEST(Startup, BusyPortEndsStartWithTheError) {
  test::TempDir home, other_home;
  test::TestApp running(home.path());
  App second(on_busy_port(other_home.path(), running));
  std::ostringstream console;
  try {
    second.start(console);
    FAIL() << "start succeeded on a busy port";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), EADDRINUSE);
    // The error text includes the busy port number.
    EXPECT_NE(std::string(e.what()).find(std::to_string(running.port())), std::string::npos);
  }
  // Nothing is printed before the failure, not even the banner.
  EXPECT_EQ(console.str(), "");
}

TEST(Startup, SecondProcessOnTheSameHomeStopsAtThePortBeforeAnyWork) {
  test::TempDir home;
  test::TestApp running(home.path());
  const auto root = running.app().data_dir.root;
  // Maps each regular file under the data directory to its contents and last write time, so any
  // write by the second App shows as a difference.
  auto snapshot = [&root] {
    std::map<std::string, std::pair<std::string, std::filesystem::file_time_type>> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
      if (entry.is_regular_file())
        files[entry.path().string()] = {read_text_file(entry.path()), entry.last_write_time()};
    return files;
  };
  const auto before = snapshot();
  App second(on_busy_port(home.path(), running));
  std::ostringstream console;
  EXPECT_THROW(second.start(console), std::system_error);
  // Polling must not have started when the port could not be bound.
  EXPECT_FALSE(second.monitor.polling()) << "polling started before the port was bound";
  EXPECT_EQ(console.str(), "");
  EXPECT_EQ(snapshot(), before);
}

TEST(Startup, TemporaryFilesLeftByAKillAreRemoved) {
  test::TempDir home;
  const auto root = home.path() / "Quelmo";
  write_text_file(root / "switches.json", R"({"switches": []})");
  // Leftovers named like a data file plus .tmp. and two numbers are removed at start;
  // notes.tmp.txt, which only contains .tmp. inside its name, and the real switches.json stay.
  write_text_file(root / "switches.json.tmp.4242.7", R"({"switches": [)");
  write_text_file(root / "alert_state.json.tmp.99.0", "{");
  write_text_file(root / "notes.tmp.txt", "mine");
  test::TestApp server(home.path());
  EXPECT_FALSE(std::filesystem::exists(root / "switches.json.tmp.4242.7"));
  EXPECT_FALSE(std::filesystem::exists(root / "alert_state.json.tmp.99.0"));
  EXPECT_TRUE(std::filesystem::exists(root / "notes.tmp.txt"));
  EXPECT_TRUE(std::filesystem::exists(root / "switches.json"));
}

TEST(Startup, LocalAddressFallsBackToLoopback) {
  EXPECT_EQ(get_local_ip("127.0.0.1"), "127.0.0.1");
  // An input that is not an address falls back to loopback rather than throwing.
  EXPECT_EQ(get_local_ip("not an address"), "127.0.0.1");
}

TEST(Pages, IconsAssetsAndDashboard) {
  test::TempDir home;
  test::TestApp server(home.path());
  test::Browser browser(server.port());
  // Both icon paths, the .ico one included, answer with the SVG and carry X-Frame-Options.
  for (const std::string path : {"/favicon.svg", "/favicon.ico"}) {
    auto icon = browser.get(path);
    EXPECT_EQ(icon.status, 200) << path;
    EXPECT_EQ(icon.header("Content-Type"), "image/svg+xml");
    EXPECT_NE(icon.body.find("<svg"), std::string::npos);
    EXPECT_EQ(icon.header("X-Frame-Options"), "SAMEORIGIN");
  }
  const std::string script = read_text_file(server.app().assets.static_files / "quelmo.js");
  auto asset = browser.get("/static/quelmo.js");
  EXPECT_EQ(asset.status, 200);
  EXPECT_EQ(asset.body, script);
  EXPECT_EQ(asset.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(browser.get("/static/manifest.json").header("Content-Type"), "application/json");

  // A literal or percent-encoded .. step, the bare directory and an unknown file must all answer
  // 404.
  for (const std::string escape :
       {"/static/../app/app.cpp", "/static/%2e%2e/app/app.cpp", "/static/", "/static/missing.js"}) {
    EXPECT_EQ(browser.get(escape).status, 404) << escape;
  }

  // Without a session the dashboard redirects; after login the same path serves the page that
  // loads quelmo.js.
  auto redirected = browser.get("/");
  EXPECT_EQ(redirected.status, 302);
  auto login = browser.get("/login");
  EXPECT_EQ(login.status, 200);
  EXPECT_NE(login.body.find("name=\"password\""), std::string::npos);

  ASSERT_TRUE(browser.login("admin", server.admin_password()));
  auto dashboard = browser.get("/");
  EXPECT_EQ(dashboard.status, 200);
  EXPECT_NE(dashboard.body.find("quelmo.js"), std::string::npos);
}

}  // namespace
}  // namespace quelmo
