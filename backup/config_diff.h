// The comparison of two stored configurations: a unified diff (three lines
// of context, "--- old" / "+++ new" headers and "@@ -a,b +c,d @@" hunks
// without line ends) whose every line is classed for the dashboard.
// Pure functions, safe from any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace quelmo {

// `bytes` split into lines that keep their line feed (CR LF and lone CR
// count as LF), invalid UTF-8 replaced by U+FFFD.
std::vector<std::string> config_lines(const std::string& bytes);

// The unified diff from `old_lines` to `new_lines`; empty for equal files.
std::vector<std::string> unified_diff(const std::vector<std::string>& old_lines,
                                      const std::vector<std::string>& new_lines,
                                      const std::string& old_name, const std::string& new_name,
                                      std::size_t context = 3);

// {"lines": [{"type": "ctx"|"add"|"remove"|"hunk", "text"}], "changed",
// "from", "to"}: the two header lines are "ctx"; every later line is classed
// by its first character alone, so a configuration line that begins with
// "--" or "++" is still a removed or added line.
nlohmann::json config_diff_json(const std::string& old_bytes, const std::string& new_bytes,
                                const std::string& old_name, const std::string& new_name);

// The same for texts already split by config_lines (and perhaps filtered).
nlohmann::json config_diff_json(const std::vector<std::string>& old_lines,
                                const std::vector<std::string>& new_lines,
                                const std::string& old_name, const std::string& new_name);

struct LineChanges {
  std::size_t added = 0;
  std::size_t removed = 0;
};

// How many lines the shortest edit from `old_lines` to `new_lines` adds and
// removes (a changed line counts once each way).
LineChanges count_line_changes(const std::vector<std::string>& old_lines,
                               const std::vector<std::string>& new_lines);

}  // namespace quelmo
