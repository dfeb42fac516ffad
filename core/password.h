// Salted password hashes and the password rules.
// Hash text: 32 hex characters of salt, ":", and the SHA-256 of the salt
// text followed by the password (UTF-8), as 64 hex characters.
#pragma once

#include <optional>
#include <string>

namespace quelmo {

// A new hash of `password` with a fresh random salt.
std::string hash_password(const std::string& password);

// True when `password` matches `stored`; a text without ":" never matches.
bool verify_password(const std::string& stored, const std::string& password);

// The message of the first password rule `password` breaks (length of 8
// code points, an upper-case letter, a lower-case letter, a digit, by
// Unicode class), or nothing when it meets them all.
std::optional<std::string> check_password_strength(const std::string& password);

// A random password that meets the rules, for the first administrator.
std::string generate_password();

}  // namespace quelmo
