// The command line of `quelmo`: the options it takes, their usage text, and
// the parser (arguments in, options or one line of error out). Pure: it
// reads no file, environment or socket, so it can be checked with a table.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace quelmo {

struct CommandLineOptions {
  std::string listen_host = "0.0.0.0";  // a numeric IPv4 or IPv6 address
  int listen_port = 5001;
  std::filesystem::path data_dir;         // the data folder itself; empty: ~/Quelmo
  std::filesystem::path tls_certificate;  // both set, or both empty (plain HTTP)
  std::filesystem::path tls_key;
  std::string tftp_address;  // empty: this host's address on its default route
};

enum class CommandLineAction { run, help, version, error };

struct CommandLine {
  CommandLineAction action = CommandLineAction::run;
  CommandLineOptions options;
  std::string error;  // one line, set when action is `error`
};

// The usage text, ending in a line feed.
const std::string& command_line_usage();

// Reads `arguments` (without the program's name) over `defaults` (where
// the caller puts what the environment says); options given twice keep the
// last value. `--help` or `--version` anywhere wins
// over everything else but an error before it.
CommandLine parse_command_line(const std::vector<std::string>& arguments,
                               CommandLineOptions defaults = {});

}  // namespace quelmo
