#include "core/shared_text_answer.h"

#include <httplib.h>
#include <zlib.h>

#include <optional>
#include <string_view>

#include "core/web_server.h"

namespace quelmo {
namespace {

// Parts are gathered into writes of this size: a write per part would send
// a packet per line of a switch.
constexpr std::size_t WRITE_BYTES = 256 * 1024;

std::size_t text_size(const SharedText& text) {
  std::size_t size = 0;
  for (const auto& part : text) size += part->size();
  return size;
}

// True when the request's Accept-Encoding admits gzip.
bool accepts_gzip(const httplib::Request& http) {
  std::string accepted = http.get_header_value("Accept-Encoding");
  for (auto& c : accepted) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return accepted.find("gzip") != std::string::npos &&
         accepted.find("gzip;q=0") == std::string::npos;
}

// `text` as one gzip stream at the fastest level: the large answers (a
// scrape of many switches is tens of megabytes) are very repetitive text,
// which level 1 shrinks some twenty-fold in a fraction of the time of the
// default level. Nothing when zlib fails.
std::optional<std::string> gzip_fast(const SharedText& text) {
  z_stream stream{};
  if (deflateInit2(&stream, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return std::nullopt;
  // Room for a twentieth of the text, doubled whenever it runs out.
  std::string out(text_size(text) / 20 + 4096, '\0');
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const auto deflate_all = [&](std::string_view input, int flush) {
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    stream.avail_in = static_cast<uInt>(input.size());
    for (;;) {
      if (stream.avail_out == 0) {
        const std::size_t used = out.size();
        out.resize(used * 2);
        stream.next_out = reinterpret_cast<Bytef*>(out.data() + used);
        stream.avail_out = static_cast<uInt>(out.size() - used);
      }
      const int result = deflate(&stream, flush);
      if (result == Z_STREAM_END) return true;
      if (result != Z_OK && result != Z_BUF_ERROR) return false;
      if (flush == Z_NO_FLUSH && stream.avail_in == 0 && stream.avail_out > 0) return true;
    }
  };
  bool ok = true;
  for (const auto& part : text) ok = ok && deflate_all(*part, Z_NO_FLUSH);
  ok = ok && deflate_all({}, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (!ok) return std::nullopt;
  return out;
}

// Writes `text` from `offset` on; false when the client is gone.
bool write_from(const SharedText& text, std::size_t offset, httplib::DataSink& sink) {
  std::string gathered;
  const auto flush = [&] {
    const bool ok = gathered.empty() || sink.write(gathered.data(), gathered.size());
    gathered.clear();
    return ok;
  };
  for (const auto& part : text) {
    if (offset >= part->size()) {
      offset -= part->size();
      continue;
    }
    const std::string_view rest = std::string_view(*part).substr(offset);
    offset = 0;
    if (gathered.size() + rest.size() > WRITE_BYTES && !flush()) return false;
    if (rest.size() >= WRITE_BYTES) {
      if (!sink.write(rest.data(), rest.size())) return false;
    } else {
      if (gathered.empty()) gathered.reserve(WRITE_BYTES);
      gathered += rest;
    }
  }
  return flush();
}

}  // namespace

void send_shared_text(Request& request, SharedText text, const std::string& content_type,
                      TextPacking packing) {
  auto& response = request.response();
  if (packing == TextPacking::gzip_fast && accepts_gzip(request.http())) {
    if (auto packed = gzip_fast(text)) {
      text = {std::make_shared<const std::string>(std::move(*packed))};
      response.set_header("Content-Encoding", "gzip");
    }
  }
  // A known length: httplib writes the text out as it is, without a copy
  // and without packing it again.
  auto shared = std::make_shared<const SharedText>(std::move(text));
  response.status = 200;
  response.set_content_provider(text_size(*shared), content_type,
                                [shared](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                  return write_from(*shared, offset, sink);
                                });
}

}  // namespace quelmo
