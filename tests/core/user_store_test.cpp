/*
 * Tests a user store that keeps accounts in a JSON file inside a data directory. The first load
 * creates the administrator from an initial password file. add_user checks its rules in a fixed
 * order, the last admin cannot be removed, password changes bump a session generation, and logins
 * stamp last_login and rewrite older salt:hex hashes. Session lookups are answered from the copy
 * made by the last load. Each test gets its own temporary home and manual clock, and seed_admin
 * writes the initial password file before the first load_users call.
 */
#include "core/user_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "common/json_file.h"
#include "core/password.h"
#include "test_app.h"

namespace quelmo {
namespace {

class UserStoreTest : public ::testing::Test {
 protected:
  // Members start in declaration order, so home exists before dir is created inside it, and dir
  // exists before store is built on it. Reordering the fields would break this.
  UserStoreTest() : dir(create_data_dir(home.path())), store(dir, clock) {}

  // The store with the first administrator "admin" whose password is `password`.
  void seed_admin(const std::string& password = "Admin123") {
    // The padding spaces and the line feed are there on purpose: the tests then log in with the
    // bare password, which passes only if the store trims the file's text.
    write_text_file(dir.file(INITIAL_ADMIN_PASSWORD_FILE), "  " + password + "\n");
    // This first load is what creates the admin account; its returned users are not needed here.
    store.load_users();
  }

  std::string users_file() { return read_text_file(dir.file(USERS_FILE)); }

