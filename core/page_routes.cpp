#include "core/page_routes.h"

#include <httplib.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <optional>
#include <string_view>

#include "common/json_file.h"
#include "core/web_server.h"

namespace quelmo {
namespace {

std::string content_type_of(const std::filesystem::path& file) {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".txt", "text/plain; charset=utf-8"},
      {".map", "application/json"},
      {".woff2", "font/woff2"},
  };
  auto found = types.find(file.extension().string());
  return found == types.end() ? "application/octet-stream" : found->second;
}

// A path below the static folder, or nothing when `relative` could leave it.
std::optional<std::filesystem::path> static_file(const std::filesystem::path& root,
                                                 const std::string& relative) {
  if (relative.empty() || relative.front() == '/' || relative.find('\0') != std::string::npos)
    return std::nullopt;
  std::filesystem::path path(relative);
  for (const auto& part : path) {
    if (part == ".." || part == ".") return std::nullopt;
  }
  auto full = root / path;
  if (!std::filesystem::is_regular_file(full)) return std::nullopt;
  return full;
}

// What a Range header asks of a file of `size` bytes. One range is served;
// several are answered with the whole file, which is never larger than what
// they would add up to and costs no work per range.
struct ByteRange {
  enum class Kind { whole, part, unsatisfiable };
  Kind kind = Kind::whole;
  std::size_t first = 0;
  std::size_t length = 0;
};

std::optional<std::size_t> range_number(std::string_view text) {
  std::size_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

ByteRange requested_range(const httplib::Request& http, std::size_t size) {
  constexpr std::string_view UNIT = "bytes=";
  const std::string header = http.get_header_value("Range");
  // A range asked on condition is asked of a version this server never
  // names (it sends no validators), so the whole file is the answer.
  if (!header.starts_with(UNIT) || http.has_header("If-Range")) return {};
  std::string_view ranges = std::string_view(header).substr(UNIT.size());
  if (ranges.find(',') != std::string_view::npos) return {};
  const auto dash = ranges.find('-');
  if (dash == std::string_view::npos) return {};
  const std::string_view from_text = ranges.substr(0, dash);
  const std::string_view to_text = ranges.substr(dash + 1);
  const ByteRange none{ByteRange::Kind::unsatisfiable};
  if (from_text.empty()) {  // the last N bytes
    const auto suffix = range_number(to_text);
    if (!suffix) return {};
    if (*suffix == 0 || size == 0) return none;
    const std::size_t length = std::min(*suffix, size);
    return {ByteRange::Kind::part, size - length, length};
  }
  const auto from = range_number(from_text);
  const auto to = to_text.empty() ? std::optional<std::size_t>(size) : range_number(to_text);
  if (!from || !to || *to < *from) return {};
  if (*from >= size) return none;
  const std::size_t last = std::min(*to, size - 1);
  return {ByteRange::Kind::part, *from, last - *from + 1};
}

void send_file(Request& request, const std::filesystem::path& file, const std::string& type) {
  auto& response = request.response();
  // The browser revalidates every asset so that it never runs stale
  // dashboard code after an upgrade.
  response.set_header("Cache-Control", "no-cache");
  response.set_header("Accept-Ranges", "bytes");
  auto content = std::make_shared<const std::string>(read_text_file(file));
  const ByteRange range = requested_range(request.http(), content->size());
  switch (range.kind) {
    case ByteRange::Kind::whole:
      response.status = 200;
      response.set_content(*content, type);
      return;
    case ByteRange::Kind::unsatisfiable:
      response.status = 416;
      response.set_header("Content-Range", "bytes */" + std::to_string(content->size()));
      return;
    case ByteRange::Kind::part:
      response.status = 206;
      response.set_header("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                               std::to_string(range.first + range.length - 1) +
                                               "/" + std::to_string(content->size()));
      // Sent as it is: a compressed part would not be the part of the file
      // that Content-Range names.
      response.set_content_provider(
          range.length, type,
          [content, range](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            return sink.write(content->data() + range.first + offset, length);
          });
      return;
  }
}

void send_not_found(Request& request) { request.response().status = 404; }

}  // namespace

void register_page_routes(WebServer& web, const AssetDirs& assets) {
  web.get("/", [assets](Request& request) {
    request.send_html(render_template(assets.templates, "index.html"));
    request.response().set_header("Cache-Control", "no-cache");
  });

  auto favicon = [assets](Request& request) {
    auto file = static_file(assets.static_files, "favicon.svg");
    if (!file) return send_not_found(request);
    send_file(request, *file, "image/svg+xml");
  };
  web.get("/favicon.svg", favicon);
  web.get("/favicon.ico", favicon);

  web.get("/static/(.+)", [assets](Request& request) {
    auto file = static_file(assets.static_files, request.param(1));
    if (!file) return send_not_found(request);
    send_file(request, *file, content_type_of(*file));
    // The service worker lives under /static/ but looks after the whole
    // dashboard, which the browser allows only when the server says so.
    if (file->filename() == "sw.js") request.response().set_header("Service-Worker-Allowed", "/");
  });
}

}  // namespace quelmo
