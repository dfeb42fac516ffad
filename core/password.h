// Password hashes and the password rules.
//
// New hashes are PBKDF2-HMAC-SHA256 with PBKDF2_ITERATIONS rounds and a
// 16-byte random salt, stored as
//   "pbkdf2_sha256$<iterations>$<32 hex salt>$<64 hex key>"
// (lower-case hex). Hashes of the earlier form, 32 hex characters of salt,
// ":" and the SHA-256 of the salt text followed by the password as 64 hex
// characters, still verify; `needs_rehash` tells the caller to replace them.
// Hashing and verifying take a few hundred milliseconds on purpose: call
// them without holding a lock that other requests wait on. Safe from any
// thread.
#pragma once

#include <optional>
#include <string>

namespace quelmo {

inline constexpr int PBKDF2_ITERATIONS = 600'000;

// A new hash of `password` with a fresh random salt, in the PBKDF2 form.
std::string hash_password(const std::string& password);

// True when `password` matches `stored`, compared in constant time. A text
// in neither form, or a PBKDF2 text whose fields are malformed (iterations
// not a decimal number from 1 to 10,000,000, salt or key not lower-case
// hex: a salt of 16 to 64 bytes, a key of 32 bytes), never matches.
bool verify_password(const std::string& stored, const std::string& password);

// True when `stored` is not a PBKDF2 hash with at least PBKDF2_ITERATIONS
// rounds: once such a hash has verified, a new one should be stored.
bool needs_rehash(const std::string& stored);

// The message of the first password rule `password` breaks (length of 8
// code points, an upper-case letter, a lower-case letter, a digit, by
// Unicode class), or nothing when it meets them all.
std::optional<std::string> check_password_strength(const std::string& password);

// A random password that meets the rules, for the first administrator.
std::string generate_password();

}  // namespace quelmo
