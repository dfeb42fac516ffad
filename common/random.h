// Cryptographically secure random bytes (OpenSSL), as lower-case hex.
#pragma once

#include <cstddef>
#include <string>

namespace quelmo {

// `byte_count` random bytes written as 2 * byte_count hex characters.
// Throws std::runtime_error when the system has no entropy to give.
std::string random_hex(std::size_t byte_count);

// Lower-case hex of arbitrary bytes.
std::string to_hex(const unsigned char* data, std::size_t size);

}  // namespace quelmo
