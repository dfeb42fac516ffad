/*
 * Builds and sends the program's e-mail: compose_email turns settings, subject and two bodies into
 * a multipart/alternative MIME text, and deliver passes it to libcurl's SMTP client, with settings
 * read through the lenient section, text_member and flag_member helpers. LoginWatch is shared by
 * the trace callback, the pre-request callback and the upload reader, so a message whose login was
 * asked for but never completed is stopped before MAIL FROM and again before its first byte.
 * send_email_reporting wraps both steps, turns exceptions into a reason and logs the outcome. The
 * HTML helpers build alert and recovery cards from STYLE with the accent colour filled in.
 */
#include "alerting/email.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string_view>

#include "alerting/alert_files.h"
#include "common/log.h"
#include "common/random.h"

namespace quelmo {
namespace {

constexpr std::size_t MAX_7BIT_LINE = 998;      // RFC 5322 line limit without CRLF
constexpr std::size_t BASE64_LINE = 76;         // RFC 2045
// 45 bytes encode to exactly 60 base64 characters; with "=?utf-8?b?" and "?=" each word is 72
// characters, within the 75 that RFC 2047 allows.
constexpr std::size_t ENCODED_WORD_BYTES = 45;  // 60 base64 characters: a 72-character word

bool is_ascii(const std::string& text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Standard base64 with padding, no line breaks; callers split the result. Example: "Ma" has one
// pair left after the loop and gives "TWE=".
std::string base64(const std::string& bytes) {
  static const char* const ALPHABET =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four output characters per started group of three bytes: 2 bytes reserve 4, 4 bytes reserve 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Only whole groups of three here; one or two leftover bytes go to the padded tail below.
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += ALPHABET[(n >> 18) & 63];
    out += ALPHABET[(n >> 12) & 63];
    out += ALPHABET[(n >> 6) & 63];
    out += ALPHABET[n & 63];
  }
  if (i < bytes.size()) {
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += ALPHABET[(n >> 18) & 63];
    out += ALPHABET[(n >> 12) & 63];
    // One leftover byte yields two characters and "==", two leftover bytes yield three characters
    // and one "=".
    out += i + 1 < bytes.size() ? ALPHABET[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Every line end (LF, CRLF or a lone CR) as CRLF.
std::string to_crlf(const std::string& text) {
  std::string out;
  // The extra sixteenth leaves room for LF to CRLF growth without reallocating in common texts.
  out.reserve(text.size() + text.size() / 16);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += "\r\n";
      // A CR followed by LF is one line end, so the LF is skipped: "a\rb\r\nc\n" becomes
      // "a\r\nb\r\nc\r\n".
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if (text[i] == '\n') {
      out += "\r\n";
    } else {
      out += text[i];
    }
  }
  return out;
}

bool has_long_line(const std::string& crlf_text) {
  std::size_t start = 0;
  // The `<=` lets the text after the last CRLF, or an empty text, be measured too; after the final
  // segment start moves past the size and the loop ends.
  while (start <= crlf_text.size()) {
    std::size_t end = crlf_text.find("\r\n", start);
    if (end == std::string::npos) end = crlf_text.size();
    // The 998 limit excludes the CRLF itself: a line of 999 characters needs base64.
    if (end - start > MAX_7BIT_LINE) return true;
    start = end + 2;
  }
  return false;
}

// One MIME part: headers, blank line, body, CRLF.
std::string mime_part(const std::string& type, const std::string& text) {
  // Non-ASCII text always goes as utf-8 base64, since 7bit cannot carry bytes of 0x80 and above.
  const bool ascii = is_ascii(text);
  const std::string crlf_text = to_crlf(text);
  // A pure-ASCII text with a line too long for SMTP still travels intact.
  const bool seven_bit = ascii && !has_long_line(crlf_text);
  std::string part =
      fmt::format("Content-Type: {}; charset=\"{}\"\r\n", type, ascii ? "us-ascii" : "utf-8");
  if (seven_bit) {
    part += "Content-Transfer-Encoding: 7bit\r\n\r\n" + crlf_text + "\r\n";
    return part;
  }
  part += "Content-Transfer-Encoding: base64\r\n\r\n";
  // The base64 body is cut into lines of at most 76 characters, each ended by CRLF, the last one
  // possibly shorter.
  const std::string encoded = base64(text);
  for (std::size_t i = 0; i < encoded.size(); i += BASE64_LINE)
    part += encoded.substr(i, BASE64_LINE) + "\r\n";
  return part;
}

// Header values come from settings: a line break in one must not start a
// header of its own.
std::string header_value(std::string text) {
  // Each CR and LF becomes one space, so the value keeps its length and stays on its header line.
  std::replace(text.begin(), text.end(), '\r', ' ');
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

// `text` as RFC 2047 encoded words (UTF-8, B encoding) when it is not ASCII;
// words are cut between code points and folded onto continuation lines.
std::string encode_header_text(const std::string& text) {
  // ASCII text is returned unchanged, with no encoded words.
  if (is_ascii(text)) return text;
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    // Take at most 45 bytes; the loop below moves `end` back while it points at a UTF-8
    // continuation byte (10xxxxxx), so no code point is split across two words.
    std::size_t end = std::min(start + ENCODED_WORD_BYTES, text.size());
    // Back up to the first byte of a code point.
    while (end < text.size() && end > start + 1 &&
           (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
      --end;
    // Words after the first go on a continuation line: CRLF plus a space folds the header.
    if (!out.empty()) out += "\r\n ";
    out += "=?utf-8?b?" + base64(text.substr(start, end - start)) + "?=";
    start = end;
  }
  return out;
}

std::string text_member(const nlohmann::ordered_json& section, const char* name) {
  // A missing member or a non-object section reads as empty text; non-string values come back as
  // their JSON text, so a port given as 587 would read "587".
  if (!section.is_object() || !section.contains(name)) return "";
  const auto& value = section.at(name);
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  return value.dump();
}

bool flag_member(const nlohmann::ordered_json& section, const char* name) {
  if (!section.is_object() || !section.contains(name)) return false;
  const auto& value = section.at(name);
  if (value.is_boolean()) return value.get<bool>();
  // Numbers count as set when non-zero and strings when non-empty, so any non-empty string counts
  // as set; arrays, objects and null count as unset.
  if (value.is_number()) return value.get<double>() != 0;
  if (value.is_string()) return !value.get<std::string>().empty();
  return false;
}

const nlohmann::ordered_json& section(const nlohmann::ordered_json& settings, const char* name) {
  // A function-local static, so the reference returned for a missing or non-object section stays
  // valid after the call.
  static const nlohmann::ordered_json EMPTY = nlohmann::ordered_json::object();
  if (settings.is_object() && settings.contains(name) && settings.at(name).is_object())
    return settings.at(name);
  return EMPTY;
}

std::vector<std::string> recipients(const nlohmann::ordered_json& email) {
  std::vector<std::string> list;
  // `to` may be one string or an array; array entries that are not strings are added as their JSON
  // text.
  if (!email.contains("to")) return list;
  const auto& to = email.at("to");
  if (to.is_string()) {
    list.push_back(to.get<std::string>());
  } else if (to.is_array()) {
    for (const auto& address : to)
      list.push_back(address.is_string() ? address.get<std::string>() : address.dump());
  }
  return list;
}

// The date in the form of RFC 5322 ("Wed, 16 Dec 2026 09:52:54 +0000"),
// English names whatever the locale.
std::string rfc5322_date(std::time_t when) {
  static constexpr const char* DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm local{};
  localtime_r(&when, &local);
  // tm_gmtoff is in seconds east of UTC; an offset of -330 minutes has magnitude 330 and prints
  // "-0530".
  const long offset_minutes = local.tm_gmtoff / 60;
  const long magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  return fmt::format("{}, {:02d} {} {} {:02d}:{:02d}:{:02d} {}{:02d}{:02d}", DAYS[local.tm_wday],
                     local.tm_mday, MONTHS[local.tm_mon], local.tm_year + 1900, local.tm_hour,
                     local.tm_min, local.tm_sec, offset_minutes < 0 ? '-' : '+', magnitude / 60,
                     magnitude % 60);
}

// The domain of the sender's address ("a@b.net" or "Name <a@b.net>"), for
// the Message-ID; "quelmo.invalid" when it has none.
std::string sender_domain(const std::string& from) {
  const auto at = from.rfind('@');
  if (at == std::string::npos) return "quelmo.invalid";
  std::string domain;
  for (std::size_t i = at + 1; i < from.size(); ++i) {
    const char c = from[i];
    const bool allowed = std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-';
    if (!allowed) break;
    domain += c;
  }
  return domain.empty() ? "quelmo.invalid" : domain;
}

// This host's fully qualified name for EHLO, or its plain name.
std::string local_fqdn() {
  char name[256] = {};
  // One byte less than the buffer, so the zeroed array always keeps a terminating NUL even if the
  // name is cut.
  if (gethostname(name, sizeof name - 1) != 0) return "localhost";
  addrinfo hints{};
  hints.ai_flags = AI_CANONNAME;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string result = name;
  if (getaddrinfo(name, nullptr, &hints, &found) == 0) {
    // The canonical name is used only when it contains a dot, i.e. is fully qualified; otherwise
    // the plain host name stays.
    if (found && found->ai_canonname && std::strchr(found->ai_canonname, '.'))
      result = found->ai_canonname;
    freeaddrinfo(found);
  }
  return result;
}

// The only mechanisms the password is given to. libcurl would otherwise also
// use DIGEST-MD5, NTLM and others a server offers.
constexpr const char* LOGIN_MECHANISMS = "AUTH=PLAIN;AUTH=LOGIN;AUTH=CRAM-MD5";

// What the SMTP dialogue showed about the login, read from libcurl's trace
// of the commands it sent and the replies it got. libcurl skips AUTH without
// a word when the server offers none; this is how that is noticed. The trace
// holds the credentials: nothing of it is kept or logged beyond these flags.
struct LoginWatch {
  bool required = false;       // a user name and a password are set
  bool auth_sent = false;      // an AUTH command went out
  bool authenticated = false;  // ... and the server answered 235
  bool refused = false;        // the message was held back for want of a login

  // True when the message may go: no login was asked for, or it succeeded.
  bool may_send() {
    // When the login is not needed or has succeeded, nothing is recorded; otherwise `refused`
    // remembers why the transfer stopped, for deliver's reason text.
    if (!required || authenticated) return true;
    refused = true;
    return false;
  }
};

// libcurl calls this with each traced chunk; HEADER_OUT carries the commands sent and HEADER_IN
// the server's replies. A 235 counts only after an AUTH went out. It must return 0.
int watch_login(CURL*, curl_infotype type, char* data, std::size_t size, void* user) {
  auto* watch = static_cast<LoginWatch*>(user);
  const std::string_view line(data, size);
  if (type == CURLINFO_HEADER_OUT && line.starts_with("AUTH ")) {
    watch->auth_sent = true;
  } else if (type == CURLINFO_HEADER_IN && watch->auth_sent && line.starts_with("235")) {
    watch->authenticated = true;
  }
  return 0;
}

// Runs after the greeting, STARTTLS and AUTH, before MAIL FROM.
int before_mail(void* user, char*, char*, int, int) {
  // Aborting here makes curl_easy_perform fail before MAIL FROM; may_send has already set
  // `refused`.
  return static_cast<LoginWatch*>(user)->may_send() ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
}

// Reading state for read_upload: the message, how far it has been handed to libcurl, and the login
// flags checked before the first byte.
struct Upload {
  const std::string& data;
  LoginWatch& login;
  std::size_t offset = 0;
};

std::size_t read_upload(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* upload = static_cast<Upload*>(user);
  // A second guard: not one byte of the message without the login asked for.
  if (upload->offset == 0 && !upload->login.may_send()) return CURL_READFUNC_ABORT;
  // The last call copies the remainder; once offset reaches the size it returns 0, which tells
  // libcurl the message has ended.
  const std::size_t n = std::min(size * count, upload->data.size() - upload->offset);
  std::memcpy(buffer, upload->data.data() + upload->offset, n);
  upload->offset += n;
  return n;
}

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Sends `message`; "" on success, otherwise why not.
std::string deliver(const nlohmann::ordered_json& settings, const std::string& message,
                    const EmailTransport& transport) {
  static std::once_flag curl_ready;
  // curl_global_init is not thread-safe, so it runs once per process however many threads send.
  std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  const auto& smtp = section(settings, "smtp");
  const auto& email = section(settings, "email");
  const std::string host = text_member(smtp, "host");
  // These characters would change how the host is read inside the URL built below, so such a host
  // is refused rather than sent.
  if (host.empty() || host.find_first_of("/@?#[] \t\r\n") != std::string::npos)
    return "invalid SMTP host \"" + header_value(host) + "\"";
  // The port must be a JSON integer; a string or fraction is refused here, not converted.
  if (!smtp.contains("port") || !smtp.at("port").is_number_integer()) return "invalid SMTP port";
  const long port = smtp.at("port").get<long>();
  const bool implicit_tls = flag_member(smtp, "use_tls");
  // Implicit TLS wins: with both flags set, no STARTTLS is requested on top of it.
  const bool starttls = !implicit_tls && flag_member(smtp, "use_starttls");
  const std::string user = text_member(smtp, "username");
  const std::string password = text_member(smtp, "password");

  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return "cannot start the SMTP client";
  CURL* handle = curl.get();

  // libcurl takes the URL's path as the domain it announces in EHLO, so this host's name is
  // URL-escaped and put there.
  std::unique_ptr<char, decltype(&curl_free)> domain(
      curl_easy_escape(handle, local_fqdn().c_str(), 0), &curl_free);
  // A host with a colon is taken for an IPv6 literal and bracketed, so its colons are not read as
  // the port separator.
  const std::string host_part = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  const std::string url = fmt::format("{}://{}:{}/{}", implicit_tls ? "smtps" : "smtp", host_part,
                                      port, domain ? domain.get() : "localhost");

  std::unique_ptr<curl_slist, ListDeleter> rcpt;
  for (const auto& address : recipients(email)) {
    curl_slist* grown = curl_slist_append(rcpt.get(), ("<" + address + ">").c_str());
    if (!grown) return "out of memory";
    // curl_slist_append returns the same head once the list exists, so the old owner is released
    // first; resetting without it would free the list still in use.
    rcpt.release();
    rcpt.reset(grown);
  }

  char error_text[CURL_ERROR_SIZE] = {};
  LoginWatch login{.required = !user.empty() && !password.empty()};
  Upload upload{message, login};
  // One value in seconds serves the connect limit, each server reply wait and the stall window
  // below.
  const long timeout = static_cast<long>(transport.timeout.count());
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  // An empty proxy keeps proxy environment variables from rerouting SMTP.
  curl_easy_setopt(handle, CURLOPT_PROXY, "");
  // No signals are used for timeouts, which is needed when several threads send at once.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, timeout);
  curl_easy_setopt(handle, CURLOPT_SERVER_RESPONSE_TIMEOUT, timeout);
  // Less than 1 byte per second for `timeout` seconds, e.g. 10 s, aborts a stalled transfer.
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, timeout);
  // CURLUSESSL_ALL makes STARTTLS mandatory; with "smtps" the scheme alone gives TLS, so NONE here
  // does not mean clear text.
  curl_easy_setopt(handle, CURLOPT_USE_SSL, starttls ? CURLUSESSL_ALL : CURLUSESSL_NONE);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!transport.ca_file.empty())
    curl_easy_setopt(handle, CURLOPT_CAINFO, transport.ca_file.c_str());
  if (login.required) {
    curl_easy_setopt(handle, CURLOPT_USERNAME, user.c_str());
    curl_easy_setopt(handle, CURLOPT_PASSWORD, password.c_str());
    curl_easy_setopt(handle, CURLOPT_LOGIN_OPTIONS, LOGIN_MECHANISMS);
  }
  // The trace goes to watch_login only, never to a log.
  curl_easy_setopt(handle, CURLOPT_DEBUGFUNCTION, &watch_login);
  curl_easy_setopt(handle, CURLOPT_DEBUGDATA, &login);
  // Verbose mode is what makes libcurl call the debug function; without it LoginWatch would never
  // see AUTH or 235.
  curl_easy_setopt(handle, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(handle, CURLOPT_PREREQFUNCTION, &before_mail);
  curl_easy_setopt(handle, CURLOPT_PREREQDATA, &login);
  const std::string from = "<" + text_member(email, "from") + ">";
  curl_easy_setopt(handle, CURLOPT_MAIL_FROM, from.c_str());
  curl_easy_setopt(handle, CURLOPT_MAIL_RCPT, rcpt.get());
  // Delivery goes on when some recipients are refused, as long as one is accepted.
  curl_easy_setopt(handle, CURLOPT_MAIL_RCPT_ALLLOWFAILS, 1L);
  curl_easy_setopt(handle, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(handle, CURLOPT_READFUNCTION, &read_upload);
  curl_easy_setopt(handle, CURLOPT_READDATA, &upload);
  curl_easy_setopt(handle, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.size()));

  const CURLcode result = curl_easy_perform(handle);
  // Checked before the result code, since an abort by either guard would otherwise surface as a
  // generic libcurl error.
  if (login.refused) return "the server offers no authentication; not sending without login";
  if (result == CURLE_OK) return "";
  // A login denial with no AUTH ever sent means the server shares none of the three allowed
  // mechanisms.
  if (result == CURLE_LOGIN_DENIED && login.required && !login.auth_sent)
    return "the server offers none of the mechanisms PLAIN, LOGIN, CRAM-MD5";
  // libcurl's detailed message, often the server's reply, is preferred; the generic text for the
  // code is the fallback.
  return error_text[0] ? error_text : curl_easy_strerror(result);
}

}  // namespace

bool smtp_encrypted(const nlohmann::ordered_json& settings) {
  if (!settings.is_object() || !settings.contains("smtp")) return false;
  const auto& smtp = settings.at("smtp");
  // Either flag counts; both come from flag_member, so a non-empty string also counts.
  return flag_member(smtp, "use_tls") || flag_member(smtp, "use_starttls");
}

std::string compose_email(const nlohmann::ordered_json& settings, const std::string& subject,
                          const std::string& body_text, const std::string& body_html) {
  const auto& email = section(settings, "email");
  // A random boundary, so the body text is unlikely to contain the delimiter line.
  const std::string boundary = "===============quelmo" + random_hex(12) + "==";
  const auto to = recipients(email);
  std::string to_header;
  // Addresses are joined by ", ": ["a", "b"] gives "a, b".
  for (const auto& address : to) to_header += (to_header.empty() ? "" : ", ") + address;

  std::string message;
  message += "Content-Type: multipart/alternative; boundary=\"" + boundary + "\"\r\n";
  message += "MIME-Version: 1.0\r\n";
  // Many servers and spam filters refuse or mark a message without these.
  message += "Date: " + rfc5322_date(std::time(nullptr)) + "\r\n";
  // The random part is 16 hex-encoded random bytes, at the sender's domain or "quelmo.invalid".
  message += "Message-ID: <" + random_hex(16) + "@" +
             sender_domain(header_value(text_member(email, "from"))) + ">\r\n";
  // The prefix and the subject are joined by one space, made single-line, then encoded if
  // non-ASCII.
  message +=
      "Subject: " +
      encode_header_text(header_value(text_member(email, "subject_prefix") + " " + subject)) +
      "\r\n";
  message += "From: " + header_value(text_member(email, "from")) + "\r\n";
  message += "To: " + header_value(to_header) + "\r\n";
  // The blank line ends the headers; each part below opens with its delimiter, and the closing
  // delimiter has the trailing "--".
  message += "\r\n";
  message += "--" + boundary + "\r\n" + mime_part("text/plain", body_text);
  message += "--" + boundary + "\r\n" + mime_part("text/html", body_html);
  message += "--" + boundary + "--\r\n";
  return message;
}

std::string email_setup_problem(const nlohmann::ordered_json& settings) {
  const std::string host = text_member(section(settings, "smtp"), "host");
  // Checks run in this order and only the first problem found is reported.
  if (host.empty()) return "No SMTP server is set: set one under Settings first.";
  if (host == PLACEHOLDER_SMTP_HOST) {
    return std::string("The SMTP server is still the example ") + PLACEHOLDER_SMTP_HOST +
           ": set the real one under Settings first.";
  }
  if (recipients(section(settings, "email")).empty())
    return "No recipient is set: add one under Settings first.";
  return "";
}

std::string send_email_reporting(const nlohmann::ordered_json& settings, const std::string& subject,
                                 const std::string& body_text, const std::string& body_html,
                                 const EmailTransport& transport) {
  auto logger = log::get("alerting.email");
  std::string failure;
  try {
    // Composing happens inside the try, so an exception from either step becomes the reported
    // reason instead of leaving the function.
    failure = deliver(settings, compose_email(settings, subject, body_text, body_html), transport);
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (!failure.empty()) {
    logger->error("Failed to send alert email: {}", failure);
    return failure;
  }
  logger->info("Alert email sent: {}", subject);
  return "";
}

bool send_email(const nlohmann::ordered_json& settings, const std::string& subject,
                const std::string& body_text, const std::string& body_html,
                const EmailTransport& transport) {
  // Only the empty reason counts as success; the reason has already been logged.
  return send_email_reporting(settings, subject, body_text, body_html, transport).empty();
}

// ---- HTML layouts ----

const char* const STYLE =
    "body { font-family: Arial, sans-serif; background: #f4f4f4; margin: 0; padding: 20px; }\n"
    ".card { background: #fff; border-radius: 8px; padding: 24px; max-width: 640px; "
    "margin: 0 auto; border-left: 5px solid {accent}; }\n"
    ".header { font-size: 20px; font-weight: bold; color: {accent}; margin-bottom: 4px; }\n"
    ".sub { color: #666; font-size: 13px; margin-bottom: 20px; }\n"
    "table { width: 100%; border-collapse: collapse; font-size: 14px; }\n"
    "th { text-align: left; padding: 8px 10px; background: #f0f0f0; font-size: 11px; "
    "text-transform: uppercase; letter-spacing: 1px; color: #666; }\n"
    "td { padding: 8px 10px; border-bottom: 1px solid #eee; }\n"
    ".badge { display: inline-block; padding: 2px 8px; border-radius: 4px; font-size: 11px; "
    "font-weight: bold; }\n"
    ".badge-red { background: #fee; color: #c00; }\n"
    ".badge-green { background: #efe; color: #060; }\n"
    ".badge-yellow { background: #ffe; color: #960; }\n"
    ".footer { margin-top: 20px; font-size: 12px; color: #999; text-align: center; }\n";

std::string html_escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        // The apostrophe becomes a numeric reference, which HTML parsers read the same in any
        // version.
        out += "&#x27;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string badge_red(const std::string& text) {
  return "<span class=\"badge badge-red\">" + html_escape(text) + "</span>";
}

std::string badge_green(const std::string& text) {
  return "<span class=\"badge badge-green\">" + html_escape(text) + "</span>";
}

namespace {

// Every "{accent}" in STYLE is replaced by the colour, e.g. "#c0392b"; the search restarts at the
// replacement point.
std::string filled_style(const std::string& accent) {
  std::string style = STYLE;
  const std::string mark = "{accent}";
  for (auto at = style.find(mark); at != std::string::npos; at = style.find(mark, at))
    style.replace(at, mark.size(), accent);
  return style;
}

std::string html_card(const Clock& clock, const char* mark, const std::string& title,
                      const std::string& subtitle, const std::vector<HtmlRow>& rows,
                      const std::string& accent) {
  std::string html = "<html>\n<head><style>\n" + filled_style(accent) +
                     "</style></head>\n<body>\n<div class=\"card\">\n";
  html += std::string("  <div class=\"header\">") + mark + " " + html_escape(title) + "</div>\n";
  html += "  <div class=\"sub\">" + html_escape(subtitle) + "</div>\n";
  html += "  <table><tbody>\n";
  for (const auto& row : rows) {
    // The label is escaped but value_html goes in unchanged, so callers must escape or badge it
    // beforehand.
    html += "    <tr><td><strong>" + html_escape(row.label) + "</strong></td><td>" +
            row.value_html + "</td></tr>\n";
  }
  html += "  </tbody></table>\n";
  // The footer shows the clock's current local time at building, not the time the alert arose.
  html += "  <div class=\"footer\">Quelmo Switch Monitor \u00b7 " + local_time_text(clock.now()) +
          "</div>\n</div>\n</body>\n</html>\n";
  return html;
}

}  // namespace

std::string html_alert(const Clock& clock, const std::string& title, const std::string& subtitle,
                       const std::vector<HtmlRow>& rows, const std::string& accent) {
  // The warning-sign character is put in the header before the escaped title; the caller's accent
  // defaults to red.
  return html_card(clock, "\u26a0", title, subtitle, rows, accent);
}

std::string html_recovery(const Clock& clock, const std::string& title, const std::string& subtitle,
                          const std::vector<HtmlRow>& rows) {
  // The check mark and the fixed green accent; callers cannot pick another colour.
  return html_card(clock, "\u2713", title, subtitle, rows, ACCENT_GREEN);
}

}  // namespace quelmo
