// E-mail delivery against a real aiosmtpd server on loopback: the composed
// MIME message as a real parser sees it, each TLS mode, AUTH (never skipped,
// only by safe mechanisms), certificate checks, refused recipients and
// unreachable or silent servers; and the HTML layouts.
#include "alerting/email.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <regex>

#include "alerting/alert_files.h"
#include "support/smtp_server.h"
#include "support/test_app.h"

namespace quelmo {
namespace {

using nlohmann::ordered_json;
using test::LogCapture;
using test::SmtpServer;

// SUBJECT holds a non-ASCII dash, so the Subject header must be encoded on the wire; tests compare
// the decoded subject with "[Quelmo] " + SUBJECT.
const std::string SUBJECT = "Interface Down \u2014 sw1 / Gi1/0/1";

// Builds settings from default_alert_config aimed at the loopback test server, with TLS off and
// empty credentials by default. It always names two recipients, so a test that refuses one of them
// can still see the other delivered.
ordered_json settings_for(int port, bool use_tls = false, bool use_starttls = false,
                          std::string user = "", std::string password = "") {
  auto settings = default_alert_config();
  settings["smtp"]["host"] = "127.0.0.1";
  settings["smtp"]["port"] = port;
  settings["smtp"]["use_tls"] = use_tls;
  settings["smtp"]["use_starttls"] = use_starttls;
  settings["smtp"]["username"] = user;
  settings["smtp"]["password"] = password;
  settings["email"]["from"] = "quelmo@test.invalid";
  settings["email"]["to"] = {"ops@test.invalid", "noc@test.invalid"};
  return settings;
}

// Counts the captured lines that contain text anywhere, so a test can require a failure to be
// logged exactly once rather than merely present.
int count_lines(const LogCapture& logs, const std::string& text) {
  int count = 0;
  for (const auto& line : logs.lines()) count += line.find(text) != std::string::npos;
  return count;
}

// Sends two messages whose text and HTML parts swap which one holds non-ASCII characters, then
// checks what the server parsed: headers, envelope and each part's charset and transfer encoding,
// in both directions.
TEST(SendEmail, MessageHasTheSpecifiedHeadersPartsAndEnvelope) {
  SmtpServer smtp;
  LogCapture logs;
  // Here the HTML is non-ASCII and the plain text is ASCII; the second message has it the other
  // way round.
  const std::string html = "<p>\u26a0 caf\u00e9</p>";
  ASSERT_TRUE(send_email(settings_for(smtp.port()), SUBJECT, "line one\nline two", html));
  ASSERT_TRUE(send_email(settings_for(smtp.port()), "Plain subject", "caf\u00e9", "<p>ascii</p>"));
  const auto received = smtp.wait_for_messages(2);
  ASSERT_EQ(received.size(), 2u);

  const auto& first = received[0];
  EXPECT_EQ(first.subject, "[Quelmo] " + SUBJECT);
  // rfind(prefix, 0) == 0 is a prefix test: the raw header must start with a base64 encoded word
  // because SUBJECT is not ASCII.
  EXPECT_EQ(first.subject_raw.rfind("=?utf-8?b?", 0), 0u) << first.subject_raw;
  EXPECT_EQ(first.header("From"), "quelmo@test.invalid");
  EXPECT_EQ(first.header("To"), "ops@test.invalid, noc@test.invalid");
  // Servers and filters refuse mail without a date and a message id: both
  // are there, the date is now, the id unique to each message.
  for (const auto& mail : received) {
    std::tm parsed{};
    const std::string date = mail.header("Date");
    // The date must parse in the RFC 5322 form, and strptime's returned pointer must sit on the
    // terminator, so no trailing text is allowed.
    const char* end = strptime(date.c_str(), "%a, %d %b %Y %H:%M:%S %z", &parsed);
    ASSERT_NE(end, nullptr) << date;
    EXPECT_EQ(*end, '\0') << date;
    // timegm reads the fields as if they were UTC, so subtracting the parsed offset gives the real
    // instant; e.g. 12:00:00 +0200 gives 12:00 UTC minus 7200 s, which is 10:00 UTC.
    const std::time_t sent = timegm(&parsed) - parsed.tm_gmtoff;
    // Allows up to 60 seconds between the header's time and the check, in either direction.
    EXPECT_LE(std::abs(std::time(nullptr) - sent), 60) << date;
    // The id must be exactly 32 lowercase hex digits at the sender's domain.
    EXPECT_TRUE(
        std::regex_match(mail.header("Message-ID"), std::regex(R"(<[0-9a-f]{32}@test\.invalid>)")))
        << mail.header("Message-ID");
  }
  EXPECT_NE(received[0].header("Message-ID"), received[1].header("Message-ID"));
  EXPECT_EQ(first.mail_from, "quelmo@test.invalid");
  EXPECT_EQ(first.rcpt_tos, (std::vector<std::string>{"ops@test.invalid", "noc@test.invalid"}));
  EXPECT_EQ(first.content_type, "multipart/alternative");
  ASSERT_EQ(first.parts.size(), 2u);
  EXPECT_EQ(first.parts[0].content_type, "text/plain");
  // Each part is judged on its own: ASCII-only text goes out as us-ascii 7bit, non-ASCII text as
  // utf-8 base64.
  EXPECT_EQ(first.parts[0].charset, "us-ascii");
  EXPECT_EQ(first.parts[0].transfer_encoding, "7bit");
  EXPECT_EQ(first.parts[0].text, "line one\nline two");
  EXPECT_EQ(first.parts[1].content_type, "text/html");
  EXPECT_EQ(first.parts[1].charset, "utf-8");
  EXPECT_EQ(first.parts[1].transfer_encoding, "base64");
  EXPECT_EQ(first.parts[1].text, html);

  const auto& second = received[1];
  // The raw header equals the plain text, so an ASCII subject is sent without encoding.
  EXPECT_EQ(second.subject_raw, "[Quelmo] Plain subject");
  ASSERT_EQ(second.parts.size(), 2u);
  EXPECT_EQ(second.parts[0].charset, "utf-8");
  EXPECT_EQ(second.parts[0].transfer_encoding, "base64");
  EXPECT_EQ(second.parts[0].text, "caf\u00e9");
  EXPECT_EQ(second.parts[1].charset, "us-ascii");
  EXPECT_EQ(second.parts[1].text, "<p>ascii</p>");

  // The log names the subject without the "[Quelmo] " prefix.
  EXPECT_TRUE(logs.contains("Alert email sent: " + SUBJECT));
  EXPECT_TRUE(logs.contains("Alert email sent: Plain subject"));
  // The greeting names this host, and the dialogue ends with QUIT.
  const auto commands = smtp.commands();
  ASSERT_FALSE(commands.empty());
  EXPECT_EQ(commands.front().command, "EHLO");
  EXPECT_FALSE(commands.front().arg.empty());
  EXPECT_EQ(commands.back().command, "QUIT");
}

// Each case starts its own server, so the STARTTLS and AUTH sightings belong to that one delivery.
TEST(SendEmail, DeliversInEachTlsModeWithAuthentication) {
  struct Case {
    const char* name;
    SmtpServer::Tls server_tls;
    bool use_tls;
    bool use_starttls;
    bool expect_starttls_command;
  };
  const Case cases[] = {
      {"plain", SmtpServer::Tls::none, false, false, false},
      {"starttls", SmtpServer::Tls::starttls, false, true, true},
      {"implicit", SmtpServer::Tls::implicit, true, false, false},
      // With implicit TLS the STARTTLS flag is not looked at.
      {"implicit ignores starttls", SmtpServer::Tls::implicit, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SmtpServer smtp({.tls = c.server_tls,
                     .require_starttls = c.server_tls == SmtpServer::Tls::starttls,
                     .user = "alerts",
                     .password = "pa55-word"});
    LogCapture logs;
    EXPECT_TRUE(
        send_email(settings_for(smtp.port(), c.use_tls, c.use_starttls, "alerts", "pa55-word"),
                   SUBJECT, "text", "<p>html</p>", {.ca_file = smtp.ca_file()}));
    const auto received = smtp.wait_for_messages(1);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].subject, "[Quelmo] " + SUBJECT);
    EXPECT_EQ(smtp.saw_command("STARTTLS"), c.expect_starttls_command);
    EXPECT_TRUE(smtp.saw_command("AUTH"));
    // The password must be absent from every captured line, on success as well as on failure.
    for (const auto& line : logs.lines()) EXPECT_EQ(line.find("pa55-word"), std::string::npos);
  }
}

TEST(SendEmail, AuthenticatesOnlyWithBothUserAndPassword) {
  SmtpServer smtp({.tls = SmtpServer::Tls::starttls, .user = "alerts", .password = "right"});
  // The same trust settings serve both sends to this one server.
  const EmailTransport trust{.ca_file = smtp.ca_file()};
  // A user name without a password: no AUTH, and this server takes the mail.
  EXPECT_TRUE(
      send_email(settings_for(smtp.port(), false, true, "alerts", ""), "s", "t", "h", trust));
  EXPECT_EQ(smtp.wait_for_messages(1).size(), 1u);
  EXPECT_FALSE(smtp.saw_command("AUTH"));

  LogCapture logs;
  // With a wrong password AUTH is tried and refused, and send_email returns false.
  EXPECT_FALSE(send_email(settings_for(smtp.port(), false, true, "alerts", "wrong-secret"), "s",
                          "t", "h", trust));
  EXPECT_TRUE(smtp.saw_command("AUTH"));
  // Read without waiting: the count is still the single message from the first send.
  EXPECT_EQ(smtp.messages().size(), 1u);
  EXPECT_EQ(count_lines(logs, "Failed to send alert email: "), 1);
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find("wrong-secret"), std::string::npos);
}

