// Fuzzes the session cookie check (core/session.h). The first byte picks
// how the cookie value is made from the rest of the input:
//   0: the bytes as they are: they never decode;
//   1: `encode` of a payload and a time taken from the bytes: it decodes
//      back to the payload while younger than the lifetime, never after;
//   2: an encoded value with one byte changed, inserted or removed: it
//      never decodes;
//   3: a signed part of any text (payload and time text from the bytes)
//      signed with the right key: it never crashes, and whatever decodes
//      is an object.
#include <fuzzer/FuzzedDataProvider.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "core/session.h"
#include "fuzz_check.h"

namespace {

using nlohmann::json;
using std::chrono::seconds;

const std::string KEY = "0123456789abcdef0123456789abcdef";

std::string hmac_hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), KEY.data(), static_cast<int>(KEY.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest, &length);
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < length; ++i) hex += {DIGITS[digest[i] >> 4], DIGITS[digest[i] & 15]};
  return hex;
}

// A session payload from the bytes: their JSON object when they hold one,
// otherwise a user whose name is the bytes (when they are valid UTF-8).
json payload_from(const std::string& bytes) {
  auto value = json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (value.is_object()) return value;
  const bool text = quelmo::fuzz::utf8_code_points(bytes).has_value();
  return {{"user", {{"username", text ? bytes : "x"}, {"role", "admin"}}}};
}

// A time that system_clock holds without overflow (about +/- 290 years).
quelmo::TimePoint time_from(FuzzedDataProvider& in) {
  return quelmo::TimePoint(
      seconds(in.ConsumeIntegralInRange<long long>(-9'000'000'000LL, 9'000'000'000LL)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const quelmo::SessionCodec codec(KEY);
  const int mode = in.ConsumeIntegralInRange(0, 3);
  const quelmo::TimePoint now = time_from(in);

  if (mode == 0) {
    const std::string value = in.ConsumeRemainingBytesAsString();
    FUZZ_CHECK(!codec.decode(value, now), "a value that nobody signed decoded");
  } else if (mode == 1) {
    // Ages around the two edges (just signed, lifetime reached) and anywhere.
    const long long lifetime = quelmo::SESSION_LIFETIME.count();
    const int where = in.ConsumeIntegralInRange(0, 2);
    const long long age = where == 0 ? in.ConsumeIntegralInRange<long long>(0, 3)
                          : where == 1
                              ? in.ConsumeIntegralInRange<long long>(lifetime - 3, lifetime + 3)
                              : in.ConsumeIntegralInRange<long long>(0, 4 * lifetime);
    const auto fraction = std::chrono::nanoseconds(in.ConsumeIntegralInRange(0, 999'999'999));
    const json payload = payload_from(in.ConsumeRemainingBytesAsString());
    const auto signed_at = now - seconds(age);
    const auto decoded = codec.decode(codec.encode(payload, signed_at), now + fraction);
    const bool fresh = seconds(age) + fraction <= quelmo::SESSION_LIFETIME;
    if (fresh) {
      FUZZ_CHECK(decoded.has_value(), "a fresh session did not decode");
      FUZZ_CHECK(*decoded == payload, "a session decoded to another payload");
    } else {
      FUZZ_CHECK(!decoded.has_value(), "a session older than its lifetime decoded");
    }
  } else if (mode == 2) {
    const auto position = in.ConsumeIntegral<std::size_t>();
    const int change = in.ConsumeIntegralInRange(0, 2);
    const char byte = in.ConsumeIntegral<char>();
    const json payload = payload_from(in.ConsumeRemainingBytesAsString());
    const std::string genuine = codec.encode(payload, now);
    std::string forged = genuine;
    const std::size_t at = position % (forged.size() + 1);
    if (change == 0 && at < forged.size())
      forged[at] = byte;
    else if (change == 1)
      forged.insert(at, 1, byte);
    else if (at < forged.size())
      forged.erase(at, 1);
    if (forged != genuine) FUZZ_CHECK(!codec.decode(forged, now), "an altered value decoded");
  } else {
    const std::string time_text = in.ConsumeRandomLengthString(24);
    const std::string signed_part = in.ConsumeRemainingBytesAsString() + "." + time_text;
    const auto decoded = codec.decode(signed_part + "." + hmac_hex(signed_part), now);
    FUZZ_CHECK(!decoded || decoded->is_object(), "a session decoded to something not an object");
  }
  return 0;
}
