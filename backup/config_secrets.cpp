#include "backup/config_secrets.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace quelmo {
namespace {

// Pieces of the line patterns. A secret is one word, or the rest of the
// line where the device takes everything up to the line end (a type-0
// password may hold spaces); an optional single digit before it is its
// encryption type, which stays readable.
#define TYPE "(?:[0-9]\\s+)?"
#define WORD "(\\S+)"
#define REST "(\\S(?:.*\\S)?)"
#define QUOTED_OR_REST "(?:\"([^\"]*)\"|" REST ")"

// One line form that carries secrets: every capture group of `line` that
// takes part in the match is a secret. `block`, when set, is the pattern
// the enclosing block's first line must match (for forms such as " key x"
// that hold a secret only inside some blocks). The first row that matches
// a line decides it, so narrower forms come before wider ones.
struct LineRule {
  const char* block;
  const char* line;
};

constexpr LineRule RULES[] = {
    {nullptr, "^\\s*enable\\s+(?:secret|password)(?:\\s+level\\s+\\d+)?\\s+" TYPE REST},
    // NX-OS writes the role after the password.
    {nullptr, "^\\s*username\\s+\\S+(?:\\s+.*?)?\\s+(?:secret|password)\\s+" TYPE
              "(\\S+(?=\\s+role\\s)|\\S(?:.*\\S)?)"},
    // " password 7 x" under "line vty", BGP neighbour templates.
    {nullptr, "^\\s+password\\s+" TYPE REST},
    {nullptr, "^\\s*snmp-server\\s+community\\s+" WORD},
    {nullptr,
     "^\\s*snmp-server\\s+host\\s+\\S+(?:\\s+vrf\\s+\\S+)?(?:\\s+(?:traps|informs))?"
     "(?:\\s+version\\s+(?:1|2c|3\\s+(?:auth|noauth|priv)))?\\s+" WORD},
    {nullptr,
     "^\\s*snmp-server\\s+user\\s.*?\\sauth\\s+(?:md5|sha\\S*)\\s+" WORD
     "(?:.*?\\spriv\\s+(?:(?:3des|des|aes(?:-\\d+)?)(?:\\s+(?:128|192|256))?\\s+)?" WORD ")?"},
    {nullptr, "^\\s*(?:tacacs|radius)-server(?:\\s.*?)?\\s+key\\s+" TYPE QUOTED_OR_REST},
    {"^(?:tacacs|radius)\\s+server\\s", "^\\s+key\\s+" TYPE QUOTED_OR_REST},
    {nullptr, "^\\s*key\\s+[0-9]\\s+\"([^\"]*)\""},
    {nullptr, "^\\s*crypto\\s+isakmp\\s+key\\s+" TYPE WORD "\\s+(?:address|hostname)\\s"},
    {nullptr, "^\\s*ppp\\s+(?:chap|pap\\s+sent-username\\s+\\S+)\\s+password\\s+" TYPE REST},
    {nullptr, "^\\s*wpa-psk\\s+(?:ascii|hex)\\s+" TYPE REST},
    {nullptr, "^\\s*pre-shared-key\\s+(?:.*\\s)?" WORD "\\s*$"},
    {nullptr, "^\\s*ntp\\s+authentication-key\\s+\\d+\\s+\\S+\\s+" WORD},
    {nullptr, "^\\s*neighbor\\s+\\S+\\s+password\\s+" TYPE REST},
    {nullptr, "(?:^|\\s)message-digest-key\\s+\\d+\\s+md5\\s+" TYPE REST},
    {nullptr, "(?:^|\\s)(?:key-string|server-key|authentication-key)\\s+" TYPE REST},
};

#undef TYPE
#undef WORD
#undef REST
#undef QUOTED_OR_REST

struct CodeFree {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
using Code = std::unique_ptr<pcre2_code, CodeFree>;

struct MatchDataFree {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
using MatchData = std::unique_ptr<pcre2_match_data, MatchDataFree>;

Code compile(const char* pattern) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, 0,
                                   &error, &offset, nullptr);
  if (!code) throw std::logic_error(std::string("bad secret pattern: ") + pattern);
  return Code(code);
}

struct CompiledRule {
  Code block;  // null: any block
  Code line;
};

// Compiled once; compiled patterns are read-only and shared by all threads.
const std::vector<CompiledRule>& compiled_rules() {
  static const std::vector<CompiledRule> rules = [] {
    std::vector<CompiledRule> list;
    for (const LineRule& rule : RULES) {
      list.push_back({rule.block ? compile(rule.block) : nullptr, compile(rule.line)});
    }
    return list;
  }();
  return rules;
}

bool matches(const pcre2_code* code, std::string_view line, pcre2_match_data* data) {
  return pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(line.data()), line.size(), 0, 0, data,
                     nullptr) >= 0;
}

// The spans of `line` that hold secrets, in line order; none when no rule
// takes the line.
std::vector<std::pair<std::size_t, std::size_t>> secret_spans(std::string_view line,
                                                              std::string_view block,
                                                              const MatchData& data) {
  for (const CompiledRule& rule : compiled_rules()) {
    if (rule.block && !matches(rule.block.get(), block, data.get())) continue;
    const int found = pcre2_match(rule.line.get(), reinterpret_cast<PCRE2_SPTR>(line.data()),
                                  line.size(), 0, 0, data.get(), nullptr);
    if (found < 0) continue;
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    for (int group = 1; group < found; ++group) {
      const PCRE2_SIZE start = ovector[2 * group];
      if (start == PCRE2_UNSET) continue;
      spans.emplace_back(start, ovector[2 * group + 1]);
    }
    return spans;
  }
  return {};
}

std::string masked_line(std::string_view line, std::string_view block, const MatchData& data) {
  std::string out;
  std::size_t kept = 0;
  for (const auto& [start, end] : secret_spans(line, block, data)) {
    out.append(line.substr(kept, start - kept));
    out += CONFIG_SECRET_MASK;
    kept = end;
  }
  out.append(line.substr(kept));
  return out;
}

}  // namespace

std::string mask_config_secrets(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const MatchData data(pcre2_match_data_create(16, nullptr));
  std::string_view block;  // the last line that began at the left margin
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line[0] != ' ' && line[0] != '\t') block = line;
    out += masked_line(line, block, data);
    if (end < text.size()) out += '\n';
    start = end + 1;
  }
  return out;
}

}  // namespace quelmo
