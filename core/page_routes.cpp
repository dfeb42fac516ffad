#include "core/page_routes.h"

#include <httplib.h>

#include "common/json_file.h"
#include "core/web_server.h"

namespace quelmo {
namespace {

std::string content_type_of(const std::filesystem::path& file) {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html; charset=utf-8"},     {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},              {".svg", "image/svg+xml"},
      {".png", "image/png"},                      {".ico", "image/x-icon"},
      {".txt", "text/plain; charset=utf-8"},      {".map", "application/json"},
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

void send_file(Request& request, const std::filesystem::path& file, const std::string& type) {
  auto& response = request.response();
  response.status = 200;
  response.set_content(read_text_file(file), type);
  // The browser revalidates every asset so that it never runs stale
  // dashboard code after an upgrade.
  response.set_header("Cache-Control", "no-cache");
}

void send_not_found(Request& request) {
  request.response().status = 404;
}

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