  test::TempDir home;
  test::ManualClock clock;
  DataDir dir;
  UserStore store;
};

TEST_F(UserStoreTest, FirstAdministratorUsesTheInstallationSetting) {
  test::LogCapture log;
  seed_admin("Given123");
  // This is the second load, after the one in seed_admin. Getting exactly one account back shows
  // that loading again adds no second administrator.
  auto users = store.load_users();
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users["admin"]["role"], "admin");
  EXPECT_TRUE(users["admin"]["last_login"].is_null());
  EXPECT_TRUE(verify_password(users["admin"]["password"], "Given123"));
  EXPECT_TRUE(log.contains("first administrator"));
  // No captured log line may contain the password in clear text, even though a line about the
  // first administrator is written.
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("Given123"), std::string::npos);
  // Two-space indentation, no final line feed, owner-only.
  const std::string text = users_file();
  // rfind with start 0 acts as a starts-with check. The file must open with the admin object,
  // indented by two spaces, with password as its first member.
  EXPECT_EQ(text.rfind("{\n  \"admin\": {\n    \"password\": ", 0), 0u) << text;
  EXPECT_NE(text.back(), '\n');
  struct stat info {};
  ASSERT_EQ(::stat(dir.file(USERS_FILE).c_str(), &info), 0);
  // Masking with 0777 drops the file-type bits, leaving only the permission bits, which must be
  // read and write for the owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(UserStoreTest, MissingOrWeakInitialPasswordIsGeneratedAndWritten) {
  // The empty string stands for writing no initial file at all, and "short" is under eight
  // characters. Each case gets its own home, so the fixture's store is never touched.
  for (const std::string& weak : {std::string(), std::string("short")}) {
    test::TempDir other_home;
    DataDir other = create_data_dir(other_home.path());
    if (!weak.empty()) write_text_file(other.file(INITIAL_ADMIN_PASSWORD_FILE), weak);
    UserStore fresh(other, clock);
    auto users = fresh.load_users();
    const std::string generated = read_text_file(other.file(INITIAL_ADMIN_PASSWORD_FILE));
    // Only the text before the first line feed is taken as the password.
    const std::string password = generated.substr(0, generated.find('\n'));
    // check_password_strength answers with nothing when no rule is broken, so the generated
    // password must meet every rule.
    EXPECT_FALSE(check_password_strength(password)) << password;
    EXPECT_TRUE(verify_password(users["admin"]["password"], password));
    struct stat info {};
    ASSERT_EQ(::stat(other.file(INITIAL_ADMIN_PASSWORD_FILE).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }
}

TEST_F(UserStoreTest, AddUserChecksInOrder) {
  seed_admin();
  struct Case {
    std::string name, password, role, message;
  };
  // The cases run in order against one store, so earlier successes count for later ones. The first
  // case breaks the name, password and role rules at once, yet only the name message comes back,
  // so the name is checked first. "Admin" is accepted beside "admin", so names are case-sensitive.
  // The last name is four bytes but two characters, which passes the two-character minimum, so
  // length is counted in characters.
  const Case cases[] = {
      {"a", "weak", "bad", "Username must be at least 2 characters"},
      {"", "Good1234", "user", "Username must be at least 2 characters"},
      {"bob", "weak", "bad", "Password must be at least 8 characters"},
      {"bob", "Good1234", "root", "Role must be 'admin', 'user' or 'viewer'"},
      {"admin", "Good1234", "user", "User 'admin' already exists"},
      {"Admin", "Good1234", "user", ""},
      {"\xc3\xa9\xc3\xa9", "Good1234", "admin", ""},  // two characters, four bytes
  };
  for (const auto& c : cases) {
    auto result = store.add_user(c.name, c.password, c.role);
    EXPECT_EQ(result.ok, c.message.empty()) << c.name;
    EXPECT_EQ(result.message, c.message) << c.name;
  }
  // Three accounts are listed in the order they were added: admin, then Admin, then the
  // two-character name.
  auto listed = store.list_users();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[1]["username"], "Admin");
  EXPECT_EQ(listed[1]["role"], "user");
  EXPECT_EQ(listed[2]["role"], "admin");
}

TEST_F(UserStoreTest, LastAdministratorIsProtected) {
  seed_admin();
  // With a single admin, removing it is refused, and an unknown name gets its own message.
  EXPECT_EQ(store.remove_user("admin").message, "Cannot remove the last admin account");
  EXPECT_EQ(store.remove_user("nobody").message, "User not found");
  ASSERT_TRUE(store.add_user("second", "Second12", "admin").ok);
  ASSERT_TRUE(store.add_user("plain", "Plain123", "user").ok);
  EXPECT_TRUE(store.remove_user("plain").ok);
  // Once "second" is also an admin, the original can go. After that, "second" is the last admin
  // and is protected again.
  EXPECT_TRUE(store.remove_user("admin").ok);
  EXPECT_EQ(store.remove_user("second").message, "Cannot remove the last admin account");
}

TEST_F(UserStoreTest, ChangePasswordChecksRulesFirstAndRetiresTheInitialFile) {
  seed_admin();
  // "ghost" does not exist, yet the password message comes first, so the rules are checked before
  // the account is looked up.
  EXPECT_EQ(store.change_password("ghost", "weak").message,
            "Password must be at least 8 characters");
  EXPECT_EQ(store.change_password("ghost", "Strong123").message, "User not found");
  // Kept so that the created stamp can be compared after the change.
  const auto before = store.load_users()["admin"];
  ASSERT_TRUE(store.initial_password_file_present());
  // Changing the password of the account the initial file was made for also removes that file.
  ASSERT_TRUE(store.change_password("admin", "Changed123").ok);
  const auto after = store.load_users()["admin"];
  EXPECT_TRUE(verify_password(after["password"], "Changed123"));
  EXPECT_EQ(after["created"], before["created"]);
  EXPECT_EQ(after["role"], "admin");
  EXPECT_FALSE(store.initial_password_file_present());
}

TEST_F(UserStoreTest, AuthenticateStampsLastLoginOnlyOnSuccess) {
  seed_admin();
  // Snapshot of the file, used to prove that failed logins write nothing.
  const std::string untouched = users_file();
  EXPECT_FALSE(store.authenticate("admin", "wrong"));
  // The right password fails for a different-case name, so lookup is case-sensitive.
  EXPECT_FALSE(store.authenticate("ADMIN", "Admin123"));
  EXPECT_FALSE(store.authenticate("nobody", "Admin123"));
  EXPECT_EQ(users_file(), untouched);

  auto user = store.authenticate("admin", "Admin123");
  ASSERT_TRUE(user);
  EXPECT_EQ(user->username, "admin");
  EXPECT_EQ(user->role, "admin");
  auto listed = store.list_users();
  // last_login is the manual clock's time as local ISO text. The admin is the only account, so it
  // is at index 0.
  EXPECT_EQ(listed[0]["last_login"], iso_local_time_text(clock.now()));
}

TEST_F(UserStoreTest, LoginWithAnEarlierFormHashUpgradesItInPlace) {
  // python3 -c "import hashlib; print(hashlib.sha256(
  //   b'00112233445566778899aabbccddeeffLegacy123').hexdigest())"
  const std::string legacy =
      "00112233445566778899aabbccddeeff:"
      "f9afd62df0aa5a2d350d1afb7d03600620ca0ec1d2b00f72ba38a3ca7e6534b6";
  // ordered_json keeps members in insertion order, so the untouched members can be compared after
  // the rewrite.
  nlohmann::ordered_json users;
  users["admin"] = {{"password", legacy},
                    {"role", "admin"},
                    {"created", "2024-05-01T08:00:00"},
                    {"last_login", nullptr},
                    {"note", "kept"}};
  store.save_users(users);

  // A wrong password must leave the stored hash exactly as it was.
  EXPECT_FALSE(store.authenticate("admin", "Legacy124"));
  EXPECT_EQ(read_json_file(dir.file(USERS_FILE))["admin"]["password"], legacy);

  // A correct login replaces the hash with a pbkdf2 one at 600000 iterations. The account's other
  // members, including the unknown "note", stay as they were.
  ASSERT_TRUE(store.authenticate("admin", "Legacy123"));
  const auto upgraded = read_json_file(dir.file(USERS_FILE))["admin"];
  const std::string hash = upgraded["password"];
  EXPECT_EQ(hash.rfind("pbkdf2_sha256$600000$", 0), 0u) << hash;
  EXPECT_TRUE(verify_password(hash, "Legacy123"));
  EXPECT_EQ(upgraded["created"], "2024-05-01T08:00:00");
  EXPECT_EQ(upgraded["note"], "kept");
  EXPECT_EQ(upgraded["last_login"], iso_local_time_text(clock.now()));

  // The new hash takes the same password and no other, and stays as it is.
  EXPECT_FALSE(store.authenticate("admin", "Legacy124"));
  ASSERT_TRUE(store.authenticate("admin", "Legacy123"));
  // A second successful login against the new hash does not rehash it again.
  EXPECT_EQ(read_json_file(dir.file(USERS_FILE))["admin"]["password"], hash);
}

TEST_F(UserStoreTest, SessionAccountsFollowEveryChangeFromMemory) {
  nlohmann::ordered_json users;
  // "x:y" only fills the password member; these accounts are never logged into.
  users["admin"] = {{"password", "x:y"}, {"role", "admin"}, {"session_generation", 7}};
  users["odd"] = {{"password", "x:y"}, {"role", 5}, {"session_generation", "3"}};
  // An entry that is not an object yields no session account.
  users["broken"] = "not an account";
  write_json_file(dir.file(USERS_FILE), users);
  // Before the first load the in-memory copy is empty, even though the file already holds an
  // admin.
  EXPECT_FALSE(store.session_account("admin")) << "nothing is known before the first load";
  store.load_users();

  struct Expect {
    std::string name;
    std::optional<std::string> role;  // nothing: no account
    std::uint64_t generation;
  };
  // A failing ASSERT inside this void lambda returns from the lambda only, so the test body
  // continues.
  auto check = [&](const std::vector<Expect>& expected) {
    for (const auto& e : expected) {
      const auto account = store.session_account(e.name);
      ASSERT_EQ(account.has_value(), e.role.has_value()) << e.name;
      if (!account) continue;
      EXPECT_EQ(account->role, *e.role) << e.name;
      EXPECT_EQ(account->generation, e.generation) << e.name;
    }
  };
  // A role that is not text reads as "user", a generation that is not a
  // whole number as 0.
  check({{"admin", "admin", 7}, {"odd", "viewer", 0}, {"broken", std::nullopt, 0}});

  // Each password change adds one to the generation: admin goes from 7 to 8, and bob goes from 0
  // to 1 to 2, so a new account starts at 0. The values land in the file as well as in memory.
  ASSERT_TRUE(store.add_user("bob", "Bobby123", "user").ok);
  ASSERT_TRUE(store.change_password("admin", "Changed123").ok);
  ASSERT_TRUE(store.change_password("bob", "Changed123").ok);
  ASSERT_TRUE(store.change_password("bob", "Changed456").ok);
  EXPECT_EQ(read_json_file(dir.file(USERS_FILE))["admin"]["session_generation"], 8);
  EXPECT_EQ(read_json_file(dir.file(USERS_FILE))["bob"]["session_generation"], 2);
  ASSERT_TRUE(store.remove_user("odd").ok);
  // add_user, change_password and remove_user update the in-memory copy themselves, with no reload
  // in between.
  check({{"admin", "admin", 8}, {"bob", "user", 2}, {"odd", std::nullopt, 0}});
  const auto login = store.authenticate("admin", "Changed123");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->generation, 8u);

