#include "core/password.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <stdexcept>

#include "common/random.h"
#include "common/utf8_text.h"

namespace quelmo {
namespace {

std::string sha256_hex(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return to_hex(digest, sizeof digest);
}

}  // namespace

std::string hash_password(const std::string& password) {
  const std::string salt = random_hex(16);
  return salt + ":" + sha256_hex(salt + password);
}

bool verify_password(const std::string& stored, const std::string& password) {
  const auto colon = stored.find(':');
  if (colon == std::string::npos) return false;
  const std::string salt = stored.substr(0, colon);
  const std::string digest = stored.substr(colon + 1);
  const std::string offered = sha256_hex(salt + password);
  return digest.size() == offered.size() &&
         CRYPTO_memcmp(digest.data(), offered.data(), offered.size()) == 0;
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
  for (;;) {
    std::string password;
    while (password.size() < 20) {
      unsigned char byte = 0;
      if (RAND_bytes(&byte, 1) != 1) throw std::runtime_error("secure random source failed");
      if (byte < limit) password.push_back(alphabet[byte % size]);
    }
    if (!check_password_strength(password)) return password;
  }
}

}  // namespace quelmo
