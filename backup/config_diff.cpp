/*
 * Splits two configuration texts into line lists and computes the shortest edit script with dtl.
 * The script is folded into runs of equal, replaced, deleted and inserted lines, and those runs
 * are grouped into hunks with context. The hunks are then rendered as unified diff lines.
 * config_diff_json classes the rendered lines for the dashboard, and count_line_changes sums the
 * same runs without rendering.
 */
#include "backup/config_diff.h"

#include <dtl/dtl.hpp>

#include "common/utf8_text.h"

namespace quelmo {
namespace {

// A run of one kind in the edit script, as index ranges of both sides.
struct Opcode {
  char tag;  // 'e'qual, 'r'eplace, 'd'elete, 'i'nsert
  // Half-open index ranges: [i1, i2) into the old lines and [j1, j2) into the new lines.
  std::size_t i1, i2, j1, j2;
};

std::vector<Opcode> opcodes(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  dtl::Diff<std::string> diff(a, b);
  diff.compose();
  std::vector<Opcode> codes;
  std::size_t i = 0, j = 0;
  // Common elements advance both sides, deletions only the old side and additions only the new
  // side.
  const auto sequence = diff.getSes().getSequence();
  for (std::size_t k = 0; k < sequence.size();) {
    if (sequence[k].second.type == dtl::SES_COMMON) {
      const std::size_t i_start = i, j_start = j;
      while (k < sequence.size() && sequence[k].second.type == dtl::SES_COMMON) ++i, ++j, ++k;
      codes.push_back({'e', i_start, i, j_start, j});
      continue;
    }
    const std::size_t i_start = i, j_start = j;
    // Adjacent deletions and additions, in any interleaving, fold into one run.
    while (k < sequence.size() && sequence[k].second.type != dtl::SES_COMMON) {
      if (sequence[k].second.type == dtl::SES_DELETE)
        ++i;
      else
        ++j;
      ++k;
    }
    // A run touching both sides is a replacement. For example, two deletions and one addition at i
    // = 5, j = 5 give {'r', 5, 7, 5, 6}.
    const char tag = (i > i_start && j > j_start) ? 'r' : (i > i_start ? 'd' : 'i');
    codes.push_back({tag, i_start, i, j_start, j});
  }
  return codes;
}

// Runs of changes with `context` equal lines around them; a stretch of more
// than twice `context` equal lines starts a new group.
std::vector<std::vector<Opcode>> grouped(std::vector<Opcode> codes, std::size_t n) {
  // An empty script gets one equal run so that front and back below exist. It forms a group
  // without changes, which is dropped at the end.
  if (codes.empty()) codes.push_back({'e', 0, 1, 0, 1});
  if (codes.front().tag == 'e') {
    Opcode& c = codes.front();
    // The leading equal run keeps only its last n lines; with n = 3 a run from 0 to 10 becomes 7
    // to 10.
    c.i1 = std::max(c.i1, c.i2 > n ? c.i2 - n : 0);
    c.j1 = std::max(c.j1, c.j2 > n ? c.j2 - n : 0);
  }
  if (codes.back().tag == 'e') {
    Opcode& c = codes.back();
    // The trailing equal run keeps only its first n lines.
    c.i2 = std::min(c.i2, c.i1 + n);
    c.j2 = std::min(c.j2, c.j1 + n);
  }
  std::vector<std::vector<Opcode>> groups;
  std::vector<Opcode> group;
  for (Opcode c : codes) {
    // A long equal run closes the current hunk with its first n lines and opens the next with its
    // last n. With n = 3, a run from 20 to 30 gives 20 to 23 and 27 to 30.
    if (c.tag == 'e' && c.i2 - c.i1 > 2 * n) {
      group.push_back({'e', c.i1, std::min(c.i2, c.i1 + n), c.j1, std::min(c.j2, c.j1 + n)});
      groups.push_back(std::move(group));
      group.clear();
      c.i1 = std::max(c.i1, c.i2 - n);
      c.j1 = std::max(c.j1, c.j2 - n);
    }
    group.push_back(c);
  }
  // A group made only of equal lines holds no change, so equal inputs yield no groups.
  if (!group.empty() && !(group.size() == 1 && group.front().tag == 'e')) {
    groups.push_back(std::move(group));
  }
  return groups;
}

std::string unified_range(std::size_t start, std::size_t stop) {
  std::size_t beginning = start + 1;
  const std::size_t length = stop - start;
  if (length == 1) return std::to_string(beginning);
  // An empty range is written as the line before it. Start 4, stop 4 gives "4,0"; start 4, stop 7
  // gives "5,3"; start 4, stop 5 gives "5".
  if (length == 0) --beginning;
  return std::to_string(beginning) + "," + std::to_string(length);
}

}  // namespace

std::vector<std::string> config_lines(const std::string& bytes) {
  const std::string text = utf8::with_replacements(bytes);
  std::vector<std::string> lines;
  std::string line;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') {
      // CR LF counts as one break, so "a\r\nb\rc" gives "a\n", "b\n" and "c".
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      line += '\n';
      lines.push_back(std::move(line));
      line.clear();
    } else {
      line += text[i];
    }
  }
  // A final line without a break is kept without a line feed; empty input gives no lines.
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

