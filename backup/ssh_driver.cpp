#include "backup/ssh_driver.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <libssh/libssh.h>
#include <pcre2.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "backup/backup_store.h"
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
    std::string buffer = read_raw(
        [&](const std::string& text) {
          for (const char* pattern : patterns) {
            if (matches(pattern, text)) return true;
          }
          return false;
        },
        seconds, 0, [](std::string& chunk) { chunk = utf8::with_replacements(chunk); });
    texts_.push_back(buffer);
    return buffer;
  }

  // The bytes read until `done` holds for them (true), the session ends or
  // no byte arrives for `idle_seconds`, within `max_seconds` at most (both
  // scaled; `idle_seconds` 0: no idle limit). `on_chunk` may edit each chunk
  // before it is added. Nothing is recorded in the output: the caller
  // records what it chooses.
  std::string read_raw(const std::function<bool(const std::string&)>& done, double max_seconds,
                       double idle_seconds,
                       const std::function<void(std::string&)>& on_chunk = nullptr) {
    std::string buffer;
    const auto now = SteadyClock::now();
    const auto deadline = now + scaled(max_seconds);
    auto quiet_deadline = idle_seconds > 0 ? now + scaled(idle_seconds) : deadline;
    char bytes[4096];
    while (SteadyClock::now() < std::min(deadline, quiet_deadline) && !broken_) {
      const int waiting = ssh_channel_poll(channel_, 0);
      if (waiting == SSH_ERROR || waiting == SSH_EOF) {
        broken_ = true;
        break;
      }
      if (waiting > 0) {
        const int count = ssh_channel_read_nonblocking(channel_, bytes, sizeof bytes, 0);
        if (count < 0) {
          broken_ = true;
          break;
        }
        std::string chunk(bytes, static_cast<std::size_t>(count));
        if (on_chunk) on_chunk(chunk);
        buffer += chunk;
        if (idle_seconds > 0) quiet_deadline = SteadyClock::now() + scaled(idle_seconds);
        if (done(buffer)) break;
      } else {
        std::this_thread::sleep_for(scaled(poll_interval_));
      }
    }
    return buffer;
  }

  // Adds a text of the caller's to the output.
  void record(std::string text) { texts_.push_back(std::move(text)); }

  // True when the line was written to the shell.
  bool send_line(const std::string& line) { return send(line + "\n"); }

  // True when `text` was written to the shell as it is.
  bool send(const std::string& text) {
    if (broken_) return false;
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
  std::chrono::duration<double> scaled(double seconds) const {
    return std::chrono::duration<double>(seconds * timings_.scale);
  }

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

std::string trim_right(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\r' || text.back() == '\t'))
    text.pop_back();
  return text;
}

// Takes the session from the login prompt to the privileged prompt
// (enable, with its password when asked) and turns paging off, waiting up
// to `first_wait` seconds for the first prompt and `step_wait` for each
// answer after it. Returns the last prompt seen ("sw1#"; "sw1>" when enable
// was refused; empty when none came).
std::string enter_privileged(Dialogue& dialogue, const SshLoginTarget& target, double first_wait,
                             double step_wait) {
  const std::string first = dialogue.read_until({ANY_PROMPT}, first_wait);
  if (contains(last_line(first), ">")) {
    dialogue.send_line("enable");
    const std::string enable = dialogue.read_until({"Password", PRIVILEGED_PROMPT}, step_wait);
    if (contains(enable, "assword")) {
      dialogue.send_line(enable_secret(target));
      dialogue.read_until({PRIVILEGED_PROMPT}, step_wait);
    }
  }
  dialogue.send_line("terminal length 0");
  const std::string prompt = trim_right(last_line(dialogue.read_until({ANY_PROMPT}, step_wait)));
  return prompt.ends_with('#') || prompt.ends_with('>') ? prompt : "";
}

// Only the end of a long output matters to the checks below.
std::string tail_of(const std::string& text) {
  constexpr std::size_t TAIL = 1024;
  std::string tail = text.size() > TAIL ? text.substr(text.size() - TAIL) : text;
  std::erase(tail, '\r');
  return tail;
}

// Where the paging prompt that `text` ends with (waiting for a key) begins;
// npos when it ends with none.
std::size_t waiting_more_prompt(const std::string& text) {
  constexpr std::string_view MORE = "--More--";
  if (!trim_right(tail_of(text)).ends_with(MORE)) return std::string::npos;
  return text.rfind(MORE);
}

// True when `text` ends with the line "end" followed by `prompt` on a line
// of its own (blank lines between allowed).
bool ends_with_end_and_prompt(const std::string& text, const std::string& prompt) {
  std::string tail = trim_right(tail_of(text));
  if (!tail.ends_with(prompt)) return false;
  tail.resize(tail.size() - prompt.size());
  if (!tail.empty() && tail.back() != '\n') return false;
  while (!tail.empty() && (tail.back() == '\n' || tail.back() == ' ')) tail.pop_back();
  return trim_right(last_line(tail)) == "end";
}

// `raw` without the paging prompts a switch that ignores "terminal length
// 0" prints: " --More-- ", then the backspaces, spaces and backspaces (or
// carriage returns) that erase it before the next line is printed in its
// place. The next line's own indentation is kept.
std::string without_paging_prompts(const std::string& raw) {
  constexpr std::string_view MORE = "--More--";
  std::string text;
  std::size_t from = 0;
  for (auto at = raw.find(MORE); at != std::string::npos; at = raw.find(MORE, from)) {
    std::size_t start = at;
    if (start > from && raw[start - 1] == ' ') --start;
    std::size_t end = at + MORE.size();
    std::size_t erased_to = 0;
    for (std::size_t i = end; i < raw.size() && (raw[i] == '\b' || raw[i] == ' ' || raw[i] == '\r');
         ++i) {
      if (raw[i] != ' ') erased_to = i + 1;
    }
    if (erased_to > 0) {
      end = erased_to;
    } else if (end < raw.size() && raw[end] == ' ') {
      ++end;
    }
    text.append(raw, from, start - from);
    from = end;
  }
  text.append(raw, from);
  return text;
}

// `text` with each run of carriage returns before a line feed dropped: a
// terminal that turns LF into CR LF makes the switch's CR LF arrive as
// CR CR LF, still one line end.
std::string without_returns_before_feeds(const std::string& text) {
  std::string result;
  result.reserve(text.size());
  std::size_t returns = 0;
  for (const char c : text) {
    if (c == '\r') {
      ++returns;
      continue;
    }
    if (c != '\n') result.append(returns, '\r');
    returns = 0;
    result += c;
  }
  result.append(returns, '\r');
  return result;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t from = 0;
  for (auto feed = text.find('\n'); feed != std::string::npos; feed = text.find('\n', from)) {
    lines.push_back(text.substr(from, feed - from));
    from = feed + 1;
  }
  if (from < text.size()) lines.push_back(text.substr(from));
  return lines;
}

bool is_blank(const std::string& line) {
  return line.find_first_not_of(" \t") == std::string::npos;
}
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
  enter_privileged(dialogue, target, 15, 5);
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
  enter_privileged(dialogue, target, 20, 8);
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

std::string running_config_text(const std::string& raw, const std::string& prompt) {
  const std::string cleaned = without_returns_before_feeds(without_paging_prompts(raw));
  std::vector<std::string> lines = split_lines(normalise_line_ends(cleaned));
  std::size_t first = 0;
  if (first < lines.size() && contains_any_case(lines[first], "show run")) ++first;  // the echo
  const auto skip_blank = [&] {
    while (first < lines.size() && is_blank(lines[first])) ++first;
  };
  skip_blank();
  if (first < lines.size() && lines[first].starts_with("Building configuration")) ++first;
  skip_blank();
  // The TFTP copy of the same configuration has no such line.
  if (first < lines.size() && lines[first].starts_with("Current configuration :")) ++first;
  std::size_t last = lines.size();
  if (last > first) {
    const std::string line = trim_right(lines[last - 1]);
    if (prompt.empty() ? line.ends_with('#') : line == prompt) --last;
  }
  while (last > first && is_blank(lines[last - 1])) --last;
  std::string text;
  for (std::size_t i = first; i < last; ++i) text += lines[i] + "\n";
  return text;
}

SshCapture capture_running_config(const SshLoginTarget& target, SshKnownHosts& known_hosts,
                                  SshTimings timings) {
  // Without data for this long the switch is taken to have stopped; a large
  // configuration takes as long as it keeps arriving, up to the limit.
  constexpr double QUIET_SECONDS = 30;
  constexpr double LIMIT_SECONDS = 600;
  SshCapture capture;
  Dialogue dialogue(target, timings, 0.05);
  if (auto failure = dialogue.open(30, known_hosts)) {
    capture.error = dialogue.mask(*failure);
    return capture;
  }
  const std::string prompt = enter_privileged(dialogue, target, 15, 5);
  if (!prompt.ends_with('#')) {
    dialogue.close();
    capture.output = dialogue.output();
    if (dialogue.broken()) {
      capture.error = "SSH session with " + target.ip + " ended before the privileged prompt";
    } else if (prompt.empty()) {
      capture.error = "The switch " + target.ip + " showed no command prompt";
    } else {
      capture.error =
          "The switch " + target.ip + " did not grant privileged mode (check the enable password)";
    }
    return capture;
  }
  capture.copy_sent = dialogue.send_line("show running-config");
  std::size_t answered_more = std::string::npos;
  const std::string raw = dialogue.read_raw(
      [&](const std::string& text) {
        // Paging was left on: a space shows the next page, once per prompt.
        const std::size_t more = waiting_more_prompt(text);
        if (more != std::string::npos && more != answered_more) {
          dialogue.send(" ");
          answered_more = more;
        }
        return ends_with_end_and_prompt(text, prompt);
      },
      LIMIT_SECONDS, QUIET_SECONDS);
  const bool broken = dialogue.broken();
  dialogue.send_line("exit");
  dialogue.close();

  std::string config = running_config_text(raw, prompt);
  const bool complete = config == "end\n" || config.ends_with("\nend\n");
  // The configuration holds the switch's secrets: the output only says how
  // much was read.
  dialogue.record("show running-config\n[" + std::to_string(raw.size()) +
                  " bytes read; the configuration is not shown here]" +
                  (complete ? "\n" + prompt : ""));
  capture.output = dialogue.output();
  capture.success = complete;
  if (complete) {
    capture.config = std::move(config);
  } else if (broken) {
    capture.error = "SSH session with " + target.ip +
                    " ended before the running configuration was read to its end";
  } else {
    capture.error = "The running configuration of " + target.ip +
                    " was cut short: it does not end with the line \"end\"";
  }
  return capture;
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