TEST(SendEmail, NeverSendsWithoutTheLoginItWasGiven) {
  // The server offers no AUTH at all: libcurl alone would skip the login.
  SmtpServer smtp({.auth_mechanisms = ""});
  LogCapture logs;
  // With credentials configured, the client must fail rather than deliver unauthenticated, and it
  // must do so before MAIL, so nothing is sent.
  EXPECT_FALSE(
      send_email(settings_for(smtp.port(), false, false, "alerts", "pa55-word"), "s", "t", "h"));
  EXPECT_EQ(count_lines(logs, "Failed to send alert email: the server offers no authentication"),
            1);
  EXPECT_FALSE(smtp.saw_command("AUTH"));
  EXPECT_FALSE(smtp.saw_command("MAIL"));
  EXPECT_TRUE(smtp.messages().empty());
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find("pa55-word"), std::string::npos);

  // Without credentials the same server takes the message.
  EXPECT_TRUE(send_email(settings_for(smtp.port()), "s", "t", "h"));
  EXPECT_EQ(smtp.wait_for_messages(1).size(), 1u);
}

TEST(SendEmail, LogsInOnlyByPlainLoginOrCramMd5) {
  struct Case {
    const char* offered;
    const char* expected_mechanism;  // nullptr: no AUTH, not sent
  };
  // DIGEST-MD5 and NTLM are mechanisms libcurl would pick first if allowed.
  const Case cases[] = {
      {"DIGEST-MD5 CRAM-MD5 PLAIN LOGIN", "CRAM-MD5"},
      {"DIGEST-MD5 NTLM PLAIN LOGIN", "PLAIN"},
      {"DIGEST-MD5 LOGIN", "LOGIN"},
      {"DIGEST-MD5 NTLM", nullptr},
  };
  // The cases fix the preference CRAM-MD5, then PLAIN, then LOGIN; e.g. "DIGEST-MD5 NTLM PLAIN
  // LOGIN" must end with a single AUTH PLAIN, and the DIGEST-MD5 and NTLM offers are never tried.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offered);
    SmtpServer smtp({.user = "alerts", .password = "pa55-word", .auth_mechanisms = c.offered});
    LogCapture logs;
    const bool sent =
        send_email(settings_for(smtp.port(), false, false, "alerts", "pa55-word"), "s", "t", "h");
    // Collects the argument of every AUTH command. The expected list has one entry, so any second
    // attempt after a first one would make the test fail.
    std::vector<std::string> mechanisms;
    for (const auto& command : smtp.commands())
      if (command.command == "AUTH") mechanisms.push_back(command.arg);
    if (c.expected_mechanism) {
      EXPECT_TRUE(sent);
      EXPECT_EQ(mechanisms, std::vector<std::string>{c.expected_mechanism});
      EXPECT_TRUE(smtp.saw_command("AUTHENTICATED"));
      EXPECT_EQ(smtp.wait_for_messages(1).size(), 1u);
    } else {
      // When none of the three allowed mechanisms is offered, no AUTH is sent, the failure names
      // the allowed set, and MAIL never follows.
      EXPECT_FALSE(sent);
      EXPECT_TRUE(mechanisms.empty());
      EXPECT_EQ(count_lines(logs,
                            "Failed to send alert email: the server offers none of the "
                            "mechanisms PLAIN, LOGIN, CRAM-MD5"),
                1);
      EXPECT_FALSE(smtp.saw_command("MAIL"));
      EXPECT_TRUE(smtp.messages().empty());
    }
  }
}

