/*
 * Turns the argument list into a CommandLine: help, version, an error text, or the defaults with
 * given options applied. Each option is "--name=value", or "--name" followed by its value as the
 * next argument. apply checks and stores each value, and the TLS pair and the TFTP address are
 * checked after the loop, so a value from the defaults is checked too. The first help or version
 * flag ends parsing at once, even before a bad argument further on.
 */
#include "app/command_line.h"

#include <arpa/inet.h>

#include <charconv>
#include <optional>

namespace quelmo {
namespace {

bool is_ipv4(const std::string& text) {
  in_addr address{};
  // inet_pton returns 1 only for a complete, valid address text; 0 or -1 mean no.
  return ::inet_pton(AF_INET, text.c_str(), &address) == 1;
}

bool is_ipv6(const std::string& text) {
  in6_addr address{};
  return ::inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

std::optional<int> port_number(const std::string& text) {
  int port = 0;
  // from_chars takes no sign or spaces. A trailing non-digit leaves end short and is rejected:
  // "80x" parses 80 but fails. "0" fails the range check.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

// "ADDR:PORT" with a numeric IPv4 address, or "[ADDR]:PORT" with IPv6.
bool read_listen(const std::string& text, CommandLineOptions& options) {
  // The last colon splits, so "[::1]:8080" gives host "[::1]" and port 8080. An unbracketed
  // "::1:80" leaves "::1", which is no IPv4 address, and fails.
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = text.substr(0, colon);
  const auto port = port_number(text.substr(colon + 1));
  if (!port) return false;
  // A size above 2 demands at least one character between the brackets.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    if (!is_ipv6(host)) return false;
  } else if (!is_ipv4(host)) {
    return false;
  }
  options.listen_host = host;
  options.listen_port = *port;
  return true;
}

// Applies option `name` with `value`; an error text when the value is bad.
std::string apply(const std::string& name, const std::string& value, CommandLineOptions& options) {
  if (name == "--listen") {
    if (!read_listen(value, options))
      return "--listen needs ADDRESS:PORT with a numeric IPv4 address (or [IPv6]) and a port "
             "from 1 to 65535, not '" +
             value + "'";
  } else if (name == "--data-dir") {
    if (value.empty()) return "--data-dir needs a folder";
    options.data_dir = value;
  } else if (name == "--tls-cert") {
    if (value.empty()) return "--tls-cert needs a file";
    options.tls_certificate = value;
  } else if (name == "--tls-key") {
    if (value.empty()) return "--tls-key needs a file";
    options.tls_key = value;
  } else if (name == "--tftp-address") {
    if (value.empty()) return "--tftp-address needs an address";
    options.tftp_address = value;
  }
  // A name apply does not know leaves the options unchanged; takes_value has already turned
  // unknown names away.
  return "";
}

bool takes_value(const std::string& name) {
  return name == "--listen" || name == "--data-dir" || name == "--tls-cert" ||
         name == "--tls-key" || name == "--tftp-address";
}

CommandLine failure(std::string error) {
  CommandLine result;
  result.action = CommandLineAction::error;
  result.error = std::move(error);
  return result;
}

}  // namespace

const std::string& command_line_usage() {
  // Built once on first use and returned by reference.
  static const std::string usage =
      "usage: quelmo [OPTION]...\n"
      "Monitors Cisco switches over SNMP and serves the dashboard.\n"
      "\n"
      "  --listen ADDRESS:PORT   where the dashboard listens (default 0.0.0.0:5001;\n"
      "                          IPv6 as [ADDRESS]:PORT)\n"
      "  --data-dir DIR          the data folder (default ~/Quelmo)\n"
      "  --tls-cert FILE         serve HTTPS with this PEM certificate (chain)...\n"
      "  --tls-key FILE          ...and this unencrypted PEM private key\n"
      "  --tftp-address ADDRESS  IPv4 address switches are told to send backups to\n"
      "                          (also QUELMO_TFTP_ADDRESS; default: this host's address\n"
      "                          on its default route)\n"
      "  --help                  show this text and exit\n"
      "  --version               show the version and exit\n";
  return usage;
}

CommandLine parse_command_line(const std::vector<std::string>& arguments,
                               CommandLineOptions defaults) {
  CommandLine result;
  result.options = std::move(defaults);
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "--help" || argument == "-h") {
      result.action = CommandLineAction::help;
      return result;
    }
    if (argument == "--version" || argument == "-V") {
      result.action = CommandLineAction::version;
      return result;
    }
    std::string name = argument;
    std::optional<std::string> value;
    // Only "--" arguments split at "=". "-x=1" stays whole and is then reported as an unknown
    // option.
    if (const auto equals = argument.find('=');
        argument.starts_with("--") && equals != std::string::npos) {
      name = argument.substr(0, equals);
      value = argument.substr(equals + 1);
    }
    if (!takes_value(name)) {
      // A leading dash makes it an unknown option; anything else is a stray argument.
      if (argument.starts_with("-")) return failure("unknown option " + name);
      return failure("unexpected argument '" + argument + "'");
    }
    if (!value) {
      if (i + 1 >= arguments.size()) return failure(name + " needs a value");
      // The next argument is taken as the value even when it starts with "--": "--data-dir
      // --listen" sets the folder to "--listen".
      value = arguments[++i];
    }
    if (auto error = apply(name, *value, result.options); !error.empty()) return failure(error);
  }
  // Exactly one of the two set is an error; both or neither pass.
  if (result.options.tls_certificate.empty() != result.options.tls_key.empty())
    return failure("--tls-cert and --tls-key go together: give both or neither");
  // Checked last, so that an address from the environment is checked too.
  const std::string& tftp = result.options.tftp_address;
  if (!tftp.empty() && !is_ipv4(tftp))
    return failure("the TFTP address must be an IPv4 address: " + tftp);
  return result;
}

}  // namespace quelmo
