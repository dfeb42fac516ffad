/*
 * Draws random bytes from OpenSSL and writes bytes as lower-case hex, two digits per byte, high
 * nibble first.
 */
#include "common/random.h"

#include <openssl/rand.h>

#include <stdexcept>
#include <vector>

namespace quelmo {

std::string to_hex(const unsigned char* data, std::size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    // For the byte 0xa5, the high nibble gives 'a' and the low nibble gives '5'.
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 0x0f]);
  }
  return out;
}

std::string random_hex(std::size_t byte_count) {
  std::vector<unsigned char> bytes(byte_count);
  // RAND_bytes reports success only by returning 1.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
    throw std::runtime_error("secure random source failed");
  return to_hex(bytes.data(), bytes.size());
}

}  // namespace quelmo
