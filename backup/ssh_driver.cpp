#include "backup/ssh_driver.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <libssh/libssh.h>
#include <pcre2.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "common/json_file.h"
#include "common/utf8_text.h"

namespace quelmo {
namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr const char* MASK = "********";

std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool contains(const std::string& text, const char* word) {
  return text.find(word) != std::string::npos;
}
bool contains_any_case(const std::string& text, const char* word) {
  return lower(text).find(lower(word)) != std::string::npos;
}

std::string last_line(const std::string& text) {
  const auto feed = text.rfind('\n');
  return feed == std::string::npos ? text : text.substr(feed + 1);
}

// True when `pattern` (case-insensitive; "$" also before a final line feed)
// matches anywhere in `text`.
bool matches(const char* pattern, const std::string& text) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                                   PCRE2_CASELESS | PCRE2_UTF, &error, &offset, nullptr);
  if (code == nullptr) return false;
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(code, nullptr);
  const int found = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                                PCRE2_NO_UTF_CHECK, data, nullptr);
  pcre2_match_data_free(data);
  pcre2_code_free(code);
  return found >= 0;
}

// One SSH shell session and the dialogue's record.
class Dialogue {
 public:
  Dialogue(const SshLoginTarget& target, SshTimings timings, double poll_interval)
      : target_(target), timings_(timings), poll_interval_(poll_interval) {}
  ~Dialogue() { close(); }

