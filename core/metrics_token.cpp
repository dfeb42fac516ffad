/*
 * Keeps the scrape token in memory behind a mutex and mirrors it in an owner-only file. The
 * constructor reuses the file's trimmed content when it is non-blank, and otherwise writes a fresh
 * random hex token. regenerate writes the new token to the file before assigning it.
 */
#include "core/metrics_token.h"

#include <openssl/crypto.h>

#include "common/json_file.h"
#include "common/random.h"

namespace quelmo {
namespace {

constexpr std::size_t TOKEN_BYTES = 32;

std::string trimmed(std::string text) {
  const auto begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return "";
  const auto end = text.find_last_not_of(" \t\r\n");
  // Surrounding whitespace, such as a trailing newline in the file, does not become part of the
  // token.
  return text.substr(begin, end - begin + 1);
}

}  // namespace

MetricsToken::MetricsToken(std::filesystem::path file) : file_(std::move(file)) {
  if (std::filesystem::exists(file_)) token_ = trimmed(read_text_file(file_));
  if (token_.empty()) {
    token_ = random_hex(TOKEN_BYTES);
    write_text_file(file_, token_, FileMode::owner_only);
  }
}

std::string MetricsToken::value() const {
  std::lock_guard lock(mutex_);
  return token_;
}

std::string MetricsToken::regenerate() {
  // The random bytes are drawn outside the lock. The file write comes before the assignment, so a
  // throwing write leaves token_ as it was.
  std::string fresh = random_hex(TOKEN_BYTES);
  std::lock_guard lock(mutex_);
  write_text_file(file_, fresh, FileMode::owner_only);
  token_ = fresh;
  return fresh;
}

bool MetricsToken::accepts(std::string_view presented) const {
  std::lock_guard lock(mutex_);
  // The length check comes first because CRYPTO_memcmp compares a fixed byte count; an empty token
  // accepts nothing.
  return !token_.empty() && presented.size() == token_.size() &&
         CRYPTO_memcmp(presented.data(), token_.data(), token_.size()) == 0;
}

}  // namespace quelmo
