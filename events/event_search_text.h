// The FTS5 query text for a user's search words.
#pragma once

#include <string>
#include <string_view>

namespace quelmo::events {

// Each word of `words` (split at white space) becomes a quoted phrase with
// its quotes doubled, so punctuation in it ("Gi1/0/1", "%LINK-3-UPDOWN",
// "NEAR(", "*") is matched as text and never read as query syntax; the
// phrases must all appear. Words without a letter or digit are left out;
// "" when none is left.
std::string fts_query_of(std::string_view words);

}  // namespace quelmo::events