std::vector<std::string> unified_diff(const std::vector<std::string>& a,
                                      const std::vector<std::string>& b,
                                      const std::string& old_name, const std::string& new_name,
                                      std::size_t context) {
  std::vector<std::string> out;
  for (const auto& group : grouped(opcodes(a, b), context)) {
    // Headers are written only before the first hunk, so equal inputs give an empty result.
    if (out.empty()) {
      out.push_back("--- " + old_name);
      out.push_back("+++ " + new_name);
    }
    // Each side of the hunk spans from its first run's start to its last run's end.
    out.push_back("@@ -" + unified_range(group.front().i1, group.back().i2) + " +" +
                  unified_range(group.front().j1, group.back().j2) + " @@");
    for (const Opcode& c : group) {
      if (c.tag == 'e') {
        for (std::size_t i = c.i1; i < c.i2; ++i) out.push_back(" " + a[i]);
        continue;
      }
      // A replacement lists all its removed lines before its added ones.
      if (c.tag == 'r' || c.tag == 'd') {
        for (std::size_t i = c.i1; i < c.i2; ++i) out.push_back("-" + a[i]);
      }
      if (c.tag == 'r' || c.tag == 'i') {
        for (std::size_t j = c.j1; j < c.j2; ++j) out.push_back("+" + b[j]);
      }
    }
  }
  return out;
}

LineChanges count_line_changes(const std::vector<std::string>& old_lines,
                               const std::vector<std::string>& new_lines) {
  LineChanges changes;
  // Only non-equal runs count. A replaced run adds its old length to removed and its new length to
  // added.
  for (const Opcode& c : opcodes(old_lines, new_lines)) {
    if (c.tag == 'e') continue;
    changes.removed += c.i2 - c.i1;
    changes.added += c.j2 - c.j1;
  }
  return changes;
}

nlohmann::json config_diff_json(const std::string& old_bytes, const std::string& new_bytes,
                                const std::string& old_name, const std::string& new_name) {
  return config_diff_json(config_lines(old_bytes), config_lines(new_bytes), old_name, new_name);
}

nlohmann::json config_diff_json(const std::vector<std::string>& old_lines,
                                const std::vector<std::string>& new_lines,
                                const std::string& old_name, const std::string& new_name) {
  // The names are cleaned of invalid UTF-8 for the header lines as well as for the from and to
  // fields.
  const auto diff = unified_diff(old_lines, new_lines, utf8::with_replacements(old_name),
                                 utf8::with_replacements(new_name));
  nlohmann::json lines = nlohmann::json::array();
  bool changed = false;
  for (std::size_t k = 0; k < diff.size(); ++k) {
    const std::string& text = diff[k];
    std::string type = "ctx";
    if (k >= 2) {  // the two header lines are context by their place
      if (text.starts_with("@@")) {
        type = "hunk";
      } else if (text.starts_with("+")) {
        type = "add";
      } else if (text.starts_with("-")) {
        type = "remove";
      }
    }
    // Hunk headers do not count as changes; equal inputs give an empty list and false.
    changed = changed || type == "add" || type == "remove";
    lines.push_back({{"type", type}, {"text", text}});
  }
  return {{"lines", std::move(lines)},
          {"changed", changed},
          {"from", utf8::with_replacements(old_name)},
          {"to", utf8::with_replacements(new_name)}};
}

}  // namespace quelmo
