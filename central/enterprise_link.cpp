/*
 * Sends JSON POSTs to the central dashboard with libcurl. post_json checks the scheme and sets up
 * one easy handle: TLS verification on, no proxy, response body discarded, no redirects followed
 * by curl itself. When the extra file exists, it also swaps the authority list for the system
 * bundle plus that file. It then performs the requests in its own loop, following a redirect only
 * to the configured URL's scheme, host and port, and stops after MAX_REDIRECTS. The outcome
 * carries either the final HTTP status or an error text, and url_for_log strips credentials from
 * any URL placed in a message.
 */
#include "central/enterprise_link.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <optional>

#include "common/json_file.h"

namespace quelmo {
namespace {

// Debian's bundle of the system's trusted authorities.
const char* const SYSTEM_CA_BUNDLE = "/etc/ssl/certs/ca-certificates.crt";

// Accepts and drops the response body. Returning size * count tells curl that every byte was
// taken; any other value would end the transfer with a write error.
std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

std::string scheme_of(const std::string& url) {
  const auto colon = url.find("://");
  std::string scheme = colon == std::string::npos ? "" : url.substr(0, colon);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme;
}

// Scheme, host and port of `url` (the port the scheme implies when none is
// written); nothing when it cannot be parsed.
std::optional<std::string> origin_of(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return std::nullopt;
  std::string origin;
  for (const auto part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
    char* text = nullptr;
    if (curl_url_get(parsed.get(), part, &text, CURLU_DEFAULT_PORT) != CURLUE_OK)
      return std::nullopt;
    std::string piece(text);
    curl_free(text);
    for (char& c : piece) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    origin += piece + "|";
  }
  return origin;
}

// 304 and 305 are not listed, so they come back as ordinary answers.
bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

constexpr int MAX_REDIRECTS = 5;

}  // namespace

std::string url_for_log(const std::string& url) {
  const auto start = url.find("://");
  if (start == std::string::npos) return url;
  const auto host_end = url.find_first_of("/?#", start + 3);
  const auto at = url.rfind('@', host_end == std::string::npos ? url.size() : host_end);
  if (at == std::string::npos || at < start + 3) return url;
  return url.substr(0, start + 3) + url.substr(at + 1);
}

HttpPostOutcome post_json(const std::string& url, const std::string& json_body,
                          long timeout_seconds, const std::filesystem::path& extra_ca) {
  HttpPostOutcome outcome;
  const std::string scheme = scheme_of(url);
  // Checked before any curl call, so a URL with another scheme never starts curl at all.
  if (scheme != "http" && scheme != "https") {
    outcome.error = "Enterprise URL must start with http:// or https://";
    return outcome;
  }
  static std::once_flag curl_ready;
  // Global initialization runs once per process, even when the first calls race in from several
  // threads.
  std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    outcome.error = "could not start an HTTP client";
    return outcome;
  }
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, "Content-Type: application/json"), curl_slist_free_all);
  char error_text[CURL_ERROR_SIZE] = {};
  CURL* handle = curl.get();
  curl_easy_setopt(handle, CURLOPT_POST, 1L);
  curl_easy_setopt(handle, CURLOPT_POSTFIELDS, json_body.c_str());
  curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json_body.size()));
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(handle, CURLOPT_TIMEOUT, timeout_seconds);
  // Keeps curl from using signals for its time-outs, which it needs when calls run on threads
  // other than the main one.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are followed here, not by curl, and only to the scheme, host
  // and port of the configured URL: the summary and its key never go to a
  // server the administrator did not name. The POST stays a POST.
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  // An empty proxy turns off proxies, those of the environment included.
  curl_easy_setopt(handle, CURLOPT_PROXY, "");
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  std::string authorities;
  std::error_code missing;
  // A CA blob replaces curl's default list, so the system bundle is put first to keep the public
  // authorities trusted. If the bundle file is absent, only the extra file is trusted. The
  // error_code overloads keep a missing or unreadable path from throwing.
  if (std::filesystem::exists(extra_ca, missing)) {
    try {
      if (std::filesystem::exists(SYSTEM_CA_BUNDLE, missing))
        authorities = read_text_file(SYSTEM_CA_BUNDLE) + "\n";
      authorities += read_text_file(extra_ca);
    } catch (const std::exception& e) {
      outcome.error = std::string("cannot read ") + ENTERPRISE_CA_FILE + ": " + e.what();
      return outcome;
    }
    // With CURL_BLOB_NOCOPY, curl reads `authorities` in place, so that string must stay alive and
    // unchanged through every perform below; it lives until the function returns.
    curl_blob blob{authorities.data(), authorities.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(handle, CURLOPT_CAINFO_BLOB, &blob);
  }
  // Computed once from the configured URL. When that URL cannot be parsed, `origin` is empty and
  // every redirect is refused.
  const auto origin = origin_of(url);
  std::string target = url;
  for (int redirects = 0;; ++redirects) {
    curl_easy_setopt(handle, CURLOPT_URL, target.c_str());
    // Cleared before each hop, so an error message from an earlier request is never reported for a
    // later one.
    error_text[0] = '\0';
    const CURLcode result = curl_easy_perform(handle);
    if (result != CURLE_OK) {
      outcome.error = error_text[0] != '\0' ? error_text : curl_easy_strerror(result);
      return outcome;
    }
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    char* location = nullptr;
    curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &location);
    // A redirect status that has no Location is returned as an answer with that status.
    if (!is_redirect(status) || location == nullptr) {
      outcome.answered = true;
      outcome.status = status;
      return outcome;
    }
    const std::string next = location;
    if (!origin || origin_of(next) != origin) {
      outcome.error = "redirected to another server (" + url_for_log(next) + "); not followed";
      return outcome;
    }
    // The first request runs with redirects = 0. Redirects 1 to 4 are followed, and the fifth is
    // refused once 4 + 1 >= 5, so at most five requests are made.
    if (redirects + 1 >= MAX_REDIRECTS) {
      outcome.error = "too many redirects";
      return outcome;
    }
    // The same handle is reused, so the POST options and body carry over to the next hop.
    target = next;
  }
}

}  // namespace quelmo
