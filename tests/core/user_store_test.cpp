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
  UserStoreTest() : dir(create_data_dir(home.path())), store(dir, clock) {}

  // The store with the first administrator "admin" whose password is `password`.
  void seed_admin(const std::string& password = "Admin123") {
    write_text_file(dir.file(INITIAL_ADMIN_PASSWORD_FILE), "  " + password + "\n");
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
  auto users = store.load_users();
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users["admin"]["role"], "admin");
  EXPECT_TRUE(users["admin"]["last_login"].is_null());
  EXPECT_TRUE(verify_password(users["admin"]["password"], "Given123"));
  EXPECT_TRUE(log.contains("first administrator"));
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("Given123"), std::string::npos);
  // Two-space indentation, no final line feed, owner-only.
  const std::string text = users_file();
  EXPECT_EQ(text.rfind("{\n  \"admin\": {\n    \"password\": ", 0), 0u) << text;
  EXPECT_NE(text.back(), '\n');
  struct stat info {};
  ASSERT_EQ(::stat(dir.file(USERS_FILE).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(UserStoreTest, MissingOrWeakInitialPasswordIsGeneratedAndWritten) {
  for (const std::string& weak : {std::string(), std::string("short")}) {
    test::TempDir other_home;
    DataDir other = create_data_dir(other_home.path());
    if (!weak.empty()) write_text_file(other.file(INITIAL_ADMIN_PASSWORD_FILE), weak);
    UserStore fresh(other, clock);
    auto users = fresh.load_users();
    const std::string generated = read_text_file(other.file(INITIAL_ADMIN_PASSWORD_FILE));
    const std::string password = generated.substr(0, generated.find('\n'));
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
  const Case cases[] = {
      {"a", "weak", "bad", "Username must be at least 2 characters"},
      {"", "Good1234", "user", "Username must be at least 2 characters"},
      {"bob", "weak", "bad", "Password must be at least 8 characters"},
      {"bob", "Good1234", "root", "Role must be 'admin' or 'user'"},
      {"admin", "Good1234", "user", "User 'admin' already exists"},
      {"Admin", "Good1234", "user", ""},
      {"\xc3\xa9\xc3\xa9", "Good1234", "admin", ""},  // two characters, four bytes
  };
  for (const auto& c : cases) {
    auto result = store.add_user(c.name, c.password, c.role);
    EXPECT_EQ(result.ok, c.message.empty()) << c.name;
    EXPECT_EQ(result.message, c.message) << c.name;
  }
  auto listed = store.list_users();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[1]["username"], "Admin");
  EXPECT_EQ(listed[1]["role"], "user");
  EXPECT_EQ(listed[2]["role"], "admin");
}

TEST_F(UserStoreTest, LastAdministratorIsProtected) {
  seed_admin();
  EXPECT_EQ(store.remove_user("admin").message, "Cannot remove the last admin account");
  EXPECT_EQ(store.remove_user("nobody").message, "User not found");
  ASSERT_TRUE(store.add_user("second", "Second12", "admin").ok);
  ASSERT_TRUE(store.add_user("plain", "Plain123", "user").ok);
  EXPECT_TRUE(store.remove_user("plain").ok);
  EXPECT_TRUE(store.remove_user("admin").ok);
  EXPECT_EQ(store.remove_user("second").message, "Cannot remove the last admin account");
}

TEST_F(UserStoreTest, ChangePasswordChecksRulesFirstAndRetiresTheInitialFile) {
  seed_admin();
  EXPECT_EQ(store.change_password("ghost", "weak").message, "Password must be at least 8 characters");
  EXPECT_EQ(store.change_password("ghost", "Strong123").message, "User not found");
  const auto before = store.load_users()["admin"];
  ASSERT_TRUE(store.initial_password_file_present());
  ASSERT_TRUE(store.change_password("admin", "Changed123").ok);
  const auto after = store.load_users()["admin"];
  EXPECT_TRUE(verify_password(after["password"], "Changed123"));
  EXPECT_EQ(after["created"], before["created"]);
  EXPECT_EQ(after["role"], "admin");
  EXPECT_FALSE(store.initial_password_file_present());
}

TEST_F(UserStoreTest, AuthenticateStampsLastLoginOnlyOnSuccess) {
  seed_admin();
  const std::string untouched = users_file();
  EXPECT_FALSE(store.authenticate("admin", "wrong"));
  EXPECT_FALSE(store.authenticate("ADMIN", "Admin123"));
  EXPECT_FALSE(store.authenticate("nobody", "Admin123"));
  EXPECT_EQ(users_file(), untouched);

  auto user = store.authenticate("admin", "Admin123");
  ASSERT_TRUE(user);
  EXPECT_EQ(user->username, "admin");
  EXPECT_EQ(user->role, "admin");
  auto listed = store.list_users();
  EXPECT_EQ(listed[0]["last_login"], iso_local_time_text(clock.now()));
}

TEST_F(UserStoreTest, ListUsersFillsMissingMembers) {
  nlohmann::ordered_json users;
  users["old"] = {{"password", "x:y"}, {"role", "user"}};
  users["admin"] = {{"password", "x:y"}, {"role", "admin"}, {"created", "2024-05-01T08:00:00"},
                    {"last_login", nullptr}};
  store.save_users(users);
  const nlohmann::json expected = nlohmann::json::parse(R"([
    {"username": "old", "role": "user", "created": "", "last_login": ""},
    {"username": "admin", "role": "admin", "created": "2024-05-01T08:00:00", "last_login": null}
  ])");
  EXPECT_EQ(store.list_users(), expected);
}

TEST_F(UserStoreTest, UnreadableFileFailsInsteadOfBeingRecreated) {
  write_text_file(dir.file(USERS_FILE), "{not json");
  EXPECT_ANY_THROW(store.load_users());
  EXPECT_ANY_THROW(store.authenticate("admin", "x"));
  EXPECT_EQ(users_file(), "{not json");
}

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
