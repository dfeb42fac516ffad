// The enterprise link's routes against a whole App, the central dashboard
// played by a server inside the test (tests/sim/central_dashboard.py) with a
// certificate authority made for this run.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "central_server.h"
#include "common/json_file.h"
#include "test_app.h"

namespace quelmo {
namespace {

using nlohmann::json;
using test::CentralServer;

const std::string KEY = "k3y-Of-This-Node";

AppOptions quick_options(const std::filesystem::path& home) {
  AppOptions options = test::quick_options(home);
  options.enterprise_test_timeout = 2;
  options.enterprise_push_timeout = 2;
  return options;
}

class Enterprise : public ::testing::Test {
 protected:
  Enterprise()
      : server(std::make_unique<test::TestApp>(quick_options(home.path()))),
        browser(server->port()) {
    EXPECT_TRUE(browser.login("admin", server->admin_password()));
  }
  std::filesystem::path file(const char* name) const { return home.path() / "Quelmo" / name; }
  void trust(const CentralServer& central) {
    std::filesystem::copy_file(central.ca_file(), file("enterprise_ca.pem"),
                               std::filesystem::copy_options::overwrite_existing);
  }
  void configure(const std::string& url, const std::string& key = KEY) {
    const auto answer =
        browser.post_json("/api/enterprise/config", {{"enterprise_url", url},
                                                     {"enterprise_api_key", key},
                                                     {"enterprise_push_interval", "600"},
                                                     {"enterprise_enabled", true}});
    ASSERT_EQ(answer.body, R"({"message":"Enterprise settings saved","ok":true})");
  }
  json settings_file() const { return json::parse(read_text_file(file("enterprise.json"))); }
  json push() { return browser.post_json("/api/enterprise/push", json::object()).json(); }

