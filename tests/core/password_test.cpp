#include "core/password.h"

#include <gtest/gtest.h>

namespace quelmo {
namespace {

TEST(PasswordHash, IsSaltColonSha256AndVerifies) {
  const std::string hash = hash_password("Secret123");
  ASSERT_EQ(hash.size(), 97u);
  EXPECT_EQ(hash[32], ':');
  EXPECT_EQ(hash.find_first_not_of("0123456789abcdef:"), std::string::npos);
  EXPECT_TRUE(verify_password(hash, "Secret123"));
  EXPECT_FALSE(verify_password(hash, "Secret124"));
  EXPECT_FALSE(verify_password(hash, ""));
}

TEST(PasswordHash, KnownDigestOfSaltFollowedByPassword) {
  // printf 'abcpw' | sha256sum
  const std::string digest = "16d622e6a54bb26e91d76ad1650baeb539a05b111faf71fecc1cd276799af638";
  EXPECT_TRUE(verify_password("abc:" + digest, "pw"));
  EXPECT_FALSE(verify_password("abd:" + digest, "pw"));
  // Split at the first colon only: the salt "a" and the digest "bc:..." never match.
  EXPECT_FALSE(verify_password("a:bc:" + digest, "pw"));
}

TEST(PasswordHash, SamePasswordHashesDifferently) {
  const std::string first = hash_password("Secret123");
  const std::string second = hash_password("Secret123");
  EXPECT_NE(first, second);
  EXPECT_TRUE(verify_password(first, "Secret123"));
  EXPECT_TRUE(verify_password(second, "Secret123"));
}

TEST(PasswordHash, StoredTextWithoutColonNeverVerifies) {
  EXPECT_FALSE(verify_password("nocolonhere", "nocolonhere"));
  EXPECT_FALSE(verify_password("", ""));
}

TEST(PasswordRules, FirstBrokenRuleGivesTheMessage) {
  struct Case {
    std::string password;
    std::string message;  // empty: accepted
  };
  const Case cases[] = {
      {"Abcdefg1", ""},
      {"abcdefg1", "Password must contain at least one uppercase letter"},
      {"ABCDEFGH", "Password must contain at least one lowercase letter"},
      {"Abcdefgh", "Password must contain at least one number"},
      {"Ab1", "Password must be at least 8 characters"},
      {"", "Password must be at least 8 characters"},
      // Counted in code points, not bytes: seven characters, eleven bytes.
      {"\xc3\x89\xc3\xa9\xc3\xa9\xc3\xa9" "ab1", "Password must be at least 8 characters"},
      // "É" is an upper-case letter, "é" a lower-case one, "٣" a digit.
      {"\xc3\x89" "abcdef1", ""},
      {"Abcdefg\xd9\xa3", ""},
      {"\xc3\x89\xc3\x89\xc3\x89\xc3\x89" "1234", "Password must contain at least one lowercase letter"},
  };
  for (const auto& c : cases) {
    auto result = check_password_strength(c.password);
    EXPECT_EQ(result.value_or(""), c.message) << c.password;
  }
}

TEST(PasswordRules, GeneratedPasswordsMeetThem) {
  for (int i = 0; i < 50; ++i) {
    const std::string password = generate_password();
    EXPECT_FALSE(check_password_strength(password).has_value()) << password;
  }
  EXPECT_NE(generate_password(), generate_password());
}

}  // namespace
}  // namespace quelmo
