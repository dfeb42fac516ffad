// A real SMTP server for tests: aiosmtpd (tests/sim/smtp_server.py) on
// 127.0.0.1 and an ephemeral port, plain, STARTTLS or implicit TLS,
// optionally with AUTH, with a certificate authority made for this server
// alone (ca_file()). Every accepted message is parsed by Python's email
// package and can be read back with messages().
//
//   SmtpServer smtp({.tls = SmtpServer::Tls::starttls, .user = "u", .password = "p"});
//   ... send to 127.0.0.1:smtp.port() trusting smtp.ca_file() ...
//   auto received = smtp.wait_for_messages(1);
//
// The constructor returns once the server listens; the destructor stops it
// by its PID and waits for it. Not thread-safe: one test thread owns it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace quelmo::test {

// One message as the server received and parsed it.
struct ReceivedEmail {
  struct Part {
    std::string content_type;       // "text/plain", "text/html"
    std::string charset;            // "us-ascii", "utf-8"
    std::string transfer_encoding;  // "7bit", "base64"
    std::string text;               // decoded, line ends as LF
  };
  std::string mail_from;                                     // envelope sender
  std::vector<std::string> rcpt_tos;                         // accepted envelope recipients
  std::string content_type;                                  // of the whole message
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  std::string subject_raw;                                   // the header as sent
  std::string subject;                                       // encoded words decoded
  std::vector<Part> parts;                                   // leaf parts in order
  std::string raw;                                           // the whole message

  // The first header of that name (case-insensitive); "" when absent.
  std::string header(const std::string& name) const;
  bool has_header(const std::string& name) const;
};

// One SMTP command the server saw. AUTH carries only its mechanism; a login
// that succeeded is followed by the pseudo-command "AUTHENTICATED".
struct SmtpCommand {
  int session = 0;  // 1 for the first connection, 2 for the next...
  std::string command;
  std::string arg;
};

class SmtpServer {
 public:
  enum class Tls { none, starttls, implicit };
  enum class Certificate { good, wrong_host, unknown_authority };

  struct Options {
    Tls tls = Tls::none;
    // good: for 127.0.0.1 and localhost, signed by ca_file(); wrong_host:
    // for another name, signed by ca_file(); unknown_authority: for
    // 127.0.0.1, signed by an authority the client is not given.
    Certificate certificate = Certificate::good;
    bool require_starttls = false;
    // When both are set, only this pair is accepted by AUTH; otherwise
    // every login fails.
    std::string user{};
    std::string password{};
    bool auth_require_tls = false;
    // The AUTH mechanisms the EHLO answer offers, space-separated; "" for no
    // AUTH line at all. PLAIN, LOGIN and CRAM-MD5 work; other names (such as
    // "DIGEST-MD5 NTLM") are offered but refused.
    std::string auth_mechanisms = "PLAIN LOGIN";
    std::vector<std::string> reject_recipients{};  // refused with 550
    double data_delay_seconds = 0;                 // pause before answering DATA
  };

  // Throws std::runtime_error when the server does not start listening
  // within 20 seconds.
  SmtpServer() : SmtpServer(Options{}) {}
  explicit SmtpServer(Options options);
  ~SmtpServer();
  SmtpServer(const SmtpServer&) = delete;
  SmtpServer& operator=(const SmtpServer&) = delete;

  int port() const { return port_; }
  // PEM file of the authority that signed the server's certificate (the
  // "good" and "wrong_host" ones).
  std::string ca_file() const;

  // Messages accepted so far, oldest first.
  std::vector<ReceivedEmail> messages() const;
  // Waits until at least `count` messages arrived (or the time is up) and
  // returns them all.
  std::vector<ReceivedEmail> wait_for_messages(
      std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // Commands seen so far, in order.
  std::vector<SmtpCommand> commands() const;
  bool saw_command(const std::string& command) const;

  // Stops the server and waits for it; its port goes silent.
  void stop();

 private:
  std::string dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// A loopback TCP port on which nothing listens at the moment of the call.
int unused_loopback_port();

}  // namespace quelmo::test
