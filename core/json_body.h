// Reading request bodies as JSON objects: the media-type test and the parse
// with its limits. Pure functions of their input, safe from any thread.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

namespace quelmo {

// Bodies nested deeper than this answer 400: deep nesting costs stack in
// every later copy, comparison and dump of the value.
inline constexpr int MAX_JSON_DEPTH = 64;

// True for "application/json" and "application/<anything>+json", parameters
// and case ignored.
bool is_json_media_type(std::string content_type);

// The body as an object. A body that is JSON but "falsy" (null, false, 0,
// "", [], {}) counts as an empty object. Throws HttpError 400 for text that
// is not JSON, nested deeper than MAX_JSON_DEPTH, or another non-object.
nlohmann::json parse_json_object(const std::string& body);

}  // namespace quelmo
