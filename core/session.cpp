/*
 * Signs and checks session cookies of the form base64url(JSON), a dot, the signing time in epoch
 * seconds, a dot, and a hex HMAC-SHA256 of everything before that last dot under key_. decode
 * checks the signature before reading anything else, then the time window, and only then decodes
 * and parses the payload.
 */
#include "core/session.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <charconv>

#include "common/random.h"

namespace quelmo {
namespace {

constexpr char BASE64URL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Unpadded base64url: each three bytes become four characters, and a leftover one or two bytes
// become two or three; a 5-byte input gives 4 + 3 = 7 characters.
std::string base64url_encode(const std::string& in) {
  std::string out;
  std::size_t i = 0;
  while (i + 2 < in.size()) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                 (static_cast<unsigned char>(in[i + 1]) << 8) | static_cast<unsigned char>(in[i + 2]);
    out += {BASE64URL[(v >> 18) & 63], BASE64URL[(v >> 12) & 63], BASE64URL[(v >> 6) & 63],
            BASE64URL[v & 63]};
    i += 3;
  }
  if (i + 1 == in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += {BASE64URL[(v >> 18) & 63], BASE64URL[(v >> 12) & 63]};
  } else if (i + 2 == in.size()) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += {BASE64URL[(v >> 18) & 63], BASE64URL[(v >> 12) & 63], BASE64URL[(v >> 6) & 63]};
  }
  return out;
}

// Accepts only the 64 alphabet characters and no padding. Each character adds 6 bits, and a byte
// is emitted once 8 are held; fewer than 8 leftover bits at the end are dropped, which reverses
// the unpadded encoder.
std::optional<std::string> base64url_decode(const std::string& in) {
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : in) {
    const char* at = std::char_traits<char>::find(BASE64URL, 64, c);
    if (!at) return std::nullopt;
    buffer = (buffer << 6) | static_cast<unsigned>(at - BASE64URL);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xff));
    }
  }
  return out;
}

}  // namespace

std::string SessionCodec::signature(const std::string& signed_part) const {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
       reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(), digest,
       &length);
  return to_hex(digest, length);
}

std::string SessionCodec::encode(const nlohmann::json& data, TimePoint signed_at) const {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(signed_at.time_since_epoch()).count();
  std::string signed_part = base64url_encode(data.dump()) + "." + std::to_string(seconds);
  return signed_part + "." + signature(signed_part);
}

std::optional<nlohmann::json> SessionCodec::decode(const std::string& value, TimePoint now) const {
  // Neither the hex signature nor base64url contains a dot, so the last dot splits off the
  // signature and the dot before it separates the time from the payload.
  const auto last_dot = value.rfind('.');
  if (last_dot == std::string::npos) return std::nullopt;
  const std::string signed_part = value.substr(0, last_dot);
  const std::string given = value.substr(last_dot + 1);
  const std::string expected = signature(signed_part);
  // The lengths are checked first, then the texts are compared in a time that does not depend on
  // where they differ.
  if (given.size() != expected.size() ||
      CRYPTO_memcmp(given.data(), expected.data(), expected.size()) != 0) {
    return std::nullopt;
  }
  const auto time_dot = signed_part.rfind('.');
  if (time_dot == std::string::npos) return std::nullopt;
  long long seconds = 0;
  const char* first = signed_part.data() + time_dot + 1;
  const char* last = signed_part.data() + signed_part.size();
  if (auto [ptr, ec] = std::from_chars(first, last, seconds); ec != std::errc() || ptr != last) {
    return std::nullopt;
  }
  // Compared in whole seconds first: a time far from now would overflow
  // the clock's finer units.
  const long long now_seconds =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // A coarse window in seconds (lifetime plus one second back, 301 seconds ahead) keeps the
  // conversion to TimePoint below in range; the exact limits follow.
  if (seconds < now_seconds - SESSION_LIFETIME.count() - 1 || seconds > now_seconds + 301) {
    return std::nullopt;
  }
  const TimePoint signed_at{std::chrono::seconds(seconds)};
  if (now - signed_at > SESSION_LIFETIME || signed_at - now > std::chrono::minutes(5)) {
    return std::nullopt;
  }
  auto payload = base64url_decode(signed_part.substr(0, time_dot));
  if (!payload) return std::nullopt;
  auto data = nlohmann::json::parse(*payload, nullptr, /*allow_exceptions=*/false);
  // Only a JSON object counts as session data; arrays, scalars and unparsable text are no session.
  if (data.is_discarded() || !data.is_object()) return std::nullopt;
  return data;
}

}  // namespace quelmo
