// The command line: what each argument list starts with, and the one line
// that refuses a bad one.
#include "app/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quelmo {
namespace {

std::string joined(const std::vector<std::string>& arguments) {
  std::string text;
  for (const auto& argument : arguments) text += (text.empty() ? "" : " ") + argument;
  return "[" + text + "]";
}

TEST(CommandLine, GoodArgumentsGiveTheirOptions) {
  struct Case {
    std::vector<std::string> arguments;
    std::string host;
    int port;
    std::string data_dir, certificate, key, tftp;
  };
  const Case cases[] = {
      {{}, "0.0.0.0", 5001, "", "", "", ""},
      {{"--listen", "127.0.0.1:8443"}, "127.0.0.1", 8443, "", "", "", ""},
      {{"--listen=10.1.2.3:1"}, "10.1.2.3", 1, "", "", "", ""},
      {{"--listen", "[::1]:65535"}, "::1", 65535, "", "", "", ""},
      {{"--listen", "[::]:5001"}, "::", 5001, "", "", "", ""},
      {{"--listen", "127.0.0.1:1", "--listen", "127.0.0.2:2"}, "127.0.0.2", 2, "", "", "", ""},
      {{"--data-dir", "/var/lib/quelmo/Quelmo"},
       "0.0.0.0",
       5001,
       "/var/lib/quelmo/Quelmo",
       "",
       "",
       ""},
      {{"--data-dir=rel dir"}, "0.0.0.0", 5001, "rel dir", "", "", ""},
      {{"--tls-cert", "c.pem", "--tls-key", "k.pem"}, "0.0.0.0", 5001, "", "c.pem", "k.pem", ""},
      {{"--tls-key=k.pem", "--tls-cert=c.pem"}, "0.0.0.0", 5001, "", "c.pem", "k.pem", ""},
      {{"--tftp-address", "192.0.2.7"}, "0.0.0.0", 5001, "", "", "", "192.0.2.7"},
      {{"--tftp-address=192.0.2.8", "--listen", "127.0.0.1:5002"},
       "127.0.0.1",
       5002,
       "",
       "",
       "",
       "192.0.2.8"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_command_line(c.arguments);
    // ASSERT stops the test at the first row that does not parse to run, because its options would
    // mean nothing. The parser's error is printed beside the arguments.
    ASSERT_EQ(parsed.action, CommandLineAction::run) << joined(c.arguments) << ": " << parsed.error;
    EXPECT_EQ(parsed.options.listen_host, c.host) << joined(c.arguments);
    EXPECT_EQ(parsed.options.listen_port, c.port) << joined(c.arguments);
    EXPECT_EQ(parsed.options.data_dir, c.data_dir) << joined(c.arguments);
    EXPECT_EQ(parsed.options.tls_certificate, c.certificate) << joined(c.arguments);
    EXPECT_EQ(parsed.options.tls_key, c.key) << joined(c.arguments);
    EXPECT_EQ(parsed.options.tftp_address, c.tftp) << joined(c.arguments);
  }
}

// Each row gives a fragment the error must contain, not the whole message, so the wording around
// it can change. Every error must also fit on one line.
TEST(CommandLine, BadArgumentsGiveOneLineNamingTheProblem) {
  struct Case {
    std::vector<std::string> arguments;
    std::string error;
  };
  // The --listen values that fail are a missing port, port 0 and 65536 just outside 1..65535,
  // trailing or negative characters, a host name, an unbracketed IPv6 address, a bracketed IPv4
  // address and an empty host. Each error quotes the value it refused. An empty "--data-dir=" gets
  // a different message from a missing value. A certificate without a key, or a key without a
  // certificate, is refused as a pair.
  const Case cases[] = {
      {{"--bogus"}, "unknown option --bogus"},
      {{"--bogus=1"}, "unknown option --bogus"},
      {{"-x"}, "unknown option -x"},
      {{"stray"}, "unexpected argument 'stray'"},
      {{"--listen"}, "--listen needs a value"},
      {{"--listen", "127.0.0.1"}, "not '127.0.0.1'"},
      {{"--listen", "127.0.0.1:0"}, "not '127.0.0.1:0'"},
      {{"--listen", "127.0.0.1:65536"}, "not '127.0.0.1:65536'"},
      {{"--listen", "127.0.0.1:80x"}, "not '127.0.0.1:80x'"},
      {{"--listen", "127.0.0.1:-1"}, "not '127.0.0.1:-1'"},
      {{"--listen", "localhost:5001"}, "not 'localhost:5001'"},
      {{"--listen", "::1:5001"}, "not '::1:5001'"},
      {{"--listen", "[127.0.0.1]:5001"}, "not '[127.0.0.1]:5001'"},
      {{"--listen", ":5001"}, "not ':5001'"},
      {{"--data-dir="}, "--data-dir needs a folder"},
      {{"--data-dir"}, "--data-dir needs a value"},
      {{"--tls-cert", "c.pem"}, "--tls-cert and --tls-key go together"},
      {{"--tls-key", "k.pem"}, "--tls-cert and --tls-key go together"},
      {{"--tls-cert=", "--tls-key=k.pem"}, "--tls-cert needs a file"},
      {{"--tftp-address", "switch.example"}, "the TFTP address must be an IPv4 address"},
      {{"--tftp-address="}, "--tftp-address needs an address"},
      // An error before --help is still an error.
      {{"--listen", "nowhere", "--help"}, "not 'nowhere'"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_command_line(c.arguments);
    EXPECT_EQ(parsed.action, CommandLineAction::error) << joined(c.arguments);
    // find returns npos when the expected fragment is missing, so this fails with the full error
    // shown.
    EXPECT_NE(parsed.error.find(c.error), std::string::npos)
        << joined(c.arguments) << " gave: " << parsed.error;
    EXPECT_EQ(parsed.error.find('\n'), std::string::npos) << parsed.error;
  }
}

// Help or version only has to appear somewhere. -h and -V are the short forms, and an unknown
// option after --help still gives help. An invalid value before --help is still an error, as the
// last row of the error table shows. The loop checks that the usage text names each long option.
TEST(CommandLine, HelpAndVersionWinOverTheRest) {
  EXPECT_EQ(parse_command_line({"--help"}).action, CommandLineAction::help);
  EXPECT_EQ(parse_command_line({"-h"}).action, CommandLineAction::help);
  EXPECT_EQ(parse_command_line({"--listen", "127.0.0.1:1", "--help", "--bogus"}).action,
            CommandLineAction::help);
  EXPECT_EQ(parse_command_line({"--version"}).action, CommandLineAction::version);
  EXPECT_EQ(parse_command_line({"--data-dir", "x", "-V"}).action, CommandLineAction::version);
  for (const char* option : {"--listen", "--data-dir", "--tls-cert", "--tls-key", "--tftp-address",
                             "--help", "--version"}) {
    EXPECT_NE(command_line_usage().find(option), std::string::npos) << option;
  }
}

// The second argument supplies defaults. An environment TFTP address is used when no argument
// gives one, and an argument overrides it. A default that is not an IPv4 address is refused, and
// the bad value is quoted in the error, as it would be for an argument.
TEST(CommandLine, TheEnvironmentsTftpAddressIsADefaultThatIsCheckedToo) {
  CommandLineOptions from_environment;
  from_environment.tftp_address = "192.0.2.1";
  EXPECT_EQ(parse_command_line({}, from_environment).options.tftp_address, "192.0.2.1");
  EXPECT_EQ(
      parse_command_line({"--tftp-address", "192.0.2.2"}, from_environment).options.tftp_address,
      "192.0.2.2");
  from_environment.tftp_address = "not-an-address";
  const auto parsed = parse_command_line({}, from_environment);
  EXPECT_EQ(parsed.action, CommandLineAction::error);
  EXPECT_NE(parsed.error.find("not-an-address"), std::string::npos);
}

}  // namespace
}  // namespace quelmo
