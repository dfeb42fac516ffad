/*
 * Creates and checks password hashes with OpenSSL, and enforces the password rules. hash_password
 * salts with RAND_bytes and runs PBKDF2. verify_password dispatches on the prefix, either to
 * parse_pbkdf2 and pbkdf2_sha256 or to the older salted SHA-256 form, and needs_rehash reuses the
 * same parser. generate_password draws from a fixed alphabet and retries until
 * check_password_strength passes.
 */
#include "core/password.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <charconv>
#include <stdexcept>
#include <vector>

#include "common/random.h"
#include "common/utf8_text.h"

namespace quelmo {
namespace {

constexpr const char* PBKDF2_PREFIX = "pbkdf2_sha256$";
constexpr std::size_t SALT_BYTES = 16;
constexpr std::size_t KEY_BYTES = 32;
// Bounds for stored texts: a count above the limit would let a damaged or
// planted hash stall every login of its account.
constexpr long MAX_ITERATIONS = 10'000'000;
// Salts longer than this are refused while parsing, as are salts shorter than SALT_BYTES.
constexpr std::size_t MAX_SALT_BYTES = 64;

// The decoded fields of a stored PBKDF2 text; parse_pbkdf2 builds one only after every field has
// passed its bounds.
struct Pbkdf2Hash {
  int iterations = 0;
  std::vector<unsigned char> salt;
  std::vector<unsigned char> key;
};

std::string sha256_hex(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return to_hex(digest, sizeof digest);
}

// Only lower-case hex is accepted, matching the stored form; an upper-case digit gives -1 and
// fails the whole decode.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Lower-case hex to bytes; nothing for an odd length or another character.
std::optional<std::vector<unsigned char>> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<unsigned char> bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = hex_value(text[i]);
    const int low = hex_value(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // Example: "3f" gives 3 * 16 + 15 = 63.
    bytes.push_back(static_cast<unsigned char>(high * 16 + low));
  }
  return bytes;
}

// The fields of a PBKDF2 hash text, or nothing when it is not one or any
// field is malformed.
std::optional<Pbkdf2Hash> parse_pbkdf2(const std::string& stored) {
  const std::string_view prefix = PBKDF2_PREFIX;
  // Comparing from position 0 checks the prefix; a text shorter than the prefix compares unequal.
  if (stored.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  const std::string_view rest = std::string_view(stored).substr(prefix.size());
  const auto first = rest.find('$');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = rest.find('$', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  // For "600000$<salt>$<key>", the count is the text before the first $, the salt lies between the
  // two, and the key is everything after the second $. Any further $ stays in the key and then
  // fails hex decoding.
  const std::string_view count = rest.substr(0, first);
  const std::string_view salt = rest.substr(first + 1, second - first - 1);
  const std::string_view key = rest.substr(second + 1);

  // Digits only: from_chars alone would accept a leading "-".
  if (count.empty() || count.size() > 8 || count.find_first_not_of("0123456789") != count.npos)
    return std::nullopt;
  long iterations = 0;
  // Eight digits at most, all decimal, so the conversion cannot fail or overflow a long;
  // 99,999,999 still exceeds the limit and is refused below.
  std::from_chars(count.data(), count.data() + count.size(), iterations);
  if (iterations < 1 || iterations > MAX_ITERATIONS) return std::nullopt;

  auto salt_bytes = from_hex(salt);
  auto key_bytes = from_hex(key);
  if (!salt_bytes || salt_bytes->size() < SALT_BYTES || salt_bytes->size() > MAX_SALT_BYTES)
    return std::nullopt;
  if (!key_bytes || key_bytes->size() != KEY_BYTES) return std::nullopt;
  // The range check above keeps the count within int.
  return Pbkdf2Hash{static_cast<int>(iterations), std::move(*salt_bytes), std::move(*key_bytes)};
}

std::vector<unsigned char> pbkdf2_sha256(const std::string& password,
                                         const std::vector<unsigned char>& salt, int iterations) {
  std::vector<unsigned char> key(KEY_BYTES);
  // OpenSSL takes lengths as int and returns 1 on success; any other value becomes an exception,
  // never an unfilled key.
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                        static_cast<int>(salt.size()), iterations, EVP_sha256(),
                        static_cast<int>(key.size()), key.data()) != 1) {
    throw std::runtime_error("PBKDF2 failed");
  }
  return key;
}

// The older form is the salt text, a colon, then the hex SHA-256 of the salt followed by the
// password. A text without a colon never matches.
bool verify_sha256_form(const std::string& stored, const std::string& password) {
  const auto colon = stored.find(':');
  if (colon == std::string::npos) return false;
  const std::string salt = stored.substr(0, colon);
  const std::string digest = stored.substr(colon + 1);
  const std::string offered = sha256_hex(salt + password);
  // The size check must come first, since CRYPTO_memcmp reads offered.size() bytes from both
  // strings.
  return digest.size() == offered.size() &&
         CRYPTO_memcmp(digest.data(), offered.data(), offered.size()) == 0;
}

}  // namespace

