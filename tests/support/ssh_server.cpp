/*
 * Sets up a private sshd for each test. The constructor makes a working folder holding a fresh
 * host key, copies of passwd and shadow with one extra account, and an sshd_config whose
 * ForceCommand runs the IOS emulator. start() then launches sshd in its own mount namespace, with
 * those copies bind-mounted over the host's files, and polls port 22 until it accepts.
 * change_host_key makes a new key and goes through stop and start again.
 */
#include "ssh_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "child_process.h"
#include "common/process_runner.h"
#include "sim_switch.h"

namespace quelmo::test {
namespace {

namespace fs = std::filesystem;

// A completed TCP connect to port 22 is the whole readiness test; the connection is closed at
// once.
bool accepts(const std::string& address) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(22);
  ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  ::close(fd);
  return ok;
}

std::string shell_quote(const std::string& text) {
  std::string quoted = "'";
  // Wraps the text in single quotes and turns each quote into '\'', so it's becomes 'it'\''s' and
  // the shell sees one word.
  for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

void run_or_throw(const std::vector<std::string>& command) {
  // Each set-up command gets 30 seconds; a failure throws with that command's standard error.
  const auto result = run_process(command, {.timeout_seconds = 30});
  if (!result.succeeded())
    throw std::runtime_error("test sshd set-up failed: " + command[0] + ": " + result.err);
}

}  // namespace

bool SshServer::supported() { return ::geteuid() == 0 && fs::exists("/usr/sbin/sshd"); }

SshServer::SshServer(std::string address, std::string password,
                     std::vector<std::string> emulator_options)
    : address_(std::move(address)),
      password_(std::move(password)),
      options_(std::move(emulator_options)) {
  char folder[] = "/tmp/quelmo-sshd-XXXXXX";
  if (::mkdtemp(folder) == nullptr) throw std::runtime_error("no temporary folder for sshd");
  work_dir_ = folder;
  // Open to every user because the emulator runs as the test account, not as root.
  fs::permissions(work_dir_, fs::perms::all);
  const fs::path dir = work_dir_;
  run_or_throw({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (dir / "host_key").string()});

  // The account, seen only by this sshd (its own mount namespace).
  fs::copy_file("/etc/passwd", dir / "passwd");
  fs::copy_file("/etc/shadow", dir / "shadow");
  // The account gets uid and gid 4242, the working folder as its home and /bin/sh as its shell.
  std::ofstream(dir / "passwd", std::ios::app)
      << USER << ":x:4242:4242::" << work_dir_ << ":/bin/sh\n";
  // openssl would read the password from standard input, which
  // run_process closes: it is handed over in a file.
  std::ofstream(dir / "secret") << password_ << "\n";
  const auto hashed =
      run_process({"openssl", "passwd", "-6", "-in", (dir / "secret").string()}, {});
  // The plain password file is removed right after hashing; only the first output line, the hash,
  // goes into shadow.
  fs::remove(dir / "secret");
  if (!hashed.succeeded()) throw std::runtime_error("openssl passwd failed");
  std::string line = hashed.out.substr(0, hashed.out.find('\n'));
  std::ofstream(dir / "shadow", std::ios::app) << USER << ":" << line << ":19000:0:99999:7:::\n";

  // ForceCommand makes every session run this command whatever the client asks for; each piece is
  // quoted so that paths and options with spaces survive the shell.
  std::string command = "/usr/bin/python3 " + shell_quote(repo_path("tests/sim/ios_cli.py"));
  for (const std::string& option : options_) command += " " + shell_quote(option);
  std::ofstream(dir / "sshd_config")
      << "ListenAddress " << address_ << ":22\n"
      << "HostKey " << (dir / "host_key").string() << "\n"
      << "PasswordAuthentication yes\nKbdInteractiveAuthentication no\nPubkeyAuthentication no\n"
      << "UsePAM no\nPermitRootLogin no\nStrictModes no\nPidFile none\n"
      << "ForceCommand " << command << "\n";
  fs::create_directories("/run/sshd");
  start();
}

SshServer::~SshServer() {
  stop();
  std::error_code ignored;
  fs::remove_all(work_dir_, ignored);
}

void SshServer::start() {
  if (accepts(address_))
    throw std::runtime_error("something already listens on " + address_ + ":22");
  const fs::path dir = work_dir_;
  // Both bind mounts happen inside the unshared namespace, so only this sshd sees the extra
  // account; -D keeps sshd in the foreground and -e sends its log to standard error, which lands
  // in sshd.log.
  const std::string script = "mount --bind " + (dir / "passwd").string() +
                             " /etc/passwd && mount --bind " + (dir / "shadow").string() +
                             " /etc/shadow && exec /usr/sbin/sshd -D -e -f " +
                             (dir / "sshd_config").string();
  pid_ = spawn_child({"unshare", "--mount", "--propagation", "private", "sh", "-c", script},
                     (dir / "sshd.log").string());
  // Up to 100 tries 50 ms apart, about 5 seconds; a child that exits early ends the wait at once.
  for (int i = 0; i < 100; ++i) {
    if (accepts(address_)) return;
    if (child_exited(pid_)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The log goes into the exception so a failed start shows sshd's own reason.
  std::ifstream log(dir / "sshd.log");
  const std::string text((std::istreambuf_iterator<char>(log)), {});
  stop();
  throw std::runtime_error("test sshd did not come up: " + text);
}

void SshServer::stop() {
  stop_child(pid_);
  pid_ = -1;
}

void SshServer::change_host_key() {
  stop();
  const fs::path key = fs::path(work_dir_) / "host_key";
  fs::remove(key);
  fs::remove(fs::path(work_dir_) / "host_key.pub");
  run_or_throw({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key.string()});
  // The old daemon's port may take a moment to be free.
  for (int i = 0; i < 50 && accepts(address_); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // If the old address still accepts after at most 50 waits of 50 ms, start() throws.
  start();
}

}  // namespace quelmo::test
