// The SSH driver against OpenSSH's sshd running our IOS command-line
// emulator (tests/sim/ios_cli.py), whose copies go through a real TFTP
// client to our TFTP server, all on loopback.
#include "backup/ssh_driver.h"

#include <gtest/gtest.h>

#include <fstream>

#include "backup/tftp_server.h"
#include "common/json_file.h"
#include "ssh_server.h"
#include "test_app.h"

namespace quelmo {
namespace {

namespace fs = std::filesystem;

// Login password of every emulated switch; the refusal test swaps it for a wrong one.
const std::string LOGIN_PASSWORD = "Login-Pa55";
// Every target carries it; a switch asks for it only when started with --enable-password.
const std::string ENABLE_PASSWORD = "En4ble-Secret";
// 2 + 13 + 200 + 5 = 220 bytes: the text a backup must store and a restore must load.
const std::string CONFIG = "!\nhostname sw1\n" + std::string(200, '!') + "\nend\n";
// The same timing setting for every call to the driver.
constexpr SshTimings QUICK{.scale = 0.2};

// One TFTP server and one known hosts file serve every switch a test starts.
class SshDriverTest : public ::testing::Test {
 protected:
  SshDriverTest()
      : tftp(home.path() / "backups", grants, "127.0.0.1", 0),
        known_hosts(home.path() / SSH_KNOWN_HOSTS_FILE) {
    tftp.start();
    // The emulator runs as another user: its files live in a folder it can read and write.
    fs::permissions(shared.path(), fs::perms::all);
    // Every switch of the fixture serves this same file as its running configuration.
    std::ofstream(shared.path() / "running-config") << CONFIG;
    fs::permissions(shared.path() / "running-config", fs::perms::all);
  }
  void SetUp() override {
    if (!test::SshServer::supported()) GTEST_SKIP() << "needs root and sshd";
  }
  std::unique_ptr<test::SshServer> start_switch(const std::string& address,
                                                std::vector<std::string> options) {
    // --loaded names the file where the emulator puts what a restore loaded; the restore test
    // reads it back.
    options.insert(options.end(), {"--tftp-port", std::to_string(tftp.port()), "--config",
                                   (shared.path() / "running-config").string(), "--loaded",
                                   (shared.path() / "loaded").string()});
    return std::make_unique<test::SshServer>(address, LOGIN_PASSWORD, options);
  }
  // The enable password is always given; a switch that logs in privileged is not asked for it.
  SshLoginTarget target(const std::string& ip) const {
    return {.ip = ip,
            .username = test::SshServer::USER,
            .password = LOGIN_PASSWORD,
            .enable_password = ENABLE_PASSWORD};
  }
  fs::path stored(const std::string& name) const { return home.path() / "backups" / name; }