std::string hash_password(const std::string& password) {
  std::vector<unsigned char> salt(SALT_BYTES);
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1)
    throw std::runtime_error("secure random source failed");
  // Always uses the current PBKDF2_ITERATIONS, so a fresh hash never needs rehashing.
  const auto key = pbkdf2_sha256(password, salt, PBKDF2_ITERATIONS);
  return PBKDF2_PREFIX + std::to_string(PBKDF2_ITERATIONS) + "$" +
         to_hex(salt.data(), salt.size()) + "$" + to_hex(key.data(), key.size());
}

bool verify_password(const std::string& stored, const std::string& password) {
  // Any text without the PBKDF2 prefix is tried as the older form.
  if (stored.rfind(PBKDF2_PREFIX, 0) != 0) return verify_sha256_form(stored, password);
  const auto hash = parse_pbkdf2(stored);
  if (!hash) return false;
  const auto offered = pbkdf2_sha256(password, hash->salt, hash->iterations);
  // Reading KEY_BYTES from both buffers stays in bounds, because parse_pbkdf2 accepts only 32-byte
  // keys and pbkdf2_sha256 always produces that many.
  return CRYPTO_memcmp(offered.data(), hash->key.data(), KEY_BYTES) == 0;
}

bool needs_rehash(const std::string& stored) {
  const auto hash = parse_pbkdf2(stored);
  // A text that fails to parse, including every older-form hash, counts as needing a rehash.
  return !hash || hash->iterations < PBKDF2_ITERATIONS;
}

std::optional<std::string> check_password_strength(const std::string& password) {
  if (utf8::length(password) < 8) return "Password must be at least 8 characters";
  if (!utf8::has_upper(password)) return "Password must contain at least one uppercase letter";
  if (!utf8::has_lower(password)) return "Password must contain at least one lowercase letter";
  if (!utf8::has_digit(password)) return "Password must contain at least one number";
  return std::nullopt;
}

std::string generate_password() {
  // Letters and digits without look-alikes (0/O, 1/l/I), 20 characters;
  // redrawn until all four rules hold.
  static constexpr char alphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
  constexpr std::size_t size = sizeof alphabet - 1;
  // Bytes at or above the largest multiple of the alphabet's size are
  // dropped so that every character is equally likely.
  constexpr unsigned limit = 256 - 256 % size;
  // Example: the alphabet holds 57 characters, so limit is 256 - 28 = 228. Each character then
  // comes from exactly four byte values, and bytes 228 to 255 are drawn again.
  for (;;) {
    std::string password;
    while (password.size() < 20) {
      unsigned char byte = 0;
      if (RAND_bytes(&byte, 1) != 1) throw std::runtime_error("secure random source failed");
      if (byte < limit) password.push_back(alphabet[byte % size]);
    }
    // check_password_strength returns nothing when all rules hold; otherwise all 20 characters are
    // drawn again.
    if (!check_password_strength(password)) return password;
  }
}

}  // namespace quelmo
