// Fuzzes the request-body reader (core/json_body.h) with arbitrary bodies
// and content types. Properties: the reader never crashes or overflows the
// stack; it returns an object or refuses with HttpError 400, exactly as an
// independent reading of the text says it should (not JSON, nested deeper
// than MAX_JSON_DEPTH, or a value that is neither an object nor "falsy");
// the media-type test ignores case, parameters and surrounding blanks.
#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/json_body.h"
#include "core/web_server.h"
#include "fuzz_check.h"

namespace {

using nlohmann::json;

// Measures the deepest nesting of a JSON text without building a value,
// so that the oracle itself stays flat on the stack.
struct DepthMeter : nlohmann::json_sax<json> {
  int depth = 0;
  int deepest = 0;
  bool open() {
    deepest = std::max(deepest, ++depth);
    return true;
  }
  bool close() {
    --depth;
    return true;
  }
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return open(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }
};

bool is_falsy(const json& value) {
  return value.is_null() || value == false || value == 0 ||
         (value.is_string() && value.get_ref<const std::string&>().empty()) ||
         (value.is_array() && value.empty());
}

void check_body(const std::string& body) {
  DepthMeter meter;
  // A zero byte is never part of a JSON text (the parser would take it for
  // the end of its input).
  const bool is_json = body.find('\0') == std::string::npos &&
                       json::sax_parse(body, &meter, json::input_format_t::json, /*strict=*/true);
  std::optional<json> expected;  // nothing: a 400 is expected
  if (is_json && meter.deepest <= quelmo::MAX_JSON_DEPTH) {
    json value = json::parse(body);
    if (value.is_object())
      expected = std::move(value);
    else if (is_falsy(value))
      expected = json::object();
  }
  try {
    const json result = quelmo::parse_json_object(body);
    FUZZ_CHECK(result.is_object(), "the reader returned something other than an object");
    FUZZ_CHECK(expected.has_value(), "the reader accepted a body it must refuse");
    FUZZ_CHECK(result == *expected, "the reader returned another value than the body holds");
  } catch (const quelmo::HttpError& e) {
    FUZZ_CHECK(e.status() == 400, "a body was refused with a status other than 400");
    FUZZ_CHECK(!expected.has_value(), "the reader refused a body it must accept");
  }
}

std::string upper(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

void check_media_type(const std::string& type) {
  const bool answer = quelmo::is_json_media_type(type);
  FUZZ_CHECK(quelmo::is_json_media_type(upper(type)) == answer, "the media type test minds case");
  const bool has_parameters = type.find(';') != std::string::npos;
  FUZZ_CHECK(quelmo::is_json_media_type(type + (has_parameters ? "x" : ";charset=utf-8")) == answer,
             "a parameter changed the answer");
  FUZZ_CHECK(quelmo::is_json_media_type(" \t" + type) == answer,
             "leading blanks changed the answer");
  if (answer) {
    std::string main = upper(type.substr(0, type.find(';')));
    main.erase(0, main.find_first_not_of(" \t"));
    main.erase(main.find_last_not_of(" \t") + 1);
    FUZZ_CHECK(
        main == "APPLICATION/JSON" || (main.starts_with("APPLICATION/") && main.ends_with("+JSON")),
        "a media type that is not JSON was taken for JSON");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  check_body(input);
  // The first line doubles as a Content-Type header value.
  check_media_type(input.substr(0, std::min(input.find('\n'), std::size_t{200})));
  return 0;
}
