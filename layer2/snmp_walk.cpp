/*
 * Walks an SNMP column and returns its rows as OID and value text pairs, in one of two ways:
 * through the SNMP client (async_walk, waited for) or by running the snmpwalk command and parsing
 * its output. walk_column tries the client first and falls back to the command only when the
 * client gives no rows. For the command, the credentials are written into a temporary snmp.conf in
 * a private folder passed by SNMPCONFPATH; the PrivateSnmpConfig object owning that folder lives
 * for the whole run. A failure of either way is logged and gives an empty row list.
 */
#include "layer2/snmp_walk.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "common/log.h"
#include "common/process_runner.h"

namespace quelmo::layer2 {
namespace {

#ifndef _WIN32
// The snmp.conf lines that make the snmpwalk command use `credentials`, or
// nothing when the command cannot express them (Cisco's AES key extension)
// or a value would break out of its line.
std::optional<std::string> snmp_conf_text(const SnmpCredentials& credentials) {
  // One setting per line: a line end inside a value would add settings of its own.
  for (const std::string* value : {&credentials.community, &credentials.user, &credentials.context,
                                   &credentials.auth_pass_phrase, &credentials.priv_pass_phrase}) {
    if (value->find_first_of("\r\n") != std::string::npos) return std::nullopt;
  }
  std::string text;
  if (credentials.version == SnmpVersion::v2c) {
    text = "defVersion 2c\ndefCommunity " + credentials.community + "\n";
  } else {
    if (credentials.priv_protocol == SnmpPrivProtocol::aes192_cisco ||
        credentials.priv_protocol == SnmpPrivProtocol::aes256_cisco) {
      // These extended AES types cannot be written at authPriv, so the command is not used; at
      // lower levels no privacy settings are written anyway.
      if (credentials.level == SnmpSecurityLevel::auth_priv) return std::nullopt;
    }
    text = fmt::format("defVersion 3\ndefSecurityName {}\ndefSecurityLevel {}\n", credentials.user,
                       to_text(credentials.level));
    if (!credentials.context.empty()) text += fmt::format("defContext {}\n", credentials.context);
    // Written for both authNoPriv and authPriv.
    if (credentials.level != SnmpSecurityLevel::no_auth_no_priv) {
      text += fmt::format("defAuthType {}\ndefAuthPassphrase {}\n",
                          to_text(credentials.auth_protocol), credentials.auth_pass_phrase);
    }
    if (credentials.level == SnmpSecurityLevel::auth_priv) {
      // The command names AES-128 plainly "AES".
      const std::string_view priv = credentials.priv_protocol == SnmpPrivProtocol::aes128
                                        ? std::string_view("AES")
                                        : to_text(credentials.priv_protocol);
      text +=
          fmt::format("defPrivType {}\ndefPrivPassphrase {}\n", priv, credentials.priv_pass_phrase);
    }
  }
  return text;
}

// A folder of its own (0700) holding "snmp.conf" (0600) with the
// credentials, for one run of the snmpwalk command; removed with the object.
class PrivateSnmpConfig {
 public:
  // Each failing step returns with ready_ false; the destructor still removes a folder already
  // made.
  explicit PrivateSnmpConfig(const SnmpCredentials& credentials) {
    const auto text = snmp_conf_text(credentials);
    if (!text) return;
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/quelmo-snmp-XXXXXX";
    // mkdtemp replaces the X's in place and creates the folder with mode 0700.
    if (::mkdtemp(pattern.data()) == nullptr) return;
    folder_ = pattern;
    const std::string file = folder_ + "/snmp.conf";
    // O_EXCL refuses a file that already exists, and O_CLOEXEC keeps the descriptor out of the
    // child process.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return;
    // A short write fails; a failed close fails as well.
    ready_ = ::write(fd, text->data(), text->size()) == static_cast<ssize_t>(text->size());
    ready_ = ::close(fd) == 0 && ready_;
  }
  ~PrivateSnmpConfig() {
    if (folder_.empty()) return;
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing.
    std::filesystem::remove_all(folder_, ignored);
  }
  PrivateSnmpConfig(const PrivateSnmpConfig&) = delete;
  PrivateSnmpConfig& operator=(const PrivateSnmpConfig&) = delete;

  bool ready() const { return ready_; }
  const std::string& folder() const { return folder_; }

