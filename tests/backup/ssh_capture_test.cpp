// Backups by SSH capture: `show running-config` read through the session of
// OpenSSH's sshd running our IOS command-line emulator, compared with what
// the same switch copies to our TFTP server; all on loopback.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "backup/backup_operations.h"
#include "backup/ssh_driver.h"
#include "backup/tftp_server.h"
#include "common/json_file.h"
#include "ssh_server.h"
#include "test_app.h"

namespace quelmo {
namespace {

namespace fs = std::filesystem;

// Login password of every emulated switch and every target; the capture test checks that it never
// shows in the session output.
const std::string LOGIN_PASSWORD = "Login-Pa55";
// A switch asks for it only when started with --enable-password; it is also on the list of texts
// the capture output must not hold.
const std::string ENABLE_PASSWORD = "En4ble-Secret";
// One timing setting, passed to every capture and to BackupOperations, so each SSH step of these
// tests runs at the same scale of 0.2.
constexpr SshTimings QUICK{.scale = 0.2};

// A configuration of many screens and chunks, with what a capture could
// spoil: indentation, trailing spaces, a line ending in "#", UTF-8 and a
// byte that is not UTF-8, a secret that must stay out of the output.
std::string large_config() {
  // The header holds two secrets: the enable hash and the community Community-S3cret. The
  // community is checked to stay out of the session output of both the capture and the SSH backup.
  std::string text =
      "!\n! Last configuration change at 10:00:00 UTC Mon Dec 1 2026\n!\nversion 15.2\n"
      "hostname sw1\n!\nenable secret 5 $1$abcd$Secret-Hash\n"
      "snmp-server community Community-S3cret RO\n!\n";
  // 1500 interface blocks of about 115 bytes each give well over 150,000 bytes. At five lines a
  // block that is 7500 lines, so paging at 250 lines a page stops the listing 30 times.
  for (int port = 1; port <= 1500; ++port) {
    // Each description carries a two-byte UTF-8 letter and ends in a space before its newline, and
    // both must come back unchanged.
    text += "interface GigabitEthernet1/0/" + std::to_string(port) +
            "\n description B\xc3\xbcro Raum " + std::to_string(port) +
            " \n switchport access vlan 10\n spanning-tree portfast\n!\n";
  }
  // The banner between the ^C marks holds a line ending in " #" that must not be taken for the
  // prompt; the text ends with "end\n".
  text += "banner motd ^C\nCaf\xe9 staff only #\n^C\n!\nline vty 0 4\n login local\n!\nend\n";
  return text;
}

// Where two long texts first differ, with a few bytes of each from there
// (a whole configuration would bury the report).
std::string first_difference(const std::string& got, const std::string& want) {
  // Stops at the first byte that differs, or at the end of the shorter text.
  std::size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  // The texts are equal only when both ran out at the same point; a text that is a prefix of the
  // other is reported at its own length.
  if (at == got.size() && at == want.size()) return "";
  // substr at a position equal to the size gives "", so got "ab" and want "abc" yield: differ at
  // byte 2: got "", want "c".
  return "differ at byte " + std::to_string(at) + ": got \"" + got.substr(at, 40) + "\", want \"" +
         want.substr(at, 40) + "\"";
}

// Each test gets a fresh home folder for backups and known host keys, and a shared folder for the
// switches' configuration files.
class SshCaptureTest : public ::testing::Test {
 protected:
  // The TFTP server and the store use the same backup folder, so a copy the switch sends by TFTP
  // is a file the store lists. Members are built in declaration order, so home and grants exist
  // before these use them.
  SshCaptureTest()
      : tftp(home.path() / BACKUP_FOLDER, grants, "127.0.0.1", 0),
        known_hosts(home.path() / SSH_KNOWN_HOSTS_FILE),
        store(home.path() / BACKUP_FOLDER, clock),
        operations(store, grants, known_hosts, "127.0.0.1", QUICK) {
    // Started here so its port is known before start_switch hands it to an emulator.
    tftp.start();
    // The emulator runs as another user: its files live in a folder it can read and write.
    fs::permissions(shared.path(), fs::perms::all);
  }
  void SetUp() override {
    // GTEST_SKIP in SetUp keeps the test body from running.
    if (!test::SshServer::supported()) GTEST_SKIP() << "needs root and sshd";
  }
  // Writes the configuration to a file of its own per address, then starts the emulator there. The
  // switch runs as long as the returned pointer lives, so each loop pass below ends its own
  // switch.
  std::unique_ptr<test::SshServer> start_switch(const std::string& address,
                                                const std::string& config,
                                                std::vector<std::string> options = {}) {
    const fs::path file = shared.path() / (address + ".cfg");
    // Written in binary, so the byte that is not UTF-8 and every line end reach the emulator as
    // they are.
    std::ofstream(file, std::ios::binary) << config;
    fs::permissions(file, fs::perms::all);
    // The fixture's options go after the case's own.
    options.insert(options.end(),
                   {"--tftp-port", std::to_string(tftp.port()), "--config", file.string()});
    return std::make_unique<test::SshServer>(address, LOGIN_PASSWORD, options);
  }
  // An empty enable password serves switches that log in already privileged.
  static SshLoginTarget target(const std::string& ip, const std::string& enable = "") {
    return {.ip = ip,
            .username = test::SshServer::USER,
            .password = LOGIN_PASSWORD,
            .enable_password = enable};
  }

