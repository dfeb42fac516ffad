#include "core/shared_text_answer.h"

#include <httplib.h>
#include <zlib.h>

#include <optional>

#include "core/web_server.h"

namespace quelmo {
namespace {

// True when the request's Accept-Encoding admits gzip.
bool accepts_gzip(const httplib::Request& http) {
  std::string accepted = http.get_header_value("Accept-Encoding");
  for (auto& c : accepted) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return accepted.find("gzip") != std::string::npos &&
         accepted.find("gzip;q=0") == std::string::npos;
}

// `text` as a gzip stream at the fastest level: the large answers (a scrape
// of many switches is tens of megabytes) are very repetitive text, which
// level 1 shrinks some twenty-fold in a fraction of the time of the default
// level. Nothing when zlib fails.
std::optional<std::string> gzip_fast(const std::string& text) {
  z_stream stream{};
  if (deflateInit2(&stream, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return std::nullopt;
  std::string out(deflateBound(&stream, static_cast<uLong>(text.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (result != Z_STREAM_END) return std::nullopt;
  return out;
}

}  // namespace

void send_shared_text(Request& request, std::shared_ptr<const std::string> text,
                      const std::string& content_type, TextPacking packing) {
  auto& response = request.response();
  if (packing == TextPacking::gzip_fast && accepts_gzip(request.http())) {
    if (auto packed = gzip_fast(*text)) {
      text = std::make_shared<const std::string>(std::move(*packed));
      response.set_header("Content-Encoding", "gzip");
    }
  }
  // A known length: httplib writes the text out as it is, without a copy
  // and without packing it again.
  response.status = 200;
  response.set_content_provider(
      text->size(), content_type,
      [text](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        return sink.write(text->data() + offset, length);
      });
}

}  // namespace quelmo