TEST(SendEmail, RefusesServersWhoseCertificateDoesNotCheckOut) {
  struct Case {
    const char* name;
    SmtpServer::Tls tls;
    SmtpServer::Certificate certificate;
    bool give_ca;
  };
  const Case cases[] = {
      {"starttls, wrong host", SmtpServer::Tls::starttls, SmtpServer::Certificate::wrong_host,
       true},
      {"starttls, unknown CA", SmtpServer::Tls::starttls,
       SmtpServer::Certificate::unknown_authority, true},
      {"implicit, wrong host", SmtpServer::Tls::implicit, SmtpServer::Certificate::wrong_host,
       true},
      {"implicit, unknown CA", SmtpServer::Tls::implicit,
       SmtpServer::Certificate::unknown_authority, true},
      // The system's authorities do not know the test authority.
      {"implicit, system authorities", SmtpServer::Tls::implicit, SmtpServer::Certificate::good,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SmtpServer smtp({.tls = c.tls, .certificate = c.certificate});
    LogCapture logs;
    // The client's TLS mode matches the server's (implicit for implicit, STARTTLS otherwise), so
    // each refusal comes from the certificate and not from a mode mismatch.
    const bool implicit = c.tls == SmtpServer::Tls::implicit;
    EXPECT_FALSE(send_email(settings_for(smtp.port(), implicit, !implicit), SUBJECT, "t", "h",
                            {.ca_file = c.give_ca ? smtp.ca_file() : ""}));
    EXPECT_EQ(count_lines(logs, "Failed to send alert email: "), 1);
    // No MAIL command means the session ended before any message was handed over.
    EXPECT_FALSE(smtp.saw_command("MAIL"));
    EXPECT_TRUE(smtp.messages().empty());
  }
}

TEST(SendEmail, RefusedRecipientsFailOnlyWhenNoneIsAccepted) {
  // The server refuses noc only; with ops still accepted the send succeeds, and the envelope lists
  // just ops.
  SmtpServer smtp({.reject_recipients = {"noc@test.invalid"}});
  EXPECT_TRUE(send_email(settings_for(smtp.port()), "one refused", "t", "h"));
  const auto received = smtp.wait_for_messages(1);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].rcpt_tos, std::vector<std::string>{"ops@test.invalid"});

  auto settings = settings_for(smtp.port());
  // Now the only recipient is the refused one, so the send fails, one failure is logged, and the
  // server's count stays at 1.
  settings["email"]["to"] = {"noc@test.invalid"};
  LogCapture logs;
  EXPECT_FALSE(send_email(settings, "all refused", "t", "h"));
  EXPECT_EQ(count_lines(logs, "Failed to send alert email: "), 1);
  EXPECT_EQ(smtp.messages().size(), 1u);
}

