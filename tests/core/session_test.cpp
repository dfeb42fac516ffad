/*
 * Checks SessionCodec round trips: a cookie encoded at one time decodes to the same JSON for eight
 * hours, encoding again starts that span anew, and an altered, malformed or other-key cookie
 * decodes to nothing.
 */
#include "core/session.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace quelmo {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

const nlohmann::json USER = {{"user", {{"username", "admin"}, {"role", "admin"}}}};
const TimePoint T0{seconds(1'800'000'000)};

TEST(SessionCookie, RoundTripsWithinTheLifetime) {
  SessionCodec codec("k1");
  const auto cookie = codec.encode(USER, T0);
  EXPECT_EQ(codec.decode(cookie, T0), USER);
  EXPECT_EQ(codec.decode(cookie, T0 + hours(8)), USER);
  // Eight hours is inclusive: at exactly 8 h the user comes back, but one second later the decode
  // is empty.
  EXPECT_FALSE(codec.decode(cookie, T0 + hours(8) + seconds(1)));
}

TEST(SessionCookie, RenewedSignatureExtendsTheLifetime) {
  SessionCodec codec("k1");
  const auto renewed = codec.encode(USER, T0 + hours(7));
  EXPECT_EQ(codec.decode(renewed, T0 + hours(14)), USER);
}

TEST(SessionCookie, TamperedOrForeignCookiesAreNoSession) {
  SessionCodec codec("k1");
  const auto cookie = codec.encode(USER, T0);
  const auto dot = cookie.find('.');

  std::string other_payload = cookie;
  other_payload[0] = other_payload[0] == 'e' ? 'f' : 'e';
  std::string later_time = cookie;
  // The ten characters after the first dot are swapped for a later time without signing again, so
  // the signature no longer fits.
  later_time.replace(dot + 1, 10, "1800009999");
  std::string bad_signature = cookie;
  bad_signature.back() = bad_signature.back() == '0' ? '1' : '0';

  for (const auto& forged : {other_payload, later_time, bad_signature, std::string(""),
                             std::string("garbage"), std::string("a.b.c")}) {
    EXPECT_FALSE(codec.decode(forged, T0)) << forged;
  }
  EXPECT_FALSE(SessionCodec("k2").decode(cookie, T0));
}

}  // namespace
}  // namespace quelmo
