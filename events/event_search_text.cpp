#include "events/event_search_text.h"

namespace quelmo::events {
namespace {

// The tokenizer (unicode61) keeps letters and digits, of any script;
// every byte of a multi-byte character counts as one.
bool has_token_character(std::string_view word) {
  for (unsigned char c : word) {
    if (c >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
      return true;
  }
  return false;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

std::string fts_query_of(std::string_view words) {
  std::string query;
  std::size_t i = 0;
  while (i < words.size()) {
    while (i < words.size() && is_space(words[i])) ++i;
    const std::size_t start = i;
    while (i < words.size() && !is_space(words[i])) ++i;
    const std::string_view word = words.substr(start, i - start);
    if (word.empty() || !has_token_character(word)) continue;
    if (!query.empty()) query += ' ';
    query += '"';
    for (char c : word) {
      if (c == '"') query += '"';
      query += c;
    }
    query += '"';
  }
  return query;
}

}  // namespace quelmo::events