TEST(SendEmail, UnreachableOrSilentServerGivesFalse) {
  LogCapture logs;
  // Nothing listens on this port, so the connection itself fails.
  EXPECT_FALSE(send_email(settings_for(test::unused_loopback_port()), "s", "t", "h"));
  EXPECT_EQ(count_lines(logs, "Failed to send alert email: "), 1);

  // A server that accepts the connection and never greets.
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  // The one-second timeout bounds the wait for the greeting that never comes; the failure count
  // rises to 2.
  EXPECT_FALSE(send_email(settings_for(ntohs(address.sin_port)), "s", "t", "h",
                          {.timeout = std::chrono::seconds(1)}));
  EXPECT_EQ(count_lines(logs, "Failed to send alert email: "), 2);
  close(listener);
}

TEST(HtmlLayouts, AlertDocumentHasTheFixedStructure) {
  test::ManualClock clock;
  const std::string html =
      html_alert(clock, "Interface Down: <Gi1>", "sw & co (10.0.0.1) \u00b7 ",
                 {{"Status", badge_red("DOWN")}, {"Label <b>", html_escape("a\"b'")}});
  // Builds the expected stylesheet by putting html_alert's default accent in place of every
  // {accent}. The loop searches from the start each time, which ends because the replacement text
  // holds no placeholder.
  std::string style = STYLE;
  for (auto at = style.find("{accent}"); at != std::string::npos; at = style.find("{accent}"))
    style.replace(at, 8, "#c0392b");
  const std::string expected =
      "<html>\n<head><style>\n" + style +
      "</style></head>\n<body>\n<div class=\"card\">\n"
      "  <div class=\"header\">\u26a0 Interface Down: &lt;Gi1&gt;</div>\n"
      "  <div class=\"sub\">sw &amp; co (10.0.0.1) \u00b7 </div>\n"
      "  <table><tbody>\n"
      "    <tr><td><strong>Status</strong></td><td><span class=\"badge badge-red\">DOWN</span>"
      "</td></tr>\n"
      "    <tr><td><strong>Label &lt;b&gt;</strong></td><td>a&quot;b&#x27;</td></tr>\n"
      "  </tbody></table>\n"
      "  <div class=\"footer\">Quelmo Switch Monitor \u00b7 " +
      local_time_text(clock.now()) + "</div>\n</div>\n</body>\n</html>\n";
  EXPECT_EQ(html, expected);
  // Confirms the card rule carries the substituted accent in its left border.
  EXPECT_NE(style.find(".card { background: #fff; border-radius: 8px; padding: 24px; "
                       "max-width: 640px; margin: 0 auto; border-left: 5px solid #c0392b; }"),
            std::string::npos);
}

