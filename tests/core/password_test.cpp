/*
 * Checks the password module. hash_password produces a PBKDF2-SHA256 text made of a name, a round
 * count, a 32-hex-digit salt and a 64-hex-digit key, separated by $. verify_password accepts that
 * form and an older salt:digest form, and must reject any malformed text. needs_rehash asks to
 * replace anything that is not a full-strength PBKDF2 text. check_password_strength reports the
 * first broken rule, and generate_password must satisfy all of them.
 */
#include "core/password.h"

#include <gtest/gtest.h>

namespace quelmo {
namespace {

// A PBKDF2-HMAC-SHA256 hash of "Secret123" with 1,000 rounds:
// python3 -c "import hashlib; print(hashlib.pbkdf2_hmac('sha256', b'Secret123',
//   bytes.fromhex('00112233445566778899aabbccddeeff'), 1000).hex())"
const std::string KNOWN_SALT = "00112233445566778899aabbccddeeff";
// The derived key is 32 bytes written as lowercase hex, so it is 64 characters long.
const std::string KNOWN_KEY = "e886285ec7981c5145dfe13bd5542af1e119d60ec78062ee0c3f25435efbbce4";
const std::string KNOWN_HASH = "pbkdf2_sha256$1000$" + KNOWN_SALT + "$" + KNOWN_KEY;

TEST(PasswordHash, NewHashIsPbkdf2WithTheFullRoundCountAndVerifies) {
  const std::string hash = hash_password("Secret123");
  const std::string prefix = "pbkdf2_sha256$600000$";
  // New hashes use 600000 rounds; rfind at position 0 tests for the prefix.
  ASSERT_EQ(hash.rfind(prefix, 0), 0u) << hash;
  const std::string salt_and_key = hash.substr(prefix.size());
  // A 16-byte salt and a 32-byte key in hex give 32 and 64 characters, with one $ between them.
  ASSERT_EQ(salt_and_key.size(), 32u + 1 + 64) << hash;
  EXPECT_EQ(salt_and_key[32], '$');
  EXPECT_EQ(salt_and_key.find_first_not_of("0123456789abcdef$"), std::string::npos);
  EXPECT_TRUE(verify_password(hash, "Secret123"));
  EXPECT_FALSE(verify_password(hash, "Secret124"));
  EXPECT_FALSE(verify_password(hash, ""));
  // A freshly made hash is at full strength, so it needs no rehash.
  EXPECT_FALSE(needs_rehash(hash));
}

TEST(PasswordHash, KnownPbkdf2VectorVerifiesAndAsksForMoreRounds) {
  EXPECT_TRUE(verify_password(KNOWN_HASH, "Secret123"));
  EXPECT_FALSE(verify_password(KNOWN_HASH, "secret123"));
  // Fewer rounds than new hashes get: verifies, but should be replaced.
  EXPECT_TRUE(needs_rehash(KNOWN_HASH));
}

TEST(PasswordHash, EarlierSha256FormStillVerifiesAndAsksForReplacement) {
  // printf 'abcpw' | sha256sum
  const std::string digest = "16d622e6a54bb26e91d76ad1650baeb539a05b111faf71fecc1cd276799af638";
  // The older form is salt, a colon, then the hex SHA-256 of salt followed by password; salt abc
  // with password pw hashes the text abcpw.
  EXPECT_TRUE(verify_password("abc:" + digest, "pw"));
  EXPECT_FALSE(verify_password("abd:" + digest, "pw"));
  // Split at the first colon only: the salt "a" and the digest "bc:..." never match.
  EXPECT_FALSE(verify_password("a:bc:" + digest, "pw"));
  // The older form asks for replacement even when it verifies.
  EXPECT_TRUE(needs_rehash("abc:" + digest));
}

TEST(PasswordHash, SamePasswordHashesDifferently) {
  const std::string first = hash_password("Secret123");
  const std::string second = hash_password("Secret123");
  // Each call takes a fresh random salt, so two hashes of one password differ, yet both verify.
  EXPECT_NE(first, second);
  EXPECT_TRUE(verify_password(first, "Secret123"));
  EXPECT_TRUE(verify_password(second, "Secret123"));
}

TEST(PasswordHash, MalformedTextsNeverVerify) {
  // Each is the known vector with one field broken, offered with the right
  // password: a lax reader that skipped the fault would let it through.
  const std::string upper_key = "E886285EC7981C5145DFE13BD5542AF1E119D60EC78062EE0C3F25435EFBBCE4";
  // The rounds field must be plain decimal digits and nonzero: 600000 is accepted, 10000001 is
  // not. 18446744073709552616 exceeds the largest 64-bit unsigned value, 18446744073709551615, and
  // must still be refused. The key must be lowercase and exactly 64 digits and the salt exactly
  // 32, with no field missing or extra.
  const std::string texts[] = {
      "pbkdf2_sha256$0$" + KNOWN_SALT + "$" + KNOWN_KEY,
      "pbkdf2_sha256$-1000$" + KNOWN_SALT + "$" + KNOWN_KEY,
      "pbkdf2_sha256$+1000$" + KNOWN_SALT + "$" + KNOWN_KEY,
      "pbkdf2_sha256$ 1000$" + KNOWN_SALT + "$" + KNOWN_KEY,
      "pbkdf2_sha256$1000x$" + KNOWN_SALT + "$" + KNOWN_KEY,
      "pbkdf2_sha256$10000001$" + KNOWN_SALT + "$" + KNOWN_KEY,
      "pbkdf2_sha256$18446744073709552616$" + KNOWN_SALT + "$" + KNOWN_KEY,
      "pbkdf2_sha256$$" + KNOWN_SALT + "$" + KNOWN_KEY,
      "pbkdf2_sha256$1000$" + KNOWN_SALT + "$" + upper_key,
      "pbkdf2_sha256$1000$" + KNOWN_SALT + "$" + KNOWN_KEY.substr(0, 62),
      "pbkdf2_sha256$1000$" + KNOWN_SALT + "$" + KNOWN_KEY + "00",
      "pbkdf2_sha256$1000$" + KNOWN_SALT + "$" + KNOWN_KEY.substr(1),
      "pbkdf2_sha256$1000$" + KNOWN_SALT + "$" + KNOWN_KEY + "$",
      "pbkdf2_sha256$1000$" + KNOWN_SALT.substr(1) + "$" + KNOWN_KEY,
      "pbkdf2_sha256$1000$" + KNOWN_SALT.substr(0, 16) + "$" + KNOWN_KEY,
      "pbkdf2_sha256$1000$" + KNOWN_SALT + std::string(130, '0') + "$" + KNOWN_KEY,
      "pbkdf2_sha256$1000$" + KNOWN_SALT + "$",
      "pbkdf2_sha256$1000$" + KNOWN_SALT,
      "pbkdf2_sha256$1000",
      "pbkdf2_sha256$",
      "pbkdf2_sha256",
      "pbkdf2_sha512$1000$" + KNOWN_SALT + "$" + KNOWN_KEY,
      "nocolonhere",
      "",
  };
  for (const auto& text : texts) {
    EXPECT_FALSE(verify_password(text, "Secret123")) << text;
    // needs_rehash is true for every malformed text, never false for something that cannot be
    // read.
    EXPECT_TRUE(needs_rehash(text)) << text;
  }
  // Texts with neither a PBKDF2 prefix nor a colon fail even when offered as their own password,
  // and an empty hash never matches an empty password.
  EXPECT_FALSE(verify_password("nocolonhere", "nocolonhere"));
  EXPECT_FALSE(verify_password("", ""));
}

TEST(PasswordRules, FirstBrokenRuleGivesTheMessage) {
  struct Case {
    std::string password;
    std::string message;  // empty: accepted
  };
  // Length is checked before the character rules, since the empty password reports only length.
  // Lowercase is checked before digits, since ABCDEFGH lacks both but reports lowercase.
  const Case cases[] = {
      {"Abcdefg1", ""},
      {"abcdefg1", "Password must contain at least one uppercase letter"},
      {"ABCDEFGH", "Password must contain at least one lowercase letter"},
      {"Abcdefgh", "Password must contain at least one number"},
      {"Ab1", "Password must be at least 8 characters"},
      {"", "Password must be at least 8 characters"},
      // Counted in code points, not bytes: seven characters, eleven bytes.
      {"\xc3\x89\xc3\xa9\xc3\xa9\xc3\xa9"
       "ab1",
       "Password must be at least 8 characters"},
      // "É" is an upper-case letter, "é" a lower-case one, "٣" a digit.
      {"\xc3\x89"
       "abcdef1",
       ""},
      {"Abcdefg\xd9\xa3", ""},
      {"\xc3\x89\xc3\x89\xc3\x89\xc3\x89"
       "1234",
       "Password must contain at least one lowercase letter"},
  };
  for (const auto& c : cases) {
    auto result = check_password_strength(c.password);
    // No message means accepted, which is compared as the empty string.
    EXPECT_EQ(result.value_or(""), c.message) << c.password;
  }
}

TEST(PasswordRules, GeneratedPasswordsMeetThem) {
  for (int i = 0; i < 50; ++i) {
    const std::string password = generate_password();
    // has_value false means no rule was broken; 50 rounds exercise the random generation.
    EXPECT_FALSE(check_password_strength(password).has_value()) << password;
  }
  // Two consecutive generated passwords differ.
  EXPECT_NE(generate_password(), generate_password());
}

}  // namespace
}  // namespace quelmo
