/*
 * Locates the template and static folders at run time and renders Mustache templates read from
 * text files. The executable's location, read from /proc/self/exe, anchors the search, with the
 * build-time source folder as the last resort.
 */
#include "core/page_templates.h"

#include <unistd.h>

#include <kainjow/mustache.hpp>

#include "common/json_file.h"

namespace quelmo {
namespace {

std::filesystem::path executable_dir() {
  std::error_code error;
  // When the link cannot be read, the working directory stands in for the executable's folder.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::current_path() : exe.parent_path();
}

}  // namespace

AssetDirs find_asset_dirs() {
  const auto exe = executable_dir();
  // Beside the executable, then where a package installs them
  // (/usr/bin/quelmo finds /usr/share/quelmo), then the source tree.
  for (const auto& folder : {exe, exe.parent_path() / "share" / "quelmo"}) {
    // Both folders must exist at the same place; a location holding only one of them is passed
    // over.
    if (std::filesystem::is_directory(folder / "templates") &&
        std::filesystem::is_directory(folder / "static")) {
      return {folder / "templates", folder / "static"};
    }
  }
  const std::filesystem::path source = QUELMO_SOURCE_DIR;
  return {source / "templates", source / "static"};
}

std::string render_template(const std::filesystem::path& dir, const std::string& name,
                            const std::map<std::string, std::string>& variables) {
  kainjow::mustache::mustache page(read_text_file(dir / name));
  kainjow::mustache::data context;
  for (const auto& [key, value] : variables) context.set(key, value);
  return page.render(context);
}

}  // namespace quelmo
