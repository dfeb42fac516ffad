// The audit trail: what is written for logins and changes (and never the
// values of secrets), who may read it, its rotation; and one's own password
// changing only with the current one.
#include "core/audit_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "common/json_file.h"
#include "test_app.h"

namespace quelmo {
namespace {

// Reads the whole file into a string and returns an empty string if the file cannot be opened.
std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The steps below audit six events in order: a failed login, the admin login, the user creation,
// the alert change, the viewer login and the viewer's refused POST. The GET is not audited.
TEST(AuditLog, LoginsAndChangesAreWrittenWithoutValues) {
  test::TempDir home;
  test::TestApp server(home.path());
  test::Browser admin(server.port()), stranger(server.port());
  EXPECT_FALSE(stranger.login("mallory", "Guess1234"));
  ASSERT_TRUE(admin.login("admin", server.admin_password()));
  ASSERT_EQ(admin
                .post_json("/api/users",
                           {{"username", "vic"}, {"password", "Viewpass1"}, {"role", "viewer"}})
                .status,
            200);
  ASSERT_EQ(admin
                .post_json("/api/alert_config",
                           {{"enabled", false},
                            {"smtp", {{"host", "127.0.0.1"}, {"password", "Sm7pSecret!"}}}})
                .status,
            200);
  admin.get("/api/switches");  // reads are not audited
  test::Browser viewer(server.port());
  ASSERT_TRUE(viewer.login("vic", "Viewpass1"));
  EXPECT_EQ(viewer.post_json("/api/switches", {{"ip", "127.0.0.252"}}).status, 403);

  const auto log_file = server.app().data_dir.file("logs") / "audit.log";
  struct stat info {};
  ASSERT_EQ(::stat(log_file.c_str(), &info), 0);
  // The mode must be exactly 0600, so only the owner may read or write the log.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const std::string text = file_text(log_file);
  // The SMTP password and the failed login's password must not appear anywhere in the raw file.
  EXPECT_EQ(text.find("Sm7pSecret!"), std::string::npos) << "a secret reached the audit log";
  EXPECT_EQ(text.find("Guess1234"), std::string::npos);
  EXPECT_EQ(text.find("/api/switches\",\"status\":200"), std::string::npos) << "a read was audited";

  const auto entries = admin.get("/api/audit").json()["entries"];
  ASSERT_EQ(entries.size(), 6u) << entries.dump(1);
  // Newest first.
  EXPECT_EQ(entries[0]["account"], "vic");
  EXPECT_EQ(entries[0]["role"], "viewer");
  EXPECT_EQ(entries[0]["route"], "/api/switches");
  EXPECT_EQ(entries[0]["status"], 403);
  EXPECT_EQ(entries[1]["note"], "login");
  EXPECT_EQ(entries[2]["route"], "/api/alert_config");
  // The note names the changed members, with the nested smtp member written as section.member, and
  // never their values.
  EXPECT_EQ(entries[2]["note"], "enabled, smtp.host, smtp.password");
  EXPECT_EQ(entries[2]["ip"], "127.0.0.1");
  EXPECT_EQ(entries[2]["method"], "POST");
  EXPECT_EQ(entries[3]["route"], "/api/users");
  EXPECT_EQ(entries[4]["account"], "admin");
  EXPECT_EQ(entries[5]["account"], "mallory");
  EXPECT_EQ(entries[5]["note"], "login failed");
  // The time may be missing, but if present it must not be empty.
  EXPECT_FALSE(entries[5].contains("time") && entries[5]["time"].get<std::string>().empty());

  // The account filter matches the admin's three entries: the login, the user creation and the
  // alert change.
  const auto by_account = admin.get("/api/audit?account=admin").json()["entries"];
  EXPECT_EQ(by_account.size(), 3u);
  const auto by_route = admin.get("/api/audit?route=alert_config").json()["entries"];
  ASSERT_EQ(by_route.size(), 1u);
  EXPECT_EQ(viewer.get("/api/audit").status, 403);
}

TEST(AuditLog, RotatesAtItsSizeAndKeepsFiveOlderFiles) {
  test::TempDir home;
  test::ManualClock clock;
  const auto file = home.path() / "logs" / "audit.log";
  // 400 is the size in bytes at which the log rotates. Sixty entries are far more than 400 bytes,
  // which forces several rotations.
  AuditLog log(file, clock, 400);
  for (int i = 0; i < 60; ++i)
    log.append({"user" + std::to_string(i), "admin", "127.0.0.1", "POST", "/api/x", 200, ""});
  for (int i = 1; i <= 5; ++i)
    EXPECT_TRUE(std::filesystem::exists(file.string() + "." + std::to_string(i))) << i;
  EXPECT_FALSE(std::filesystem::exists(file.string() + ".6"));
  // The current file may run past 400 bytes, but by no more than the 200-byte allowance this check
  // gives.
  EXPECT_LE(std::filesystem::file_size(file), 400u + 200u);

  // The limit of 1000 exceeds the 60 entries written, so this returns every entry that survived
  // rotation.
  const auto newest = log.read({.limit = 1000});
  ASSERT_FALSE(newest.empty());
  EXPECT_EQ(newest[0]["account"], "user59");
  // Newest first across the files, without gaps, until the oldest kept.
  for (std::size_t i = 1; i < newest.size(); ++i)
    EXPECT_EQ(newest[i]["account"], "user" + std::to_string(59 - i));
  // The filter finds exactly the one entry for user58 among the kept entries.
  EXPECT_EQ(log.read({.account = "user58"}).size(), 1u);
}

// Each row gives a before and after object and the names expected. Equal objects give an empty
// string, and a nested object is compared one level down as section.member. A member present on
// only one side is named, and an array that differs is named as a whole.
TEST(AuditLog, ChangedMemberNamesOneSectionDeep) {
  using J = nlohmann::ordered_json;
  struct Case {
    J before, after;
    std::string names;
  };
  const Case cases[] = {
      {J{{"a", 1}}, J{{"a", 1}}, ""},
      {J{{"a", 1}}, J{{"a", 2}}, "a"},
      {J::object(), J{{"smtp", {{"host", "x"}}}}, "smtp.host"},
      {J{{"smtp", {{"host", "x"}, {"port", 25}}}}, J{{"smtp", {{"host", "x"}, {"port", 587}}}},
       "smtp.port"},
      {J{{"gone", true}, {"kept", 1}}, J{{"kept", 1}, {"new", "v"}}, "gone, new"},
      {J{{"list", {1, 2}}}, J{{"list", {1, 3}}}, "list"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(changed_member_names(c.before, c.after), c.names) << c.after.dump();
}

TEST(OwnPassword, NeedsTheCurrentOneAndWrongTriesCountAsFailedLogins) {
  test::TempDir home;
  test::TestApp server(home.path());
  test::Browser admin(server.port());
  ASSERT_TRUE(admin.login("admin", server.admin_password()));
  ASSERT_EQ(admin.post_json("/api/users", {{"username", "olga"}, {"password", "Olgapass1"}}).status,
            200);
  test::Browser olga(server.port());
  ASSERT_TRUE(olga.login("olga", "Olgapass1"));

  // Leaving out current_password is treated the same as giving a wrong one: 400 with the same
  // message.
  auto missing = olga.post_json("/api/users/olga/password", {{"password", "Newpass123"}});
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, R"({"error":"Current password is wrong"})");
  EXPECT_EQ(olga.post_json("/api/users/olga/password",
                           {{"password", "Newpass123"}, {"current_password", "Wrong1234"}})
                .status,
            400);
  // A fresh session still logs in with the old password, so the refused attempts changed nothing.
  EXPECT_TRUE(test::Browser(server.port()).login("olga", "Olgapass1")) << "nothing changed";
  auto right = olga.post_json("/api/users/olga/password",
                              {{"password", "Newpass123"}, {"current_password", "Olgapass1"}});
  EXPECT_EQ(right.status, 200) << right.body;
  // Changing one's own password keeps the session that made the change working.
  EXPECT_EQ(olga.get("/api/me").status, 200) << "the session that changed it goes on";
  EXPECT_TRUE(test::Browser(server.port()).login("olga", "Newpass123"));

  // An administrator sets another account's password without it.
  EXPECT_EQ(admin.post_json("/api/users/olga/password", {{"password", "Thirdpass1"}}).status, 200);

  // Wrong current passwords lock the address out like failed logins.
  test::Browser guesser(server.port());
  ASSERT_TRUE(guesser.login("olga", "Thirdpass1"));
  int last_status = 0;
  // Six wrong current passwords from one address; the test expects a 429 by the last try but does
  // not fix which try it starts at.
  for (int i = 0; i < 6; ++i) {
    last_status = guesser
                      .post_json("/api/users/olga/password",
                                 {{"password", "Fourthpass1"}, {"current_password", "Guess0000"}})
                      .status;
  }
  EXPECT_EQ(last_status, 429);
  // All browsers here connect from the same address, so a new login is refused even with the right
  // password.
  EXPECT_FALSE(test::Browser(server.port()).login("olga", "Thirdpass1"))
      << "the address is locked out of the login form too";
}

}  // namespace
}  // namespace quelmo
