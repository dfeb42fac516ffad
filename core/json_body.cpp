#include "core/json_body.h"

#include <nlohmann/json.hpp>

#include "core/web_server.h"

namespace quelmo {
namespace {

// True when brackets outside strings nest deeper than `limit`. Runs before
// the parser so that no value that deep is ever built.
bool nested_deeper_than(const std::string& text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"')
      in_string = true;
    else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace

bool is_json_media_type(std::string content_type) {
  content_type = content_type.substr(0, content_type.find(';'));
  const auto first = content_type.find_first_not_of(" \t");
  const auto last = content_type.find_last_not_of(" \t");
  if (first == std::string::npos) return false;
  content_type = content_type.substr(first, last - first + 1);
  for (auto& c : content_type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (content_type == "application/json") return true;
  return content_type.starts_with("application/") && content_type.ends_with("+json");
}

nlohmann::json parse_json_object(const std::string& body) {
  // The parser stops at a zero byte as if the text ended there, so
  // '{"a":1}<NUL>anything' would pass as {"a":1}. No JSON text holds one.
  if (body.find('\0') != std::string::npos) throw HttpError(400, "Invalid JSON body");
  if (nested_deeper_than(body, MAX_JSON_DEPTH)) throw HttpError(400, "JSON body nested too deeply");
  auto value = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) throw HttpError(400, "Invalid JSON body");
  if (value.is_object()) return value;
  const bool falsy = value.is_null() || value == false || value == 0 ||
                     (value.is_string() && value.get_ref<const std::string&>().empty()) ||
                     (value.is_array() && value.empty());
  if (falsy) return nlohmann::json::object();
  throw HttpError(400, "JSON body must be an object");
}

}  // namespace quelmo