  // Connects, checks the host key, logs in and opens the shell; the
  // failure's text otherwise.
  std::optional<std::string> open(long timeout_seconds, SshKnownHosts& known_hosts) {
    session_ = ssh_new();
    if (session_ == nullptr) return "SSH client could not start a session";
    const int port = target_.port;
    const int no = 0;
    ssh_options_set(session_, SSH_OPTIONS_HOST, target_.ip.c_str());
    ssh_options_set(session_, SSH_OPTIONS_PORT, &port);
    ssh_options_set(session_, SSH_OPTIONS_USER, target_.username.c_str());
    ssh_options_set(session_, SSH_OPTIONS_TIMEOUT, &timeout_seconds);
    ssh_options_set(session_, SSH_OPTIONS_PROCESS_CONFIG, &no);
    ssh_options_set(session_, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
    ssh_options_set(session_, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
    if (ssh_connect(session_) != SSH_OK) {
      return "SSH connection to " + target_.ip + " failed: " + ssh_get_error(session_);
    }
    ssh_key key = nullptr;
    if (ssh_get_server_publickey(session_, &key) != SSH_OK)
      return "SSH host key of " + target_.ip + " not received";
    char* base64 = nullptr;
    const int exported = ssh_pki_export_pubkey_base64(key, &base64);
    const std::string key_text = std::string(ssh_key_type_to_char(ssh_key_type(key))) + " " +
                                 (exported == SSH_OK && base64 != nullptr ? base64 : "");
    ssh_string_free_char(base64);
    ssh_key_free(key);
    if (auto mismatch = known_hosts.check(target_.ip, key_text)) return mismatch;
    if (ssh_userauth_password(session_, nullptr, target_.password.c_str()) != SSH_AUTH_SUCCESS) {
      return "SSH login to " + target_.ip + " as " + target_.username + " was refused";
    }
    channel_ = ssh_channel_new(session_);
    if (channel_ == nullptr || ssh_channel_open_session(channel_) != SSH_OK ||
        ssh_channel_request_pty_size(channel_, "vt100", 200, 200) != SSH_OK ||
        ssh_channel_request_shell(channel_) != SSH_OK) {
      return "SSH shell on " + target_.ip + " could not be opened: " + ssh_get_error(session_);
    }
    return std::nullopt;
  }

  // Reads until one of `patterns` matches the text read by this call, or
  // `seconds` have passed (not an error). `broken` is set when the session
  // ended while reading.
  std::string read_until(std::initializer_list<const char*> patterns, double seconds) {
    std::string buffer;
    const auto deadline =
        SteadyClock::now() + std::chrono::duration<double>(seconds * timings_.scale);
    char chunk[4096];
    while (SteadyClock::now() < deadline && !broken_) {
      const int waiting = ssh_channel_poll(channel_, 0);
      if (waiting == SSH_ERROR || waiting == SSH_EOF) {
        broken_ = true;
        break;
      }
      if (waiting > 0) {
        const int count = ssh_channel_read_nonblocking(channel_, chunk, sizeof chunk, 0);
        if (count < 0) {
          broken_ = true;
          break;
        }
        buffer += utf8::with_replacements(std::string_view(chunk, static_cast<std::size_t>(count)));
        bool done = false;
        for (const char* pattern : patterns) {
          if (matches(pattern, buffer)) {
            done = true;
            break;
          }
        }
        if (done) break;
      } else {
        std::this_thread::sleep_for(std::chrono::duration<double>(poll_interval_ * timings_.scale));
      }
    }
    texts_.push_back(buffer);
    return buffer;
  }

  // True when the line was written to the shell.
  bool send_line(const std::string& line) {
    if (broken_) return false;
    const std::string text = line + "\n";
    if (ssh_channel_write(channel_, text.data(), static_cast<std::uint32_t>(text.size())) < 0)
      broken_ = true;
    return !broken_;
  }

  void close() {
    if (channel_ != nullptr) {
      ssh_channel_send_eof(channel_);
      ssh_channel_close(channel_);
      ssh_channel_free(channel_);
      channel_ = nullptr;
    }
    if (session_ != nullptr) {
      ssh_disconnect(session_);
      ssh_free(session_);
      session_ = nullptr;
    }
  }

  bool broken() const { return broken_; }

  // The texts read, joined by line feeds, with every password masked.
  std::string output() const {
    std::string joined;
    for (std::size_t i = 0; i < texts_.size(); ++i) {
      if (i > 0) joined += '\n';
      joined += texts_[i];
    }
    return mask(joined);
  }

  std::string mask(std::string text) const {
    for (const std::string& secret : {target_.password, target_.enable_password}) {
      if (secret.empty()) continue;
      for (auto at = text.find(secret); at != std::string::npos;
           at = text.find(secret, at + std::strlen(MASK))) {
        text.replace(at, secret.size(), MASK);
      }
    }
    return text;
  }

 private:
  const SshLoginTarget& target_;
  const SshTimings timings_;
  const double poll_interval_;
  ssh_session session_ = nullptr;
  ssh_channel channel_ = nullptr;
  bool broken_ = false;
  std::vector<std::string> texts_;
};

std::string enable_secret(const SshLoginTarget& target) {
  return target.enable_password.empty() ? target.password : target.enable_password;
}

constexpr const char* ANY_PROMPT = R"([>#]\s*$)";
constexpr const char* PRIVILEGED_PROMPT = R"(#\s*$)";

}  // namespace

bool ssh_available() { return true; }  // libssh is linked in

bool copy_succeeded(const std::string& output) {
  const std::string text = lower(output);
  return contains(text, "bytes copied") || contains(text, "[ok]") || contains(text, "[ok -");
}

SshResult trigger_backup(const SshLoginTarget& target, const std::string& tftp_server_ip,
                         const std::string& remote_filename, SshKnownHosts& known_hosts,
                         SshTimings timings) {
  Dialogue dialogue(target, timings, 0.1);
  if (auto failure = dialogue.open(30, known_hosts)) return {false, "", dialogue.mask(*failure)};
  const std::string first = dialogue.read_until({ANY_PROMPT}, 15);
  if (contains(last_line(first), ">")) {
    dialogue.send_line("enable");
    const std::string enable = dialogue.read_until({"Password", PRIVILEGED_PROMPT}, 5);
    if (contains(enable, "assword")) {
      dialogue.send_line(enable_secret(target));
      dialogue.read_until({PRIVILEGED_PROMPT}, 5);
    }
  }
  dialogue.send_line("terminal length 0");
  dialogue.read_until({PRIVILEGED_PROMPT}, 5);
  const bool copy_sent = dialogue.send_line("copy running-config tftp");
  std::string latest = dialogue.read_until({"Address", "Host", "filename", PRIVILEGED_PROMPT}, 10);
  if (contains(latest, "ddress") || contains(latest, "ost")) {
    dialogue.send_line(tftp_server_ip);
    latest = dialogue.read_until({"filename", "Destination", PRIVILEGED_PROMPT}, 10);
  }
  if (contains(latest, "ilename") || contains(latest, "estination")) {
    dialogue.send_line(remote_filename);
    dialogue.read_until({"bytes copied", "Error", "error", PRIVILEGED_PROMPT, R"(\[OK\])"}, 30);
  }
  const bool broken = dialogue.broken();
  dialogue.send_line("exit");
  dialogue.close();
  SshResult result{copy_succeeded(dialogue.output()), dialogue.output(), std::nullopt, copy_sent};
  if (broken) {
    result.success = false;
    result.error = "SSH session with " + target.ip + " ended before the copy was done";
  }
  return result;
}

SshResult trigger_restore(const SshLoginTarget& target, const std::string& tftp_server_ip,
                          const std::string& remote_filename, SshKnownHosts& known_hosts,
                          SshTimings timings) {
  Dialogue dialogue(target, timings, 0.15);
  if (auto failure = dialogue.open(60, known_hosts)) return {false, "", dialogue.mask(*failure)};
  const std::string first = dialogue.read_until({ANY_PROMPT}, 20);
  if (contains(last_line(first), ">")) {
    dialogue.send_line("enable");
    const std::string enable = dialogue.read_until({"Password", PRIVILEGED_PROMPT}, 8);
    if (contains(enable, "assword")) {
      dialogue.send_line(enable_secret(target));
      dialogue.read_until({PRIVILEGED_PROMPT}, 8);
    }
  }
  dialogue.send_line("terminal length 0");
  dialogue.read_until({PRIVILEGED_PROMPT}, 8);
  const bool copy_sent = dialogue.send_line("copy tftp running-config");
  std::string latest = dialogue.read_until({"Address", "Host", R"(ost\?)", PRIVILEGED_PROMPT}, 10);
  if (contains_any_case(latest, "ddress") || contains_any_case(latest, "ost")) {
    dialogue.send_line(tftp_server_ip);
    latest = dialogue.read_until({"[Ff]ilename", "[Ss]ource", PRIVILEGED_PROMPT}, 10);
  }
  if (contains_any_case(latest, "ilename") || contains_any_case(latest, "ource")) {
    dialogue.send_line(remote_filename);
    latest = dialogue.read_until({"[Dd]estination", "[Ff]ilename", PRIVILEGED_PROMPT}, 10);
  }
  if (contains_any_case(latest, "estination") || contains_any_case(latest, "filename")) {
    dialogue.send_line("running-config");
    latest = dialogue.read_until(
        {"bytes copied", "[Ee]rror", PRIVILEGED_PROMPT, R"(\[OK\])", "onfirm"}, 60);
    if (contains(latest, "onfirm")) {
      dialogue.send_line("");
      dialogue.read_until({"bytes copied", PRIVILEGED_PROMPT, R"(\[OK\])"}, 60);
    }
  }
  const bool broken = dialogue.broken();
  std::this_thread::sleep_for(std::chrono::duration<double>(1 * timings.scale));
  dialogue.send_line("exit");
  dialogue.close();
  SshResult result{copy_succeeded(dialogue.output()), dialogue.output(), std::nullopt, copy_sent};
  if (broken && !result.success) {
    result.error = "SSH session with " + target.ip + " ended before the copy was done";
  }
  return result;
}

// ---- Known hosts ----

SshKnownHosts::SshKnownHosts(std::filesystem::path file) : file_(std::move(file)) {}

namespace {

std::vector<std::pair<std::string, std::string>> read_known_hosts(
    const std::filesystem::path& file) {
  std::vector<std::pair<std::string, std::string>> entries;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    const auto space = line.find(' ');
    if (space == std::string::npos) continue;
    entries.emplace_back(line.substr(0, space), line.substr(space + 1));
  }
  return entries;
}

void write_known_hosts(const std::filesystem::path& file,
                       const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string text;
  for (const auto& [ip, key] : entries) text += ip + " " + key + "\n";
  write_text_file(file, text, FileMode::owner_only);
}

}  // namespace

std::optional<std::string> SshKnownHosts::check(const std::string& ip, const std::string& key) {
  std::lock_guard lock(mutex_);
  auto entries = read_known_hosts(file_);
  for (const auto& [address, recorded] : entries) {
    if (address != ip) continue;
    if (recorded == key) return std::nullopt;
    return "The SSH host key of " + ip +
           " has changed since it was first recorded; the connection was refused. If the switch "
           "was replaced, forget its recorded key and try again.";
  }
  entries.emplace_back(ip, key);
  write_known_hosts(file_, entries);
  return std::nullopt;
}

bool SshKnownHosts::forget(const std::string& ip) {
  std::lock_guard lock(mutex_);
  auto entries = read_known_hosts(file_);
  const auto before = entries.size();
  std::erase_if(entries, [&](const auto& entry) { return entry.first == ip; });
  if (entries.size() == before) return false;
  write_known_hosts(file_, entries);
  return true;
}

}  // namespace quelmo
