// Every state-changing route against every kind of caller: no session, a
// user, an administrator, a session whose account was removed, and an
// administrator's browser sent from a page of another site. Refused calls
// must change no data file.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/host_address.h"
#include "common/json_file.h"
#include "test_app.h"

namespace quelmo {
namespace {

// A loopback port that nothing listens on (for an SMTP server that is not
// there: the e-mail routes then fail at once, and nothing leaves the host).
int closed_port() {
  // Binding to port 0 lets the kernel pick a free loopback port; once the socket is closed,
  // nothing listens there.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// A missing file maps to the empty string, so the comparison notices if a refused call created
// one.
std::map<std::string, std::string> data_files(const std::filesystem::path& root) {
  std::map<std::string, std::string> files;
  for (const char* name :
       {"users.json", "switches.json", "alert_config.json", "alert_state.json"}) {
    const auto path = root / name;
    files[name] = std::filesystem::exists(path) ? read_text_file(path) : "";
  }
  return files;
}

struct Route {
  std::string method;
  std::string path;
  nlohmann::json body;
  // These are the expected statuses when a user and when an administrator make the call.
  int as_user;
  int as_admin;
};

test::Answer call(test::Browser& browser, const Route& route) {
  // DELETE routes send no body; every other route posts its JSON body.
  if (route.method == "DELETE") return browser.del(route.path);
  return browser.post_json(route.path, route.body);
}

TEST(RouteGates, EveryChangeAnswersEachKindOfCallerAsItShould) {
  test::TempDir home;
  test::TestApp server(home.path());
  const int port = server.port();
  const std::string own_origin = "http://127.0.0.1:" + std::to_string(port);

  test::Browser admin(port);
  ASSERT_TRUE(admin.login("admin", server.admin_password()));
  // The mail settings point at the closed port, so the alert test and the report fail at once.
  ASSERT_EQ(admin
                .post_json("/api/alert_config",
                           {{"smtp", {{"host", "127.0.0.1"}, {"port", closed_port()}}}})
                .status,
            200);
  admin.post_json("/api/switches", {{"ip", "127.0.0.8"}, {"community", "gates"}});
  admin.post_json("/api/users", {{"username", "bob"}, {"password", "Bobpass1"}});
  admin.post_json("/api/users",
                  {{"username", "gone"}, {"password", "Gonepass1"}, {"role", "admin"}});
  test::Browser user(port), removed(port), anonymous(port);
  ASSERT_TRUE(user.login("bob", "Bobpass1"));
  ASSERT_TRUE(removed.login("gone", "Gonepass1"));
  // The account is deleted after logging in, so `removed` holds a cookie for an account that no
  // longer exists.
  ASSERT_EQ(admin.del("/api/users/gone").status, 200);
  test::Browser foreign(port);
  // This browser has the administrator's valid session cookie but another site's Origin, so only
  // the origin check can refuse it.
  foreign.cookie = admin.cookie;
  foreign.extra_headers = {{"Origin", "http://evil.example"}};
  // The dashboard's own requests name this server as their origin.
  admin.extra_headers = {{"Origin", own_origin}, {"Sec-Fetch-Site", "same-origin"}};

  const Route routes[] = {
      {"POST", "/api/switches", {{"ip", "127.0.0.9"}, {"community", "c"}}, 200, 200},
      {"POST", "/api/switch/127.0.0.8/poll", nlohmann::json::object(), 200, 200},
      {"DELETE", "/api/switches/127.0.0.9", nullptr, 200, 200},
      {"POST", "/api/config/polling", {{"interval", 120}}, 200, 200},
      {"POST", "/api/alert_config", {{"enabled", true}}, 403, 200},
      {"POST", "/api/alert_test", nlohmann::json::object(), 403, 200},
      {"POST", "/api/report/send", nlohmann::json::object(), 200, 200},
      {"POST", "/api/alerts/acknowledge_all", nlohmann::json::object(), 200, 200},
      {"POST", "/api/alerts/127.0.0.8:cpu/acknowledge", nlohmann::json::object(), 404, 404},
      {"POST", "/api/users", {{"username", "carl"}, {"password", "Carlpass1"}}, 403, 200},
      {"DELETE", "/api/users/nobody", nullptr, 403, 400},
      {"POST",
       "/api/users/admin/password",
       {{"password", "Newpass12"}, {"current_password", server.admin_password()}},
       403,
       200},
  };

  const auto before = data_files(server.app().data_dir.root);
  for (const auto& route : routes) {
    const std::string name = route.method + " " + route.path;
    // Each refused caller gets its own status. No session gives 401. A foreign origin gives 403
    // with a fixed body, even on routes the administrator may call. A removed account gives 401
    // even though it was an administrator.
    EXPECT_EQ(call(anonymous, route).status, 401) << name << " without a session";
    auto refused = call(foreign, route);
    EXPECT_EQ(refused.status, 403) << name << " from another site";
    EXPECT_EQ(refused.body, R"({"error":"Cross-site request refused"})") << name;
    EXPECT_EQ(call(removed, route).status, 401) << name << " of a removed account";
  }
  // Waits for queued tasks so that any late writes are seen before the files are compared.
  server.app().tasks.wait();
  EXPECT_EQ(data_files(server.app().data_dir.root), before) << "a refused call changed a file";

  for (const auto& route : routes) {
    const std::string name = route.method + " " + route.path;
    // Each route is called as the user first, then as the administrator.
    EXPECT_EQ(call(user, route).status, route.as_user) << name << " as a user";
    EXPECT_EQ(call(admin, route).status, route.as_admin) << name << " as an administrator";
  }
  // The last route set the administrator's own password, and this session survived it.
  EXPECT_EQ(admin.get("/api/me").status, 200) << "setting one's own password keeps the session";

  // The login form itself is refused from another site too.
  test::Browser planted(port);
  planted.extra_headers = {{"Origin", "http://evil.example"}};
  // A login form posted from another site is refused and sets no cookie.
  EXPECT_EQ(planted.post_form("/login", {{"username", "bob"}, {"password", "Bobpass1"}}).status,
            403);
  EXPECT_TRUE(planted.cookie.empty());
  server.app().tasks.wait();
}

// The body that once ended the whole process is refused, and the server
// goes on serving.
TEST(RouteGates, DeepOrHugeBodiesAreRefusedAndTheServerLives) {
  test::TempDir home;
  test::TestApp server(home.path());
  test::Browser admin(server.port());
  ASSERT_TRUE(admin.login("admin", server.admin_password()));
  // 100000 nested arrays are refused with 400, whether alone or inside smtp.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_EQ(admin.post_raw("/api/alert_config", deep, "application/json").status, 400);
  const std::string wrapped = "{\"smtp\":" + deep + "}";
  EXPECT_EQ(admin.post_raw("/api/alert_config", wrapped, "application/json").status, 400);
  const std::string huge = "{\"ip\":\"" + std::string(2 * 1024 * 1024, '1') + "\"}";
  // A 2 MiB body gets 413, and the switch list stays empty afterwards, so the server kept serving
  // and added nothing.
  EXPECT_EQ(admin.post_raw("/api/switches", huge, "application/json").status, 413);
  EXPECT_EQ(admin.get("/api/switches").body, "[]");
}

TEST(HostAddress, AddressesAndHostNamesOnly) {
  const std::string label63(63, 'a');
  // Three 63-character labels, a 61-character one and three dots make 253 characters, the longest
  // accepted; one more makes 254 and fails.
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'd');
  struct Case {
    std::string text;
    bool valid;
  };
  // Rejected are CIDR suffixes, slashes, edge hyphens, underscores, spaces, empty labels, shell
  // text, out-of-range or short dotted quads, and names whose last label is all digits (12345,
  // sw1.2). A leading numeric label, as in 2.sw1 or 3com, is fine, and a trailing dot is allowed
  // for a name but not for 1.2.3.4.
  const Case cases[] = {
      {"127.0.0.20", true},
      {"::1", true},
      {"fe80::1:2", true},
      {"sw-core-01.example.net", true},
      {"localhost", true},
      {"sw1.example.net.", true},
      {name253, true},
      {name253 + "d", false},
      {label63 + "a.net", false},
      {"10.0.0.1/24", false},
      {"a/b", false},
      {"../../etc", false},
      {"-oProxyCommand", false},
      {"sw-", false},
      {"sw_01", false},
      {"host name", false},
      {"a..b", false},
      {".", false},
      {"", false},
      {"127.0.0.1; reboot", false},
      {"999.1.1.1", false},
      {"10.0.0.256", false},
      {"1.2.3", false},
      {"1.2.3.4.", false},
      {"12345", false},
      {"sw1.2", false},
      {"2.sw1", true},
      {"3com.example.net", true},
      {"\xc3\xa9t\xc3\xa9", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_host_address(c.text), c.valid) << c.text;
}

TEST(RouteGates, AddedAddressesAreValidAndCanBeRemovedAgain) {
  test::TempDir home;
  test::TestApp server(home.path());
  test::Browser admin(server.port());
  ASSERT_TRUE(admin.login("admin", server.admin_password()));
  // Names that need a lookup are only checked above: the server polls what
  // it adds, and lookups must stay on this machine.
  for (const std::string& ip :
       std::vector<std::string>{"10.0.0.1/24", "a/b", "-c", "999.1.1.1", std::string(2000, 'a')}) {
    // The last candidate is 2000 characters long, far past the 253-character limit.
    auto answer = admin.post_json("/api/switches", {{"ip", ip}, {"community", "x"}});
    EXPECT_EQ(answer.status, 400) << ip;
    EXPECT_EQ(answer.body, R"({"error":"Invalid IP address"})") << ip;
  }
  // An empty address gets its own message, distinct from an invalid one.
  EXPECT_EQ(admin.post_json("/api/switches", {{"ip", ""}}).body, R"({"error":"IP required"})");
  for (const std::string ip : {"127.0.0.20", "::1"}) {
    // Both an IPv4 and an IPv6 loopback address can be added, fetched by their text and removed.
    EXPECT_EQ(admin.post_json("/api/switches", {{"ip", ip}, {"community", "x"}}).status, 200) << ip;
    EXPECT_EQ(admin.get("/api/switch/" + ip).status, 200) << ip;
    EXPECT_EQ(admin.del("/api/switches/" + ip).status, 200) << ip;
  }
  // The empty list afterwards shows that each deletion worked.
  EXPECT_EQ(admin.get("/api/switches").body, "[]");
  // Waits for polls started by the additions before the server is torn down.
  server.app().tasks.wait();
}

}  // namespace
}  // namespace quelmo
