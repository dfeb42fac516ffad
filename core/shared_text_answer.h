// Answers that write out one shared, immutable text as it is: the text may
// be kept and serve many requests (a cached list) or be made for this one
// (an exposition, a history), and no request copies it. For large answers;
// small ones go through Request::send_json.
#pragma once

#include <memory>
#include <string>

namespace quelmo {

class Request;

enum class TextPacking {
  none,       // always sent as it is
  gzip_fast,  // packed with gzip at the fastest level for a client that accepts gzip
};

// Answers 200 with `text` as a body of `content_type` and known length. With
// TextPacking::gzip_fast and a request whose Accept-Encoding admits gzip,
// the body is `text` packed (Content-Encoding: gzip); when zlib fails, it
// is `text` as it is. REQUIRES: `text` is not null.
void send_shared_text(Request& request, std::shared_ptr<const std::string> text,
                      const std::string& content_type, TextPacking packing = TextPacking::none);

}  // namespace quelmo
