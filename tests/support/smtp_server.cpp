#include "support/smtp_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

#include "common/json_file.h"
#include "support/child_process.h"

namespace quelmo::test {
namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

// A CR is dropped only when an LF follows it, so "a\r\nb\r" becomes "a\nb\r"; a lone CR stays.
std::string to_lf(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

// Every field is read with at(), so a record that lacks any of them throws rather than giving an
// empty value.
ReceivedEmail parse_record(const nlohmann::json& record) {
  ReceivedEmail mail;
  mail.mail_from = record.at("mail_from").get<std::string>();
  mail.rcpt_tos = record.at("rcpt_tos").get<std::vector<std::string>>();
  mail.content_type = record.at("content_type").get<std::string>();
  for (const auto& header : record.at("headers"))
    mail.headers.emplace_back(header.at(0).get<std::string>(), header.at(1).get<std::string>());
  mail.subject_raw = record.at("subject_raw").get<std::string>();
  mail.subject = record.at("subject").get<std::string>();
  for (const auto& part : record.at("parts")) {
    mail.parts.push_back({part.at("content_type").get<std::string>(),
                          part.at("charset").get<std::string>(),
                          part.at("transfer_encoding").get<std::string>(),
                          to_lf(part.at("text").get<std::string>())});
  }
  mail.raw = record.at("raw").get<std::string>();
  return mail;
}

}  // namespace

std::string ReceivedEmail::header(const std::string& name) const {
  // The first header whose name matches, ignoring case, wins, so a repeated header yields its
  // first value.
  for (const auto& [key, value] : headers)
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  return "";
}

bool ReceivedEmail::has_header(const std::string& name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& header) {
    return strcasecmp(header.first.c_str(), name.c_str()) == 0;
  });
}

SmtpServer::SmtpServer(Options options) {
  char pattern[] = "/tmp/quelmo-smtp-XXXXXX";
  if (!mkdtemp(pattern)) throw std::runtime_error("cannot make a folder for the SMTP server");
  dir_ = pattern;

  std::vector<std::string> args = {"/usr/bin/python3",
                                   std::string(QUELMO_TEST_SOURCE_DIR) + "/sim/smtp_server.py",
                                   "--dir", dir_};
  args.push_back("--tls");
  // Any Tls value other than none and starttls maps to "implicit"; likewise, any certificate other
  // than the first two maps to "unknown-ca".
  args.push_back(options.tls == Tls::none       ? "none"
                 : options.tls == Tls::starttls ? "starttls"
                                                : "implicit");
  args.push_back("--certificate");
  args.push_back(options.certificate == Certificate::good         ? "good"
                 : options.certificate == Certificate::wrong_host ? "wrong-host"
                                                                  : "unknown-ca");
  if (options.require_starttls) args.push_back("--require-starttls");
  // Credentials reach the server only as a pair; if either is empty, no --auth flag is passed and
  // no login can match.
  if (!options.user.empty() && !options.password.empty()) {
    args.push_back("--auth");
    args.push_back(options.user + ":" + options.password);
  }
  if (options.auth_require_tls) args.push_back("--auth-require-tls");
  // The flag is always passed, so an empty string reaches the server as an empty mechanism list.
  args.push_back("--mechanisms=" + options.auth_mechanisms);
  for (const auto& address : options.reject_recipients) {
    args.push_back("--reject");
    args.push_back(address);
  }
  // Only a positive delay adds the flag, and to_string writes the double with six decimals, so 1.5
  // becomes "1.500000".
  if (options.data_delay_seconds > 0) {
    args.push_back("--delay");
    args.push_back(std::to_string(options.data_delay_seconds));
  }

  const std::string out = dir_ + "/server.log";
  pid_ = spawn_child(std::move(args), out);

  // Polls every 20 ms for up to 20 seconds; the ready file holds the port the server chose.
  const auto deadline = Steady::now() + std::chrono::seconds(20);
  while (Steady::now() < deadline) {
    if (fs::exists(dir_ + "/ready")) {
      port_ = std::stoi(read_text_file(dir_ + "/ready"));
      return;
    }
    // A child that ends before it is ready is reported with the contents of its log, so the error
    // shows why the script stopped.
    if (child_exited(pid_)) {
      pid_ = -1;
      throw std::runtime_error("SMTP server ended at start: " + read_text_file(out));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop();
  throw std::runtime_error("SMTP server did not listen within 20 seconds");
}

SmtpServer::~SmtpServer() {
  stop();
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

void SmtpServer::stop() {
  stop_child(pid_);
  pid_ = -1;
}

std::string SmtpServer::ca_file() const { return dir_ + "/certs/ca.pem"; }

std::vector<ReceivedEmail> SmtpServer::messages() const {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir_ + "/messages"))
    if (entry.path().extension() == ".json") files.push_back(entry.path());
  // The order comes from sorting file names as paths, so messages are returned in the order their
  // names sort.
  std::sort(files.begin(), files.end());
  std::vector<ReceivedEmail> result;
  for (const auto& file : files)
    result.push_back(parse_record(nlohmann::json::parse(read_text_file(file))));
  return result;
}

std::vector<ReceivedEmail> SmtpServer::wait_for_messages(std::size_t count,
                                                         std::chrono::milliseconds timeout) const {
  const auto deadline = Steady::now() + timeout;
  auto received = messages();
  // Re-reads the whole folder every 20 ms. On timeout it returns whatever has arrived, which can
  // be fewer than count, so callers must check the size.
  while (received.size() < count && Steady::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    received = messages();
  }
  return received;
}

std::vector<SmtpCommand> SmtpServer::commands() const {
  std::vector<SmtpCommand> result;
  const std::string log = dir_ + "/commands.jsonl";
  // Before the server logs its first command the file may not exist, and that gives an empty list
  // rather than an error.
  if (!fs::exists(log)) return result;
  std::istringstream lines(read_text_file(log));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    auto record = nlohmann::json::parse(line);
    // Any arg that is not a JSON string (null, for instance) becomes "".
    result.push_back({record.at("session").get<int>(), record.at("command").get<std::string>(),
                      record.at("arg").is_string() ? record.at("arg").get<std::string>() : ""});
  }
  return result;
}

bool SmtpServer::saw_command(const std::string& command) const {
  auto seen = commands();
  return std::any_of(seen.begin(), seen.end(),
                     [&](const SmtpCommand& c) { return c.command == command; });
}

int unused_loopback_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname then reads back into address.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) close(fd);
    throw std::runtime_error("cannot find a free loopback port");
  }
  close(fd);  // bound but never listening: connections to it are refused
  return ntohs(address.sin_port);
}

}  // namespace quelmo::test