TEST(HtmlLayouts, RecoveryIsGreenAndAnEmptyTableKeepsItsFooter) {
  test::ManualClock clock;
  // Builds a recovery with no rows, to check an empty table.
  const std::string recovery = html_recovery(clock, "CPU Normal: 80%", "s", {});
  EXPECT_NE(recovery.find("<div class=\"header\">\u2713 CPU Normal: 80%</div>"), std::string::npos);
  EXPECT_NE(recovery.find("color: #27ae60;"), std::string::npos);
  // The alert accent must not appear anywhere in the recovery document.
  EXPECT_EQ(recovery.find("#c0392b"), std::string::npos);
  // With no rows, tbody stays empty and the footer still follows the table.
  EXPECT_NE(recovery.find("<table><tbody>\n  </tbody></table>\n  <div class=\"footer\">"),
            std::string::npos);
  // ACCENT_ORANGE, passed as the optional last argument, takes the place of the default accent.
  const std::string orange = html_alert(clock, "t", "s", {}, ACCENT_ORANGE);
  EXPECT_NE(orange.find("border-left: 5px solid #e67e22;"), std::string::npos);
}

// The reason of a failure is the server's own answer, never the password.
TEST(SendEmail, ReportsTheServersRefusal) {
  // Both recipients are refused, so none is accepted. A password is set with an empty user, which
  // per the earlier test means no AUTH; the secret must still stay out of the returned reason.
  SmtpServer smtp({.reject_recipients = {"ops@test.invalid", "noc@test.invalid"}});
  const std::string failure = send_email_reporting(
      settings_for(smtp.port(), false, false, "", "s3cret-pass"), SUBJECT, "text", "<p>html</p>");
  // send_email_reporting returns the failure text, which must include the server's 550 reply.
  EXPECT_NE(failure.find("550"), std::string::npos) << failure;
  EXPECT_EQ(failure.find("s3cret-pass"), std::string::npos) << failure;
  EXPECT_TRUE(smtp.messages().empty());

  // email_setup_problem checks the settings without contacting the server and returns "" when
  // nothing is wrong; otherwise the text must contain the case's fragment.
  struct Case {
    const char* host;
    nlohmann::ordered_json to;
    const char* problem;  // a part of the answer; "" for none
  };
  const Case cases[] = {{"127.0.0.1", {"ops@test.invalid"}, ""},
                        {"smtp.example.com", {"ops@test.invalid"}, "smtp.example.com"},
                        {"", {"ops@test.invalid"}, "No SMTP server"},
                        {"127.0.0.1", nlohmann::ordered_json::array(), "No recipient"}};
  for (const Case& c : cases) {
    auto settings = settings_for(smtp.port());
    settings["smtp"]["host"] = c.host;
    settings["email"]["to"] = c.to;
    const std::string problem = email_setup_problem(settings);
    // problem is a const char*, so it is wrapped in std::string to test for emptiness.
    if (std::string(c.problem).empty()) {
      EXPECT_EQ(problem, "") << c.host;
    } else {
      EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
    }
  }
  // The default configuration alone is never ready to send.
  EXPECT_NE(email_setup_problem(default_alert_config()), "");
}

}  // namespace
}  // namespace quelmo
