// Every route of the running App against every role: no session, a viewer,
// an operator ("user") and an administrator. The routes and their classes
// come from the server's own registry, so a route added without a class,
// or left out of the README's table, fails here.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "test_app.h"

namespace quelmo {
namespace {

// A path that matches `pattern`, its parameters filled with values that
// name nothing stored (so that no call finds anything to act on).
std::string sample_path(const std::string& pattern) {
  static const std::pair<const char*, const char*> fillers[] = {
      {"([^/]+)", "127.0.0.250"},
      {"([0-9a-f]+)", "0123abcd"},
      {"([0-9a-f]{40})", "0123456789abcdef0123456789abcdef01234567"},
      {"([0-9]+)", "999"},
      {"(.+)", "nothing-here.cfg"},
      {"([\\s\\S]+)", "nothing-here"}};
  std::string path = pattern;
  for (const auto& [group, value] : fillers) {
    for (auto at = path.find(group); at != std::string::npos; at = path.find(group))
      path.replace(at, std::string(group).size(), value);
  }
  return path;
}

// The status of a streaming answer, read without waiting for its end.
test::Answer stream_status(int port, const test::Browser& browser, const std::string& path) {
  httplib::Client client("127.0.0.1", port);
  httplib::Headers headers;
  if (!browser.cookie.empty()) headers.emplace("Cookie", "quelmo_session=" + browser.cookie);
  test::Answer answer;
  client.Get(
      path, headers,
      [&](const httplib::Response& response) {
        answer.status = response.status;
        return response.status == 200 ? false : true;  // a stream: stop at its head
      },
      [&](const char* data, std::size_t length) {
        answer.body.append(data, length);
        return true;
      });
  return answer;
}

test::Answer call(int port, test::Browser& browser, const RouteInfo& route,
                  const std::string& path) {
  if (path == "/api/events") return stream_status(port, browser, path);
  if (route.method == "GET") return browser.get(path);
  if (route.method == "DELETE") return browser.del(path);
  if (route.method == "PUT") return browser.put_json(path, nlohmann::json::object());
  return browser.post_json(path, nlohmann::json::object());
}

bool refused_by_gate(const test::Answer& answer) {
  if (answer.status == 401) return true;
  return answer.status == 403 && (answer.body == R"({"error":"Admin access required"})" ||
                                  answer.body == R"({"error":"Operator access required"})");
}

TEST(RouteRoles, EveryRouteAnswersEachRoleByItsClass) {
  test::TempDir home;
  test::TestApp server(home.path());
  const int port = server.port();
  test::Browser admin(port);
  ASSERT_TRUE(admin.login("admin", server.admin_password()));
  for (const auto& [name, role] : {std::pair{"vera", "viewer"}, std::pair{"otto", "user"}}) {
    ASSERT_EQ(admin
                  .post_json("/api/users",
                             {{"username", name}, {"password", "Rolepass1"}, {"role", role}})
                  .status,
              200);
  }
  test::Browser viewer(port), operator_(port), anonymous(port);
  ASSERT_TRUE(viewer.login("vera", "Rolepass1"));
  ASSERT_TRUE(operator_.login("otto", "Rolepass1"));

  const auto& routes = server.app().web.routes();
  ASSERT_GT(routes.size(), 80u);
  for (const RouteInfo& route : routes) {
    const std::string name = route.method + " " + route.pattern;
    ASSERT_TRUE(route.classified) << name << " has no class in the route table";
    if (route.gate == Gate::none) continue;  // served to anyone (or by a token of its own)
    const std::string path = sample_path(route.pattern);

    const auto unsigned_in = call(port, anonymous, route, path);
    const bool page = !path.starts_with("/api/");
    EXPECT_EQ(unsigned_in.status, page && route.gate != Gate::admin ? 302 : 401) << name;

    const auto as_viewer = call(port, viewer, route, path);
    const auto as_operator = call(port, operator_, route, path);
    const auto as_admin = call(port, admin, route, path);
    switch (route.gate) {
      case Gate::view:
        EXPECT_FALSE(refused_by_gate(as_viewer)) << name << " as viewer";
        EXPECT_FALSE(refused_by_gate(as_operator)) << name << " as operator";
        break;
      case Gate::operate:
        EXPECT_EQ(as_viewer.status, 403) << name;
        EXPECT_EQ(as_viewer.body, R"({"error":"Operator access required"})") << name;
        EXPECT_FALSE(refused_by_gate(as_operator)) << name << " as operator";
        break;
      default:
        EXPECT_EQ(as_viewer.body, R"({"error":"Admin access required"})") << name;
        EXPECT_EQ(as_operator.status, 403) << name;
        EXPECT_EQ(as_operator.body, R"({"error":"Admin access required"})") << name;
        break;
    }
    EXPECT_FALSE(refused_by_gate(as_admin)) << name << " as admin";
  }
  server.app().tasks.wait();
}

TEST(RouteRoles, TheReadmeListsEveryRouteWithItsClass) {
  std::ifstream readme(std::string(QUELMO_TEST_SOURCE_DIR) + "/../README.md");
  ASSERT_TRUE(readme) << "README.md not found";
  // Rows of the access table: | GET | `/api/switches` | viewer |
  const std::regex row(
      R"(^\| (GET|POST|PUT|DELETE) \| `([^`]+)` \| (none|viewer|operator|admin) \|)");
  std::map<std::string, std::string> listed;
  for (std::string line; std::getline(readme, line);) {
    std::smatch match;
    if (std::regex_search(line, match, row))
      listed[match[1].str() + " " + match[2].str()] = match[3];
  }
  test::TempDir home;
  test::TestApp server(home.path());
  for (const RouteInfo& route : server.app().web.routes()) {
    const std::string name = route.method + " " + route.pattern;
    ASSERT_TRUE(listed.contains(name)) << name << " is missing from the README's route table";
    EXPECT_EQ(listed[name], gate_name(route.gate)) << name;
  }
  EXPECT_EQ(listed.size(), server.app().web.routes().size()) << "the README lists a route too many";
}

// Roles are given and changed by administrators; the last administrator
// keeps the role.
TEST(RouteRoles, AdministratorsSetRolesButNeverRemoveTheLastAdmin) {
  test::TempDir home;
  test::TestApp server(home.path());
  test::Browser admin(server.port());
  ASSERT_TRUE(admin.login("admin", server.admin_password()));
  EXPECT_EQ(admin
                .post_json("/api/users",
                           {{"username", "nadia"}, {"password", "Rolepass1"}, {"role", "viewer"}})
                .status,
            200);
  EXPECT_EQ(admin
                .post_json("/api/users",
                           {{"username", "bad"}, {"password", "Rolepass1"}, {"role", "root"}})
                .body,
            R"({"error":"Role must be 'admin', 'user' or 'viewer'"})");
  test::Browser nadia(server.port());
  ASSERT_TRUE(nadia.login("nadia", "Rolepass1"));
  EXPECT_EQ(nadia.post_json("/api/switches", {{"ip", "127.0.0.251"}}).status, 403);

  EXPECT_EQ(admin.post_json("/api/users/nadia/role", {{"role", "user"}}).status, 200);
  // The role in force is the account's role now, for the session too.
  EXPECT_EQ(nadia.get("/api/me").json()["role"], "user");
  EXPECT_EQ(admin.post_json("/api/users/admin/role", {{"role", "viewer"}}).body,
            R"({"error":"Cannot change the role of the last admin account"})");
  EXPECT_EQ(nadia.post_json("/api/users/nadia/role", {{"role", "admin"}}).status, 403);
  const auto users = admin.get("/api/users").json();
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[1]["role"], "user");
}

}  // namespace
}  // namespace quelmo
