// Answers that write out shared, immutable text as it is: the text may be
// kept and serve many requests (a cached list, each switch's samples) or be
// made for this one (a history), and no request copies it. A text may come
// in parts, sent one after the other, so that an answer made of kept pieces
// is never joined into one string. For large answers; small ones go through
// Request::send_json.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace quelmo {

class Request;

// A text as its parts, in order.
using SharedText = std::vector<std::shared_ptr<const std::string>>;

enum class TextPacking {
  none,       // always sent as it is
  gzip_fast,  // packed with gzip at the fastest level for a client that accepts gzip
};

// Answers 200 with the parts of `text`, in order, as a body of
// `content_type` and known length. With TextPacking::gzip_fast and a
// request whose Accept-Encoding admits gzip, the body is the text packed
// (Content-Encoding: gzip); when zlib fails, it is the text as it is.
// REQUIRES: no part is null.
void send_shared_text(Request& request, SharedText text, const std::string& content_type,
                      TextPacking packing = TextPacking::none);

}  // namespace quelmo
