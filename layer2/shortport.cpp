#include "layer2/shortport.h"

#include <cstddef>
#include <utility>

namespace quelmo {
namespace {

char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// True when `text` holds `word` at `at`, ignoring ASCII letter case.
bool word_at(std::string_view text, std::size_t at, std::string_view word) {
  if (text.size() - at < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i)
    if (lower_ascii(text[at + i]) != lower_ascii(word[i])) return false;
  return true;
}

// `text` with every occurrence of `word` (any letter case) replaced by
// `replacement`, scanning left to right without overlaps.
std::string replace_all(std::string_view text, std::string_view word,
                        std::string_view replacement) {
  std::string result;
  std::size_t at = 0;
  while (at < text.size()) {
    if (word_at(text, at, word)) {
      result += replacement;
      at += word.size();
    } else {
      result += text[at++];
    }
  }
  return result;
}

std::string replace_leading(std::string text, std::string_view word, std::string_view replacement) {
  if (!word_at(text, 0, word)) return text;
  return std::string(replacement) + text.substr(word.size());
}

}  // namespace

std::string shortport(std::string_view name) {
  std::string result = replace_all(name, "TenGigabitEthernet", "T");
  result = replace_all(result, "GigabitEthernet", "G");
  result = replace_all(result, "FastEthernet", "F");
  result = replace_leading(std::move(result), "Gi", "G");
  return replace_leading(std::move(result), "Fa", "F");
}

}  // namespace quelmo