  test::TempDir home;
  test::TempDir shared;
  test::ManualClock clock;
  TftpGrants grants;
  TftpServer tftp;
  SshKnownHosts known_hosts;
  BackupStore store;
  BackupOperations operations;
};

// Four ways a session can present a configuration; in each, the captured text must equal the
// switch's file byte for byte.
TEST_F(SshCaptureTest, CaptureGivesExactlyTheConfiguration) {
  const std::string large = large_config();
  const std::string small =
      "!\nhostname sw1\n!\ninterface Vlan1\n ip address 10.1.1.1 "
      "255.255.255.0\n no shutdown\n!\nend\n";
  struct Case {
    const char* what;
    std::string address;
    std::string config;
    std::vector<std::string> options;
    std::string enable;
  };
  const std::vector<Case> cases{
      {"privileged login, a large configuration", "127.0.138.1", large, {"--privileged"}, ""},
      {"user mode, enable with its password echoed",
       "127.0.138.2",
       small,
       {"--enable-password", ENABLE_PASSWORD, "--echo-secrets"},
       ENABLE_PASSWORD},
      {"paging left on, answered page by page",
       "127.0.138.3",
       large,
       {"--privileged", "--page-lines", "250"},
       ""},
      {"paging every three lines erases before indented lines",
       "127.0.138.4",
       small,
       {"--page-lines", "3"},
       ""},
  };
  // SCOPED_TRACE adds the case's name to every failure in this pass.
  for (const auto& each : cases) {
    SCOPED_TRACE(each.what);
    const auto sw = start_switch(each.address, each.config, each.options);
    const SshCapture capture =
        capture_running_config(target(each.address, each.enable), known_hosts, QUICK);
    EXPECT_EQ(capture.error, std::nullopt);
    EXPECT_TRUE(capture.success);
    EXPECT_TRUE(capture.copy_sent);
    // Compared through first_difference, so a mismatch reports an offset and a few bytes instead
    // of two whole texts.
    EXPECT_EQ(first_difference(capture.config, each.config), "");
    for (const std::string& hidden :
         {LOGIN_PASSWORD, ENABLE_PASSWORD, std::string("Community-S3cret"),
          std::string("ip address 10.1.1.1")}) {
      EXPECT_EQ(capture.output.find(hidden), std::string::npos) << hidden;
    }
    // The command itself is still in the output.
    EXPECT_NE(capture.output.find("show running-config"), std::string::npos) << capture.output;
  }
}

// The same switch is backed up both ways, labelled "running" and "scheduled", so the two files get
// different names and both stay in the store.
TEST_F(SshCaptureTest, TftpAndCaptureStoreTheSameBytes) {
  const std::string config = large_config();
  const auto sw = start_switch("127.0.138.5", config, {"--enable-password", ENABLE_PASSWORD});
  const BackupOutcome by_tftp =
      operations.backup(target("127.0.138.5", ENABLE_PASSWORD), "running", "", BackupMethod::tftp);
  const BackupOutcome by_ssh =
      operations.backup(target("127.0.138.5", ENABLE_PASSWORD), "scheduled", "", BackupMethod::ssh);
  ASSERT_TRUE(by_tftp.arrived) << by_tftp.driver.output;
  ASSERT_TRUE(by_ssh.arrived) << by_ssh.driver.output;
  EXPECT_TRUE(by_ssh.driver.success);
  EXPECT_EQ(by_ssh.driver.error, std::nullopt);
  EXPECT_NE(by_tftp.filename, by_ssh.filename);
  // The size counts only the configuration's bytes, with no session text around them.
  EXPECT_EQ(by_ssh.size, config.size());
  const std::string tftp_bytes = read_text_file(store.folder() / by_tftp.filename);
  EXPECT_EQ(first_difference(tftp_bytes, config), "");
  EXPECT_EQ(first_difference(read_text_file(store.folder() / by_ssh.filename), tftp_bytes), "")
      << "the two methods store different texts";
  struct stat status {};
  ASSERT_EQ(::stat((store.folder() / by_ssh.filename).c_str(), &status), 0);
  // Mode bits 0600: only the owner may read or write the stored capture.
  EXPECT_EQ(status.st_mode & 0777, 0600u) << "a configuration holds the switch's secrets";
  EXPECT_EQ(by_ssh.driver.output.find("Community-S3cret"), std::string::npos);
  // Both backups are listed under the switch's address.
  EXPECT_EQ(store.list_backups("127.0.138.5").size(), 2u);
}

// Each failure must end with an error starting with the given text and no file in the store.
TEST_F(SshCaptureTest, FailedCapturesLeaveNoBackup) {
  const std::string config = large_config();
  struct Failure {
    const char* what;
    std::string address;
    std::vector<std::string> options;
    std::string enable;
    std::string error;
  };
  const std::vector<Failure> failures{
      {"session ends halfway through the configuration",
       "127.0.138.6",
       {"--privileged", "--break-in-show-run"},
       "",
       "SSH session with 127.0.138.6 ended before the running configuration was read to its end"},
      {"enable password refused",
       "127.0.138.7",
       {"--enable-password", ENABLE_PASSWORD},
       "Wrong-Enable",
       "The switch 127.0.138.7 did not grant privileged mode"},
      {"no prompt at all",
       "127.0.138.8",
       {"--silent"},
       "",
       "The switch 127.0.138.8 showed no command prompt"},
      {"nothing listens", "127.0.138.9", {}, "", "SSH connection to 127.0.138.9 failed"},
  };
  for (const auto& failure : failures) {
    SCOPED_TRACE(failure.what);
    const auto sw = failure.address == "127.0.138.9"
                        ? nullptr
                        : start_switch(failure.address, config, failure.options);
    const BackupOutcome outcome = operations.backup(target(failure.address, failure.enable),
                                                    "running", "", BackupMethod::ssh);
    EXPECT_FALSE(outcome.arrived);
    EXPECT_FALSE(outcome.driver.success);
    ASSERT_TRUE(outcome.driver.error);
    EXPECT_TRUE(outcome.driver.error->starts_with(failure.error)) << *outcome.driver.error;
    // The wrong enable password appears neither in the error nor in the output.
    EXPECT_EQ(outcome.driver.error->find("Wrong-Enable"), std::string::npos);
    EXPECT_EQ(outcome.driver.output.find("Wrong-Enable"), std::string::npos);
    // The store is shared by all passes, so this also shows that earlier failures left nothing
    // behind.
    EXPECT_TRUE(store.list_backups().empty()) << "no file for a failed capture";
  }
}

// running_config_text gets the raw session and the prompt "sw1#". It drops the echoed command,
// "Building configuration..." and the "Current configuration" header right after them, and the
// closing prompt. It turns "\r\n" and "\r\r\n" into "\n" and removes paging marks with their
// erasing bytes. A prompt of another name stays, and a cut capture gets a final newline: "interf"
// becomes "interf\n".
TEST(RunningConfigText, KeepsTheConfigurationAndDropsTheSessionAroundIt) {
  struct Case {
    const char* what;
    std::string raw;
    std::string text;
  };
  const std::vector<Case> cases{
      {"what IOS prints",
       "show running-config\r\nBuilding configuration...\r\n\r\nCurrent configuration : 30 "
       "bytes\r\n!\r\nhostname sw1\r\n!\r\nend\r\n\r\nsw1#",
       "!\nhostname sw1\n!\nend\n"},
      {"no Current configuration line: leading blank lines go",
       "show run\r\n\r\n\r\n!\r\nhostname sw1\r\nend\r\n\r\nsw1#", "!\nhostname sw1\nend\n"},
      {"a Current configuration line later on is the configuration's own",
       "show running-config\r\n!\r\n! Current configuration : 1 bytes\r\nend\r\nsw1#",
       "!\n! Current configuration : 1 bytes\nend\n"},
      {"paging erased with backspaces keeps the next line's indentation",
       "show running-config\r\ninterface Vlan1\r\n --More-- \b\b\b\b\b\b\b\b\b        "
       "\b\b\b\b\b\b\b\b\b ip address 10.0.0.1 255.0.0.0\r\n!\r\nend\r\nsw1#",
       "interface Vlan1\n ip address 10.0.0.1 255.0.0.0\n!\nend\n"},
      {"a terminal that doubles the carriage returns",
       "show running-config\r\r\n!\r\r\nhostname sw1\r\r\nend\r\r\n\r\r\nsw1#",
       "!\nhostname sw1\nend\n"},
      {"a terminal that doubles the carriage returns",
       "show running-config\r\r\n!\r\r\nhostname sw1\r\r\nend\r\r\n\r\r\nsw1#",
       "!\nhostname sw1\nend\n"},
      {"paging erased with a carriage return",
       "show running-config\r\nhostname sw1\r\n --More-- \r          \rline vty 0 4\r\nend\r\n"
       "sw1#",
       "hostname sw1\nline vty 0 4\nend\n"},
      {"a prompt of another switch's name is configuration text",
       "show running-config\r\nbanner motd ^C\r\nsw2#\r\n^C\r\nend\r\nsw1#",
       "banner motd ^C\nsw2#\n^C\nend\n"},
      {"a cut capture keeps what came", "show running-config\r\n!\r\nhostname sw1\r\ninterf",
       "!\nhostname sw1\ninterf\n"},
  };
  for (const auto& each : cases) {
    // The prompt passed here is the one that ends the capture.
    EXPECT_EQ(running_config_text(each.raw, "sw1#"), each.text) << each.what;
  }
}

}  // namespace
}  // namespace quelmo