  test::TempDir home;
  std::unique_ptr<test::TestApp> server;
  test::Browser browser;
  test::LogCapture log;
};

TEST_F(Enterprise, SettingsKeepTheKeyMaskedAndWithItsServer) {
  EXPECT_EQ(browser.get("/api/enterprise/config").json(),
            (json{{"enterprise_url", ""},
                  {"enterprise_api_key", ""},
                  {"enterprise_push_interval", 300},
                  {"enterprise_enabled", false},
                  {"enterprise_last_push", nullptr},
                  {"enterprise_push_status", "not_configured"}}));
  configure(" https://127.0.0.1:1/base/ ");
  const json shown = browser.get("/api/enterprise/config").json();
  EXPECT_EQ(shown["enterprise_api_key"], "********");
  EXPECT_EQ(shown["enterprise_url"], "https://127.0.0.1:1/base/");
  EXPECT_EQ(shown["enterprise_push_interval"], 600);
  EXPECT_EQ(settings_file()["enterprise_api_key"], KEY);
  struct stat info {};
  ASSERT_EQ(stat(file("enterprise.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600);

  // The mask keeps the key for the same server, not for another one.
  configure("https://127.0.0.1:1/base", "********");
  EXPECT_EQ(settings_file()["enterprise_api_key"], KEY);
  configure("https://127.0.0.1:2/", "********");
  EXPECT_EQ(settings_file()["enterprise_api_key"], "");
  EXPECT_EQ(browser.get("/api/enterprise/config").json()["enterprise_api_key"], "");

  EXPECT_EQ(
      browser.post_json("/api/enterprise/config", {{"enterprise_url", "ftp://127.0.0.1"}}).status,
      400);
  EXPECT_EQ(
      browser.post_json("/api/enterprise/config", {{"enterprise_push_interval", "soon"}}).status,
      400);
  EXPECT_EQ(settings_file()["enterprise_url"], "https://127.0.0.1:2/");
  // Every save replaces the four settings.
  ASSERT_EQ(browser.post_json("/api/enterprise/config", json::object()).status, 200);
  EXPECT_EQ(settings_file()["enterprise_push_interval"], 300);
  EXPECT_EQ(settings_file()["enterprise_enabled"], false);
  EXPECT_EQ(browser.post_json("/api/enterprise/test", json::object()).body,
            R"({"error":"Enterprise URL and API key are required","ok":false})");
  EXPECT_EQ(push(), (json{{"ok", false}, {"error", "Enterprise URL not configured"}}));
}

TEST_F(Enterprise, TestAndPushReachAServerWithAPrivateAuthority) {
  CentralServer central({});
  trust(central);
  // Proxies of the environment are never used.
  setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1);
  configure(central.base_url() + "/base/");
  EXPECT_EQ(browser.post_json("/api/enterprise/test", json::object()).body,
            R"({"message":"Connected to Enterprise Dashboard","ok":true})");
  const json result = push();
  unsetenv("HTTPS_PROXY");
  EXPECT_EQ(result["ok"], true) << result.dump();
  EXPECT_EQ(result["status"], "ok");
  EXPECT_EQ(settings_file()["enterprise_push_status"], "ok");
  EXPECT_EQ(settings_file()["enterprise_last_push"], result["last_push"]);

  const auto requests = central.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["path"], "/base/api/nodes/ping");
  const json ping = json::parse(requests[0]["body"].get<std::string>());
  EXPECT_EQ(ping, (json{{"api_key", KEY}, {"node_id", server->app().node.id}}));
  EXPECT_EQ(requests[1]["path"], "/base/api/nodes/update");
  const json update = json::parse(requests[1]["body"].get<std::string>());
  EXPECT_EQ(update["api_key"], KEY);
  EXPECT_EQ(update["data"]["node"]["id"], server->app().node.id);
  EXPECT_EQ(update["data"]["node"]["version"], "3.7");
  EXPECT_EQ(update["data"]["networks"], json::array());

  // The outcome survives a restart, and so does the node's identity.
  const std::string node_id = server->app().node.id;
  server.reset();
  server = std::make_unique<test::TestApp>(quick_options(home.path()));
  EXPECT_EQ(server->app().node.id, node_id);
  test::Browser again(server->port());
  ASSERT_TRUE(again.login("admin", server->admin_password()));
  EXPECT_EQ(again.get("/api/enterprise/config").json()["enterprise_push_status"], "ok");
  EXPECT_EQ(again.get("/api/node/summary").json()["node"]["id"], node_id);
}

TEST_F(Enterprise, RefusalsAndFailuresAreReportedNotSuccess) {
  CentralServer refusing({.status = 401});
  trust(refusing);
  configure(refusing.base_url());
  EXPECT_EQ(browser.post_json("/api/enterprise/test", json::object()).body,
            R"({"error":"Enterprise returned 401","ok":false})");
  const json refused = push();
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["status"], "error_401");
  const std::string last_push = refused["last_push"];
  EXPECT_EQ(settings_file()["enterprise_push_status"], "error_401");

  // A certificate for another name.
  CentralServer wrong_name({.tls = CentralServer::Tls::wrong_host});
  trust(wrong_name);
  configure(wrong_name.base_url());
  const json mismatch = push();
  EXPECT_EQ(mismatch["ok"], false);
  EXPECT_FALSE(mismatch.contains("status"));
  EXPECT_TRUE(wrong_name.requests().empty());
  EXPECT_EQ(settings_file()["enterprise_last_push"], last_push);  // only an answer moves it
  EXPECT_EQ(settings_file()["enterprise_push_status"],
            "error: " + mismatch["error"].get<std::string>());

  // No answer at all: a time-out, reported as a failure.
  CentralServer silent({.tls = CentralServer::Tls::none, .silent = true});
  configure(silent.base_url());
  const json timed_out = push();
  EXPECT_EQ(timed_out["ok"], false);
  EXPECT_NE(timed_out["error"].get<std::string>().find("imed out"), std::string::npos)
      << timed_out.dump();

  // Nothing listening.
  configure("http://127.0.0.1:9");
  EXPECT_EQ(push()["ok"], false);
  EXPECT_EQ(settings_file()["enterprise_last_push"], last_push);
}

TEST_F(Enterprise, RedirectsNeverLeaveHttps) {
  CentralServer plain({.tls = CentralServer::Tls::none});
  CentralServer redirecting({.redirect = plain.base_url()});
  trust(redirecting);
  configure(redirecting.base_url());
  const json result = push();
  EXPECT_EQ(result["ok"], false) << result.dump();
  EXPECT_EQ(redirecting.requests().size(), 1u);
  EXPECT_TRUE(plain.requests().empty());  // the key never went out in clear
}

// The same scheme is not enough: a redirect to another port of the same
// host (any service the central server could point at) is not followed.
TEST_F(Enterprise, RedirectsStayOnTheConfiguredHostAndPort) {
  CentralServer elsewhere({.tls = CentralServer::Tls::none});
  CentralServer redirecting({.tls = CentralServer::Tls::none, .redirect = elsewhere.base_url()});
  configure(redirecting.base_url());
  const json tested = browser.post_json("/api/enterprise/test", json::object()).json();
  EXPECT_EQ(tested["ok"], false) << tested.dump();
  const json pushed = push();
  EXPECT_EQ(pushed["ok"], false) << pushed.dump();
  EXPECT_NE(pushed["error"].get<std::string>().find("not followed"), std::string::npos)
      << pushed.dump();
  EXPECT_EQ(redirecting.requests().size(), 2u);
  EXPECT_TRUE(elsewhere.requests().empty()) << "the summary and key went to another port";
}

TEST_F(Enterprise, NoSecretInAnswersOrLogLines) {
  CentralServer central({.status = 403});
  trust(central);
  configure(central.base_url());
  browser.post_json("/api/enterprise/test", json::object());
  push();
  configure("https://user:pa55word@127.0.0.1:9/");
  push();
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.find(KEY), std::string::npos) << line;
    EXPECT_EQ(line.find("pa55word"), std::string::npos) << line;
  }
  EXPECT_TRUE(log.contains("Enterprise config updated: https://127.0.0.1:9/ enabled=True"));
  EXPECT_EQ(browser.get("/api/enterprise/config").body.find(KEY), std::string::npos);
}

}  // namespace
}  // namespace quelmo
