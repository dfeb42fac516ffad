// E-mail delivery and the HTML layouts of alert and recovery messages.
//
// `send_email` is the one way the program sends mail: a two-part message
// (plain text, then HTML) over SMTP through libcurl, with the SMTP and
// e-mail members of the alert settings. It keeps no shared state: calls from
// several threads run independently, each on its own connection.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "common/time_text.h"

namespace quelmo {

// How `send_email` reaches the server beyond what the settings say.
struct EmailTransport {
  // PEM file of the authorities to trust; empty: the system's authorities.
  std::string ca_file{};
  // Limit for connecting and for each wait on the server.
  std::chrono::seconds timeout{10};
};

// Composes the message for `settings` (members "smtp" and "email" of the
// alert settings) and sends it: implicit TLS when "use_tls", otherwise plain
// with STARTTLS when "use_starttls"; the certificate is checked against the
// authorities and the host name; AUTH only when both user name and password
// are set, and then by PLAIN, LOGIN or CRAM-MD5 only, and never a message
// without it: a server that offers no AUTH (or none of these mechanisms)
// gets no MAIL FROM and the call fails. One attempt. Returns true when the
// server accepted the message
// (logged "Alert email sent: {subject}"), false on any failure (logged at
// error level "Failed to send alert email: {reason}"). Never throws for
// network or server errors.
// True when the "smtp" section of `settings` asks for implicit TLS or
// STARTTLS, so that a password is never sent in clear.
bool smtp_encrypted(const nlohmann::ordered_json& settings);

bool send_email(const nlohmann::ordered_json& settings, const std::string& subject,
                const std::string& body_text, const std::string& body_html,
                const EmailTransport& transport = {});

// As `send_email`, but gives the reason of a failure ("" when the server
// accepted the message): the server's own refusal where it gave one. The
// text never holds the password.
std::string send_email_reporting(const nlohmann::ordered_json& settings, const std::string& subject,
                                 const std::string& body_text, const std::string& body_html,
                                 const EmailTransport& transport = {});

// Why mail cannot go out with these settings, before trying: no SMTP host,
// the example host of the default settings, or no recipient. "" when
// nothing is missing.
std::string email_setup_problem(const nlohmann::ordered_json& settings);

// The MIME message `send_email` sends, CRLF line ends: multipart/alternative
// with text/plain then text/html, each us-ascii 7bit when pure ASCII and
// utf-8 base64 otherwise; Subject "{prefix} {subject}" (RFC 2047 encoded
// words when not ASCII), Date (RFC 5322, local time), Message-ID (random,
// at the sender's domain), From, To ("a, b").
std::string compose_email(const nlohmann::ordered_json& settings, const std::string& subject,
                          const std::string& body_text, const std::string& body_html);

// ---- HTML layouts ----

inline constexpr const char* ACCENT_RED = "#c0392b";
inline constexpr const char* ACCENT_ORANGE = "#e67e22";
inline constexpr const char* ACCENT_GREEN = "#27ae60";

// The style sheet of both layouts, with "{accent}" where the accent colour
// goes.
extern const char* const STYLE;

// One table row: a label (plain text, escaped by the layout) and a value
// that is already HTML (escape text with html_escape, or use a badge).
struct HtmlRow {
  std::string label;
  std::string value_html;
};

// `text` with &, <, >, " and ' replaced by character references.
std::string html_escape(const std::string& text);

// The program's badges around escaped `text`: a span of class
// "badge badge-red" / "badge badge-green".
std::string badge_red(const std::string& text);
std::string badge_green(const std::string& text);

// The alert layout: a card with "⚠ {title}", the subtitle, a table of the
// rows and the footer "Quelmo Switch Monitor · {time}", `clock`'s local time.
// Title and subtitle are plain text and escaped.
std::string html_alert(const Clock& clock, const std::string& title, const std::string& subtitle,
                       const std::vector<HtmlRow>& rows, const std::string& accent = ACCENT_RED);

// The recovery layout: the same with "✓" and the green accent.
std::string html_recovery(const Clock& clock, const std::string& title, const std::string& subtitle,
                          const std::vector<HtmlRow>& rows);

}  // namespace quelmo
