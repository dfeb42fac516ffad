// Fuzzes the way an alert key reaches POST "/api/alerts/<key>/acknowledge"
// (alerting/alert_routes.cpp). cpp-httplib 0.11.4 cuts the request target at
// "?", URL-decodes the path (httplib::detail::decode_url) and matches it
// against each route's regular expression; the key is the route's first
// group. The first byte picks the case:
//   even: the rest is a key. The dashboard (static/views/alerts/alerts.js) builds
//         the path with encodeURIComponent; when the key is valid UTF-8 (as
//         every key of the JSON alert list is) and the request line fits the
//         server's URI limit, the path must match and give back the key.
//   odd:  the rest is any request target: decoding and matching it never
//         crashes, and a match is the route's prefix, a non-empty key and
//         the route's suffix.
#include <httplib.h>

#include <cctype>
#include <cstdint>
#include <regex>
#include <string>
#include <string_view>

#include "fuzz_check.h"

namespace {

// The route's pattern as alert_routes.cpp registers it.
const char* const ACKNOWLEDGE_ROUTE = "/api/alerts/([\\s\\S]+)/acknowledge";
const std::string PREFIX = "/api/alerts/";
const std::string SUFFIX = "/acknowledge";

// cpp-httplib answers 414 to a request line longer than this.
constexpr std::size_t REQUEST_LINE_LIMIT = CPPHTTPLIB_REQUEST_URI_MAX_LENGTH;

// JavaScript's encodeURIComponent over the UTF-8 bytes of a valid string.
std::string encode_uri_component(const std::string& key) {
  static constexpr char DIGITS[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : key) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || std::string_view("-_.!~*'()").find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += {'%', DIGITS[byte >> 4], DIGITS[byte & 15]};
    }
  }
  return out;
}

// The decoded path cpp-httplib matches routes against, from a request target.
std::string decoded_path(const std::string& target) {
  std::string path;
  int segment = 0;
  httplib::detail::split(target.data(), target.data() + target.size(), '?',
                         [&](const char* begin, const char* end) {
                           if (segment++ == 0) path = std::string(begin, end);
                         });
  return httplib::detail::decode_url(path, false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const std::regex route(ACKNOWLEDGE_ROUTE);
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::smatch match;

  if (data[0] % 2 == 0) {
    if (rest.empty() || !quelmo::fuzz::utf8_code_points(rest)) return 0;
    const std::string target = PREFIX + encode_uri_component(rest) + SUFFIX;
    if (("POST " + target + " HTTP/1.1\r\n").size() > REQUEST_LINE_LIMIT) return 0;
    const std::string path = decoded_path(target);
    FUZZ_CHECK(std::regex_match(path, match, route),
               "the dashboard's path for a key matches no route");
    FUZZ_CHECK(match[1].str() == rest, "the route gave back another key than the dashboard sent");
  } else {
    if (rest.size() > REQUEST_LINE_LIMIT) return 0;
    const std::string path = decoded_path(rest);
    if (std::regex_match(path, match, route)) {
      FUZZ_CHECK(match[1].length() > 0, "the route matched an empty key");
      FUZZ_CHECK(PREFIX + match[1].str() + SUFFIX == path, "the key is not the middle of the path");
    }
  }
  return 0;
}
