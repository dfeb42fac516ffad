// The files that come with the program: page templates and static assets.
// They are found beside the executable, in share/quelmo/ of its install
// prefix, or in the source tree when the program runs from its build folder.
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace quelmo {

struct AssetDirs {
  std::filesystem::path templates;
  std::filesystem::path static_files;
};

// The folders beside the executable when they exist there, else those of
// `<prefix>/share/quelmo` for an executable in `<prefix>/bin`, else the ones
// of the source tree the program was built from.
AssetDirs find_asset_dirs();

// Renders the Mustache template `name` from `dir` with `variables` (values
// are HTML-escaped where the template uses {{name}}). Throws
// std::system_error when the template cannot be read.
std::string render_template(const std::filesystem::path& dir, const std::string& name,
                            const std::map<std::string, std::string>& variables = {});

}  // namespace quelmo