  // Answered from the copy: a change made behind the store's back shows
  // only after its next load.
  auto edited = read_json_file(dir.file(USERS_FILE));
  // This edit to the file happens without the store knowing.
  edited["bob"]["role"] = "admin";
  write_json_file(dir.file(USERS_FILE), edited);
  check({{"bob", "user", 2}});
  // list_users reads the file again and refreshes the copy, so the edited role shows only after
  // this call.
  store.list_users();
  check({{"bob", "admin", 2}});
}

TEST_F(UserStoreTest, ListUsersFillsMissingMembers) {
  nlohmann::ordered_json users;
  // "old" has neither created nor last_login. list_users fills both with empty text, while the
  // null last_login stored for admin stays null. The password member is never listed.
  users["old"] = {{"password", "x:y"}, {"role", "user"}};
  users["admin"] = {{"password", "x:y"},
                    {"role", "admin"},
                    {"created", "2024-05-01T08:00:00"},
                    {"last_login", nullptr}};
  store.save_users(users);
  const nlohmann::json expected = nlohmann::json::parse(R"([
    {"username": "old", "role": "user", "created": "", "last_login": ""},
    {"username": "admin", "role": "admin", "created": "2024-05-01T08:00:00", "last_login": null}
  ])");
  EXPECT_EQ(store.list_users(), expected);
}

TEST_F(UserStoreTest, UnreadableFileFailsInsteadOfBeingRecreated) {
  // A users file that does not parse makes both load and authenticate throw. The file stays
  // unchanged instead of being replaced by a fresh admin.
  write_text_file(dir.file(USERS_FILE), "{not json");
  EXPECT_ANY_THROW(store.load_users());
  EXPECT_ANY_THROW(store.authenticate("admin", "x"));
  EXPECT_EQ(users_file(), "{not json");
}

// Four threads each add ten users while logging in between adds, and each login writes last_login.
// Every add must survive, giving 4 × 10 = 40 users plus the admin, 41 in all.
TEST_F(UserStoreTest, ConcurrentChangesAreNotLost) {
  seed_admin();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        store.add_user("user" + std::to_string(t) + "_" + std::to_string(i), "Passw0rdA");
        store.authenticate("admin", "Admin123");
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(store.list_users().size(), 41u);
}

}  // namespace
}  // namespace quelmo