  test::TempDir home;
  test::TempDir shared;
  TftpGrants grants;
  TftpServer tftp;
  SshKnownHosts known_hosts;
};

// The switch starts in user mode behind a banner and echoes secrets, so the driver must enter
// enable and mask what comes back.
TEST_F(SshDriverTest, BackupFromUserModeWithEnableAndMaskedSecrets) {
  const auto sw =
      start_switch("127.0.73.1", {"--banner", "Authorised access only >", "--enable-password",
                                  ENABLE_PASSWORD, "--echo-secrets"});
  // A write grant for this name from this address only, held until the test ends.
  const auto grant = grants.allow_write("127_0_73_1_running_x.cfg", {"127.0.73.1"});
  const SshResult result = trigger_backup(target("127.0.73.1"), "127.0.0.1",
                                          "127_0_73_1_running_x.cfg", known_hosts, QUICK);
  EXPECT_EQ(result.error, std::nullopt);
  EXPECT_TRUE(result.success) << result.output;
  EXPECT_TRUE(result.copy_sent);
  EXPECT_EQ(read_text_file(stored("127_0_73_1_running_x.cfg")), CONFIG);
  // A finished copy shows as "bytes copied" in the output.
  EXPECT_NE(result.output.find("bytes copied"), std::string::npos);
  EXPECT_NE(result.output.find("Authorised access only"), std::string::npos);
  EXPECT_EQ(result.output.find(ENABLE_PASSWORD), std::string::npos)
      << "the echoed secret is masked";
  // The echoed enable password appears as asterisks in its place.
  EXPECT_NE(result.output.find("********"), std::string::npos);
  // The key was recorded at the first connection.
  EXPECT_NE(read_text_file(home.path() / SSH_KNOWN_HOSTS_FILE).find("127.0.73.1 ssh-ed25519 "),
            std::string::npos);

  // A backup of a name nobody announced is refused by the TFTP server.
  const SshResult refused =
      trigger_backup(target("127.0.73.1"), "127.0.0.1", "other.cfg", known_hosts, QUICK);
  // The switch ran the copy but the TFTP server refused it: success is false while error stays
  // empty, because error reports failures of the session itself.
  EXPECT_FALSE(refused.success);
  EXPECT_EQ(refused.error, std::nullopt);
  EXPECT_TRUE(refused.copy_sent) << "the switch tried: the failure is on the TFTP side";
  EXPECT_FALSE(fs::exists(stored("other.cfg")));
}

TEST_F(SshDriverTest, RestoreConfirmsAndSurvivesABreakAfterOk) {
  // The file to restore is put straight into the TFTP server's folder.
  std::ofstream(stored("saved.cfg")) << CONFIG;
  {
    // The braces end this switch and its grant before the second restore starts.
    const auto grant = grants.allow_read("saved.cfg", {"127.0.73.2"});
    const auto sw = start_switch("127.0.73.2", {"--privileged", "--confirm"});
    const SshResult result =
        trigger_restore(target("127.0.73.2"), "127.0.0.1", "saved.cfg", known_hosts, QUICK);
    EXPECT_TRUE(result.success) << result.output;
    EXPECT_EQ(result.error, std::nullopt);
    EXPECT_EQ(read_text_file(shared.path() / "loaded"), CONFIG);
    EXPECT_NE(result.output.find("Confirm?"), std::string::npos);
    // At a "#" prompt the driver sends no enable command.
    EXPECT_EQ(result.output.find("enable"), std::string::npos) << "no enable at the # prompt";
  }
  fs::remove(shared.path() / "loaded");
  // This switch breaks the session after printing its [OK mark, and the restore still counts as a
  // success.
  const auto sw =
      start_switch("127.0.73.3", {"--break-after-ok", "--enable-password", ENABLE_PASSWORD});
  const auto grant = grants.allow_read("saved.cfg", {"127.0.73.3"});
  const SshResult result =
      trigger_restore(target("127.0.73.3"), "127.0.0.1", "saved.cfg", known_hosts, QUICK);
  EXPECT_TRUE(result.success) << result.output;
  EXPECT_EQ(result.error, std::nullopt);
  EXPECT_NE(result.output.find("[OK - "), std::string::npos);
}

TEST_F(SshDriverTest, FailuresAreReportedWithoutSecrets) {
  const auto sw = start_switch("127.0.73.4", {});
  SshLoginTarget wrong = target("127.0.73.4");
  // Only the password differs from the good target.
  wrong.password = "Wrong-Pa55";
  const SshResult refused = trigger_backup(wrong, "127.0.0.1", "x.cfg", known_hosts, QUICK);
  EXPECT_FALSE(refused.success);
  // The login is refused before any output, and the error text leaves the tried password out.
  EXPECT_EQ(refused.output, "");
  ASSERT_TRUE(refused.error);
  EXPECT_NE(refused.error->find("refused"), std::string::npos) << *refused.error;
  EXPECT_EQ(refused.error->find("Wrong-Pa55"), std::string::npos);
  EXPECT_FALSE(refused.copy_sent);

  // change_host_key makes the running switch's key differ from the one recorded at the first
  // connection.
  sw->change_host_key();
  const SshResult changed =
      trigger_backup(target("127.0.73.4"), "127.0.0.1", "x.cfg", known_hosts, QUICK);
  ASSERT_TRUE(changed.error);
  EXPECT_NE(changed.error->find("host key of 127.0.73.4 has changed"), std::string::npos)
      << *changed.error;
  EXPECT_FALSE(changed.copy_sent);
  // forget returns true when it dropped a key and false the second time, when none is left.
  EXPECT_TRUE(known_hosts.forget("127.0.73.4"));
  EXPECT_FALSE(known_hosts.forget("127.0.73.4"));
  const SshResult again =
      trigger_backup(target("127.0.73.4"), "127.0.0.1", "x.cfg", known_hosts, QUICK);
  EXPECT_EQ(again.error, std::nullopt) << "a forgotten key is recorded anew";

  // Nothing listens on 127.0.73.9.
  const SshResult nobody =
      trigger_backup(target("127.0.73.9"), "127.0.0.1", "x.cfg", known_hosts, QUICK);
  ASSERT_TRUE(nobody.error);
  EXPECT_TRUE(nobody.error->starts_with("SSH connection to 127.0.73.9 failed")) << *nobody.error;
  EXPECT_FALSE(nobody.success);
  EXPECT_FALSE(nobody.copy_sent);

  // A switch that prints nothing: with no prompt the backup fails, yet it reports no error.
  const auto silent = start_switch("127.0.73.5", {"--silent"});
  const SshResult quiet =
      trigger_backup(target("127.0.73.5"), "127.0.0.1", "x.cfg", known_hosts, QUICK);
  EXPECT_FALSE(quiet.success);
  EXPECT_EQ(quiet.error, std::nullopt);
  // find_first_not_of gives npos when every byte is "\n", and also for empty output.
  EXPECT_EQ(quiet.output.find_first_not_of('\n'), std::string::npos) << "nothing but the joins";
}

// A byte count with "bytes copied", an "[OK" mark and a lowercase "[ok]" all pass; an error line
// and empty text do not.
TEST(CopyMarks, FinishedCopiesAreRecognised) {
  EXPECT_TRUE(copy_succeeded("1234 bytes copied in 0.5 secs"));
  EXPECT_TRUE(copy_succeeded("Loading x: !\n[OK - 1234 bytes]"));
  EXPECT_TRUE(copy_succeeded("[ok]"));
  EXPECT_FALSE(copy_succeeded("%Error opening tftp://10.0.0.1/x (Timed out)"));
  EXPECT_FALSE(copy_succeeded(""));
}

}  // namespace
}  // namespace quelmo
