/*
 * Finds where one HTTP request ends in a growing buffer without parsing it fully. advance picks
 * the step from progress so far: read_head looks for the blank line that ends the head and reads
 * only Content-Length, Transfer-Encoding and Expect; read_chunks walks a chunked body and keeps
 * its position in next_line_, decoded_ and in_trailer_ across calls; a fixed-length body only
 * waits for enough bytes. Each call must pass the bytes from the request's start, because the
 * stored offsets index into them.
 */
#include "core/request_framing.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "common/hex_digit.h"

namespace quelmo {
namespace {

constexpr std::string_view CRLF = "\r\n";
constexpr std::string_view END_OF_HEAD = "\r\n\r\n";
// A chunk-size line with its extensions, or one trailer line.
constexpr std::size_t MAX_CHUNK_LINE = 4096;

// ASCII case-insensitive equality for header names and values; the cast to unsigned char keeps
// std::tolower defined for bytes above 127.
bool same_text(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Drops spaces and tabs at both ends; an all-blank value gives an empty view, which decimal then
// refuses.
std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// A decimal length; nothing when it is not one or does not fit.
std::optional<std::size_t> decimal(std::string_view text) {
  // At most 18 digits keeps the value below 10^18, so the loop cannot overflow a 64-bit size_t; an
  // empty text is no length.
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::size_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::size_t>(c - '0');
  }
  return value;
}

}  // namespace

RequestFraming::State RequestFraming::advance(std::string_view bytes) {
  if (state_ != State::incomplete) return state_;
  if (!has_head()) {
    state_ = read_head(bytes);
  } else if (chunked_) {
    state_ = read_chunks(bytes);
  } else {
    // Fixed-length body: size_ already holds head plus Content-Length, so only the byte count
    // matters.
    state_ = bytes.size() >= size_ ? State::complete : State::incomplete;
  }
  return state_;
}

RequestFraming::State RequestFraming::read_head(std::string_view bytes) {
  // The search resumes three bytes back because the head's end may straddle two calls: with
  // "\r\n\r" at the end of 100 bytes scanned before, it starts at 97 and still finds the end.
  const std::size_t from = scanned_ >= 3 ? scanned_ - 3 : 0;
  const auto end = bytes.find(END_OF_HEAD, from);
  if (end == std::string_view::npos) {
    scanned_ = bytes.size();
    return bytes.size() >= max_head_ ? State::head_too_large : State::incomplete;
  }
  if (end + END_OF_HEAD.size() > max_head_) return State::head_too_large;
  head_size_ = end + END_OF_HEAD.size();

  // Only what says where the body ends, and whether the client waits for
  // leave to send it.
  const std::string_view head = bytes.substr(0, end + CRLF.size());
  // The head keeps the last header's CRLF, so every header line ends in CRLF and the loop below
  // can find each line's end.
  const auto request_line_end = head.find(CRLF);
  const bool http_1_0 = head.substr(0, request_line_end).ends_with("HTTP/1.0");
  std::optional<std::size_t> length;
  bool expect_continue = false;
  for (auto at = request_line_end + CRLF.size(); at < head.size();) {
    const auto line_end = head.find(CRLF, at);
    const std::string_view line = head.substr(at, line_end - at);
    at = line_end + CRLF.size();
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;  // httplib skips it too
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trimmed(line.substr(colon + 1));
    if (same_text(name, "Content-Length")) {
      const auto given = decimal(value);
      // Two different lengths leave the end of the body in doubt.
      if (!given || (length && *length != *given)) return State::bad;
      length = given;
    } else if (same_text(name, "Transfer-Encoding")) {
      // httplib decodes "chunked" alone; any other coding has no known end.
      if (!same_text(value, "chunked")) return State::bad;
      chunked_ = true;
    } else if (same_text(name, "Expect")) {
      expect_continue = same_text(value, "100-continue");
    }
  }

  if (chunked_) {
    expects_continue_ = expect_continue && !http_1_0;
    next_line_ = head_size_;
    return read_chunks(bytes);
  }
  content_length_ = length.value_or(0);
  if (content_length_ > max_body_) return State::body_too_large;
  // Waiting for leave to send matters only when a body is announced; with no Content-Length, or 0,
  // the flag stays false.
  expects_continue_ = expect_continue && !http_1_0 && content_length_ > 0;
  size_ = head_size_ + content_length_;
  return bytes.size() >= size_ ? State::complete : State::incomplete;
}

RequestFraming::State RequestFraming::read_chunks(std::string_view bytes) {
  for (;;) {
    // Tiny chunks or long trailers could make the body far larger than the
    // bytes it decodes to.
    if (next_line_ - head_size_ > max_body_ + max_head_) return State::body_too_large;
    const auto line_end = bytes.find(CRLF, next_line_);
    if (line_end == std::string_view::npos) {
      // An unfinished line already longer than MAX_CHUNK_LINE can never become valid, so it is bad
      // rather than incomplete.
      return bytes.size() - next_line_ > MAX_CHUNK_LINE ? State::bad : State::incomplete;
    }
    if (line_end - next_line_ > MAX_CHUNK_LINE) return State::bad;
    const std::string_view line = bytes.substr(next_line_, line_end - next_line_);

    if (in_trailer_) {
      next_line_ = line_end + CRLF.size();
      if (line.empty()) {
        size_ = next_line_;
        return State::complete;
      }
      continue;
    }

    std::size_t chunk = 0;
    std::size_t digits = 0;
    for (; digits < line.size() && hex_digit(line[digits]) >= 0; ++digits) {
      chunk = chunk * 16 + static_cast<std::size_t>(hex_digit(line[digits]));
      if (chunk > max_body_) return State::body_too_large;
    }
    const std::string_view rest = line.substr(digits);
    if (digits == 0 ||
        !(rest.empty() || rest.front() == ';' || rest.front() == ' ' || rest.front() == '\t'))
      return State::bad;
    if (chunk == 0) {
      in_trailer_ = true;
      next_line_ = line_end + CRLF.size();
      continue;
    }
    if (decoded_ + chunk > max_body_) return State::body_too_large;
    const std::size_t data_end = line_end + CRLF.size() + chunk;
    // The chunk's data and its trailing CRLF must both have arrived: a size line "5" whose CRLF
    // starts at 10 ends its data at 17 and needs at least 19 bytes.
    if (bytes.size() < data_end + CRLF.size()) return State::incomplete;
    if (bytes.substr(data_end, CRLF.size()) != CRLF) return State::bad;
    decoded_ += chunk;
    next_line_ = data_end + CRLF.size();
  }
}

}  // namespace quelmo