 private:
  std::string folder_;
  bool ready_ = false;
};
#endif

std::shared_ptr<spdlog::logger> logger() {
  static const auto instance = log::get("layer2.snmp");
  return instance;
}

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

bool is_exception_text(std::string_view value) {
  constexpr std::array EXCEPTIONS = {NO_SUCH_OBJECT_TEXT, NO_SUCH_INSTANCE_TEXT,
                                     END_OF_MIB_VIEW_TEXT};
  for (const std::string_view exception : EXCEPTIONS) {
    // A prefix match, so an exception text followed by more words is still caught.
    if (value.starts_with(exception)) return true;
  }
  return false;
}

// The first line of a tool's error output, for a log line.
std::string first_line(std::string_view text) {
  // Trimming first skips leading blank lines.
  text = trim(text);
  return std::string(trim(text.substr(0, text.find('\n'))));
}

}  // namespace

SnmpRows snmp_walk_sync(const std::string& ip, const SnmpCredentials& credentials,
                        std::string_view oid, double timeout, int max_rows) {
  // Only a setup error is logged and turned into no rows; otherwise the walk's rows are returned
  // as they are.
  SnmpWalkResult walk = async_walk(ip, credentials, oid, 161, timeout, 1, max_rows);
  if (!walk.setup_error.empty()) {
    logger()->debug("SNMP walk {} {}: {}", ip, oid, walk.setup_error);
    return {};
  }
  return std::move(walk.rows);
}

SnmpRows snmpwalk_cmd(const std::string& ip, const SnmpCredentials& credentials,
                      std::string_view oid, double timeout) {
#ifdef _WIN32
  // No net-snmp tools on Windows hosts: the client walk, per request.
  return snmp_walk_sync(ip, credentials, oid, timeout);
#else
  // The credentials go in a private configuration file, never on the
  // command line, which every local user can read in /proc.
  const PrivateSnmpConfig config(credentials);
  if (!config.ready()) {
    logger()->warn("snmpwalk cmd failed for {} {}: cannot write its configuration", ip, oid);
    return {};
  }
  const ProcessResult run =
      run_process({"snmpwalk", "-On", "-Oq", ip, std::string(oid)},
                  {.timeout_seconds = timeout, .environment = {"SNMPCONFPATH=" + config.folder()}});
  // The checks run in this order and only the first that applies is reported.
  std::string failure;
  if (!run.started) {
    failure = run.error;
  } else if (run.timed_out) {
    failure = fmt::format("no result within {} s", timeout);
  } else if (!run.exited) {
    failure = fmt::format("ended by signal {}", run.signal);
  } else if (run.exit_status != 0) {
    const std::string reason = first_line(run.err);
    failure = reason.empty() ? fmt::format("exit status {}", run.exit_status)
                             : fmt::format("exit status {}: {}", run.exit_status, reason);
  }
  if (!failure.empty()) {
    logger()->warn("snmpwalk cmd failed for {} {}: {}", ip, oid, failure);
    return {};
  }
  // Output is parsed only after a clean exit; what a failed run printed is thrown away.
  return parse_snmpwalk_output(run.out);
#endif
}

SnmpRows parse_snmpwalk_output(std::string_view output) {
  SnmpRows rows;
  while (!output.empty()) {
    const auto end = output.find('\n');
    const std::string_view line = trim(output.substr(0, end));
    output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
    // Lines starting "No more" are the tool's end-of-view notice, not rows.
    if (line.empty() || line.starts_with("No more")) continue;
    std::size_t split = 0;
    while (split < line.size() && !is_blank(line[split])) ++split;
    // The OID ends at the first blank. Example: ".1.3.6.1.2.1.1.5.0 sw1" gives the OID
    // ".1.3.6.1.2.1.1.5.0" and the value "sw1".
    if (split == line.size()) continue;  // an OID without a value
    const std::string_view value = trim(line.substr(split));
    if (is_exception_text(value)) continue;
    rows.emplace_back(std::string(line.substr(0, split)), std::string(value));
  }
  return rows;
}

SnmpRows walk_column(const std::string& ip, const SnmpCredentials& credentials,
                     std::string_view oid, const ColumnTimeouts& timeouts) {
  SnmpRows rows = snmp_walk_sync(ip, credentials, oid, timeouts.client);
  // A failed walk and an empty column both give no rows, and both lead to the command.
  if (!rows.empty()) return rows;
  return snmpwalk_cmd(ip, credentials, oid, timeouts.command);
}

}  // namespace quelmo::layer2
