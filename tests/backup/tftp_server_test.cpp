// The TFTP server against real clients (tftp-hpa's tftp, curl) and raw
// datagrams on loopback, with grants made as backups and restores make them.
// tftp-hpa always sends from 127.0.0.1; curl (--interface) and the raw
// client send from the address a case names, standing for a switch's own
// address or a stranger's.
#include "backup/tftp_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <optional>

#include "backup/tftp_packet.h"
#include "child_process.h"
#include "common/json_file.h"
#include "common/process_runner.h"
#include "test_app.h"

namespace quelmo {
namespace {

namespace fs = std::filesystem;

// A UDP client socket on `source` (127.0.0.1 unless given) that learns the
// server's transfer port from the first answer.
class RawClient {
 public:
  explicit RawClient(int server_port, const char* source = "127.0.0.1")
      : server_port_(server_port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &local.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
  }
  ~RawClient() { ::close(fd_); }

  void send_request(std::uint16_t opcode, const std::string& name,
                    const std::string& mode = "octet") {
    std::string packet;
    packet += static_cast<char>(opcode >> 8);
    packet += static_cast<char>(opcode & 0xFF);
    packet += name + '\0' + mode + '\0';
    send_to(server_port_, packet);
  }
  // To the transfer port learnt from the last answer.
  void send(const std::string& packet) { send_to(transfer_port_, packet); }
  void send_to(int port, const std::string& packet) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // The next datagram within `seconds`, none otherwise.
  std::optional<std::string> receive(double seconds) {
    pollfd waiting{fd_, POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(seconds * 1000)) <= 0) return std::nullopt;
    std::string buffer(70000, '\0');
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t count = ::recvfrom(fd_, buffer.data(), buffer.size(), 0,
                                     reinterpret_cast<sockaddr*>(&from), &length);
    if (count < 0) return std::nullopt;
    transfer_port_ = ntohs(from.sin_port);
    buffer.resize(static_cast<std::size_t>(count));
    return buffer;
  }
  int transfer_port() const { return transfer_port_; }

 private:
  int fd_ = -1;
  int server_port_;
  int transfer_port_ = 0;
};

std::string error_of(const std::optional<std::string>& packet) {
  if (!packet || tftp::opcode_of(*packet) != tftp::OP_ERROR) return "(no error)";
  return std::to_string(*tftp::block_of(*packet)) + " " + packet->substr(4, packet->size() - 5);
}

// The sender of every grant of the fixture's tests but the address cases.
const std::vector<std::string> LOCAL = {"127.0.0.1"};

std::string bytes_of(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 512) & 0xFF);
  return bytes;
}

class TftpServerTest : public ::testing::Test {
 protected:
  TftpServerTest() : server(root(), grants, "127.0.0.1", 0, {.timeout = 1.0, .max_sends = 3}) {
    server.start();
  }
  fs::path root() const { return home.path() / "backups"; }
  void put_file(const std::string& name, const std::string& bytes) {
    std::ofstream(root() / name, std::ios::binary) << bytes;
  }
  std::string file(const std::string& name) { return read_text_file(root() / name); }
  std::vector<std::string> folder() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root()))
      names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string url(const std::string& name) const {
    return "tftp://127.0.0.1:" + std::to_string(server.port()) + "/" + name;
  }

  test::TempDir home;
  TftpGrants grants;
  TftpServer server;
};

TEST_F(TftpServerTest, RealClientsFetchAndStoreAnnouncedFilesOfEverySize) {
  ASSERT_TRUE(server.running());
  for (const std::size_t size : {0u, 1u, 511u, 512u, 1024u, 1025u, 100'000u}) {
    const std::string name = "sw_" + std::to_string(size) + ".cfg";
    put_file(name, bytes_of(size));
    const auto grant = grants.allow_read(name, LOCAL);
    const auto for_curl = grants.allow_read(name, LOCAL);  // one transfer each
    const fs::path by_tftp = home.path() / ("tftp_" + name);
    const auto tftp =
        run_process({"tftp", "-m", "binary", "127.0.0.1", std::to_string(server.port()), "-c",
                     "get", name, by_tftp.string()});
    EXPECT_TRUE(tftp.succeeded()) << size << tftp.out << tftp.err;
    EXPECT_EQ(read_text_file(by_tftp), bytes_of(size)) << size;
    const auto curl = run_process({"curl", "-sS", "--max-time", "20", url(name)});
    EXPECT_TRUE(curl.succeeded()) << size << curl.err;
    EXPECT_EQ(curl.out, bytes_of(size)) << "curl " << size;
  }

  for (const std::size_t size : {0u, 512u, 1500u}) {
    const std::string name = "up_" + std::to_string(size) + ".cfg";
    const fs::path source = home.path() / ("source_" + name);
    std::ofstream(source, std::ios::binary) << bytes_of(size);
    const auto grant = grants.allow_write(name, LOCAL);
    const auto tftp =
        run_process({"tftp", "-m", "binary", "127.0.0.1", std::to_string(server.port()), "-c",
                     "put", source.string(), name});
    EXPECT_TRUE(tftp.succeeded()) << size << tftp.out << tftp.err;
    EXPECT_EQ(file(name), bytes_of(size)) << size;
  }
  // curl uploads, and a finished upload replaces the file.
  const fs::path source = home.path() / "replacement";
  std::ofstream(source, std::ios::binary) << "hostname new\n";
  const auto grant = grants.allow_write("up_512.cfg", LOCAL);
  const auto curl =
      run_process({"curl", "-sS", "--max-time", "20", "-T", source.string(), url("up_512.cfg")});
  EXPECT_TRUE(curl.succeeded()) << curl.err;
  EXPECT_EQ(file("up_512.cfg"), "hostname new\n");
}

TEST_F(TftpServerTest, UnannouncedNamesAreRefusedWhetherOrNotTheyExist) {
  put_file("secret.cfg", "enable secret 5 $1$abc\n");
  for (const char* name : {"secret.cfg", "missing.cfg", "..", ".", ""}) {
    RawClient client(server.port());
    client.send_request(tftp::OP_RRQ, name);
    EXPECT_EQ(error_of(client.receive(2)), "2 Access violation") << "read " << name;
    RawClient writer(server.port());
    writer.send_request(tftp::OP_WRQ, name);
    EXPECT_EQ(error_of(writer.receive(2)), "2 Access violation") << "write " << name;
  }
  // A write grant is no read grant, and a released grant is gone.
  {
    const auto grant = grants.allow_write("secret.cfg", LOCAL);
    RawClient client(server.port());
    client.send_request(tftp::OP_RRQ, "secret.cfg");
    EXPECT_EQ(error_of(client.receive(2)), "2 Access violation");
  }
  RawClient late(server.port());
  late.send_request(tftp::OP_WRQ, "secret.cfg");
  EXPECT_EQ(error_of(late.receive(2)), "2 Access violation");
  EXPECT_EQ(file("secret.cfg"), "enable secret 5 $1$abc\n");

  // An announced name that is missing: not found.
  const auto grant = grants.allow_read("gone.cfg", LOCAL);
  RawClient client(server.port());
  client.send_request(tftp::OP_RRQ, "gone.cfg");
  EXPECT_EQ(error_of(client.receive(2)), "1 File not found");

  // Directory parts are cut: the name inside the folder is served.
  put_file("sw1.cfg", "x");
  const auto sw1 = grants.allow_read("sw1.cfg", LOCAL);
  RawClient traversal(server.port());
  traversal.send_request(tftp::OP_RRQ, "../../sw1.cfg", "netascii");
  EXPECT_EQ(traversal.receive(2), tftp::data_packet(1, "x"));
}

TEST_F(TftpServerTest, ReadTransfersKeepLockStep) {
  put_file("lines.cfg", std::string("a\r\nb\n") + std::string(1019, 'c'));  // 1,024 bytes
  const auto grant = grants.allow_read("lines.cfg", LOCAL);
  RawClient client(server.port());
  client.send_request(tftp::OP_RRQ, "lines.cfg", "netascii");
  auto block1 = client.receive(2);
  ASSERT_TRUE(block1);
  EXPECT_EQ(*block1, tftp::data_packet(1, std::string("a\r\nb\n") + std::string(507, 'c')))
      << "netascii is served raw";
  // A late duplicate ACK (block 0) and an ACK from another port are no
  // reason to send again before the time-out.
  client.send(tftp::ack_packet(0));
  RawClient stranger(server.port());
  stranger.send_to(client.transfer_port(), tftp::ack_packet(1));
  EXPECT_EQ(client.receive(0.3), std::nullopt);
  // At the time-out the same block comes again.
  EXPECT_EQ(client.receive(2), block1);
  client.send(tftp::ack_packet(1));
  EXPECT_EQ(client.receive(2), tftp::data_packet(2, std::string(512, 'c')));
  client.send(tftp::ack_packet(2));
  EXPECT_EQ(client.receive(2), tftp::data_packet(3, ""));
  client.send(tftp::ack_packet(3));
  EXPECT_EQ(client.receive(2.5), std::nullopt);

  // Never acknowledged: block 1 three times, then silence.
  put_file("empty.cfg", "");
  const auto empty = grants.allow_read("empty.cfg", LOCAL);
  RawClient silent(server.port());
  silent.send_request(tftp::OP_RRQ, "empty.cfg");
  for (int send = 0; send < 3; ++send)
    EXPECT_EQ(silent.receive(2), tftp::data_packet(1, "")) << send;
  EXPECT_EQ(silent.receive(2.5), std::nullopt);
}

TEST_F(TftpServerTest, WritesAreStoredWholeAndAcknowledgedOnlyOnceStored) {
  const auto grant = grants.allow_write("sw9.cfg", LOCAL);
  RawClient client(server.port());
  client.send_request(tftp::OP_WRQ, "sw9.cfg");
  EXPECT_EQ(client.receive(2), tftp::ack_packet(0));
  client.send(tftp::data_packet(1, std::string(512, 'a')));
  EXPECT_EQ(client.receive(2), tftp::ack_packet(1));
  client.send(tftp::data_packet(2, std::string(512, 'b')));
  EXPECT_EQ(client.receive(2), tftp::ack_packet(2));
  client.send(tftp::data_packet(1, std::string(512, 'x')));  // a repeat: ignored
  EXPECT_EQ(client.receive(0.3), std::nullopt);
  EXPECT_FALSE(fs::exists(root() / "sw9.cfg")) << "nothing before the last block";
  client.send(tftp::data_packet(3, "end\n"));
  EXPECT_EQ(client.receive(2), tftp::ack_packet(3));
  const std::string stored = std::string(512, 'a') + std::string(512, 'b') + "end\n";
  EXPECT_EQ(file("sw9.cfg"), stored);
  // The last ACK was lost: the repeated block is acknowledged again.
  client.send(tftp::data_packet(3, "end\n"));
  EXPECT_EQ(client.receive(2), tftp::ack_packet(3));
  EXPECT_EQ(file("sw9.cfg"), stored);

  // An ERROR from the client, and an oversized DATA packet: nothing stored.
  const auto other = grants.allow_write("cut.cfg", LOCAL);
  RawClient quitter(server.port());
  quitter.send_request(tftp::OP_WRQ, "cut.cfg");
  EXPECT_EQ(quitter.receive(2), tftp::ack_packet(0));
  quitter.send(tftp::data_packet(1, std::string(512, 'a')));
  EXPECT_EQ(quitter.receive(2), tftp::ack_packet(1));
  quitter.send(tftp::error_packet(0, "user abort"));
  const auto again = grants.allow_write("cut.cfg", LOCAL);
  RawClient oversized(server.port());
  oversized.send_request(tftp::OP_WRQ, "cut.cfg");
  EXPECT_EQ(oversized.receive(2), tftp::ack_packet(0));
  oversized.send(tftp::data_packet(1, std::string(600, 'z')));
  EXPECT_EQ(error_of(oversized.receive(2)), "4 DATA longer than 512 bytes");
  // A client that goes quiet: nothing stored either.
  const auto third = grants.allow_write("cut.cfg", LOCAL);
  RawClient quiet(server.port());
  quiet.send_request(tftp::OP_WRQ, "cut.cfg");
  EXPECT_EQ(quiet.receive(2), tftp::ack_packet(0));
  quiet.send(tftp::data_packet(1, std::string(512, 'q')));
  EXPECT_EQ(quiet.receive(2), tftp::ack_packet(1));
  usleep(1'600'000);
  EXPECT_EQ(folder(), (std::vector<std::string>{"sw9.cfg"})) << "no file, no temporary left";
}

TEST_F(TftpServerTest, StrayDatagramsAreIgnored) {
  RawClient stray(server.port());
  stray.send_to(server.port(), std::string(1, '\x01'));
  stray.send_to(server.port(), tftp::ack_packet(1));
  EXPECT_EQ(stray.receive(0.3), std::nullopt);
  put_file("ok.cfg", "ok");
  const auto grant = grants.allow_read("ok.cfg", LOCAL);
  RawClient client(server.port());
  client.send_request(tftp::OP_RRQ, "ok.cfg");
  EXPECT_EQ(client.receive(2), tftp::data_packet(1, "ok"));
}

// curl's exit status for a TFTP ERROR 2 (CURLE_TFTP_PERM); its message
// text for it varies between versions.
constexpr int CURL_TFTP_ACCESS_VIOLATION = 69;

// curl from `source`: an upload of `local` (when given) or a fetch to
// standard output.
ProcessResult curl_from(const std::string& source, const std::string& url,
                        const std::optional<fs::path>& local = std::nullopt) {
  std::vector<std::string> command = {"curl", "-sS", "--max-time", "20", "--interface", source};
  if (local) command.insert(command.end(), {"-T", local->string()});
  command.push_back(url);
  return run_process(command);
}

TEST_F(TftpServerTest, AGrantServesOneTransferToItsSwitchOnly) {
  // Switch 127.0.122.1, polled there, also reporting 127.0.122.3.
  const std::vector<std::string> sw = {"127.0.122.1", "127.0.122.3"};
  const std::string name = "127_0_122_1_scheduled_20260101_190000.cfg";
  const fs::path upload = home.path() / "upload";
  std::ofstream(upload) << "hostname sw\n";
  const fs::path forged = home.path() / "forged";
  std::ofstream(forged) << "hostname evil\n";

  {
    const auto grant = grants.allow_write(name, sw);
    test::LogCapture log;
    // A stranger first (curl from another address, tftp-hpa from 127.0.0.1):
    // refused, the grant left for the switch.
    const auto stranger = curl_from("127.0.122.2", url(name), forged);
    EXPECT_EQ(stranger.exit_status, CURL_TFTP_ACCESS_VIOLATION) << stranger.err;
    const auto local =
        run_process({"tftp", "-m", "binary", "127.0.0.1", std::to_string(server.port()), "-c",
                     "put", forged.string(), name});
    EXPECT_NE(local.out.find("Access violation"), std::string::npos) << local.out << local.err;
    for (int i = 0; i < 3; ++i) {
      RawClient again(server.port(), "127.0.122.2");
      again.send_request(tftp::OP_WRQ, name);
      EXPECT_EQ(error_of(again.receive(2)), "2 Access violation");
    }
    EXPECT_FALSE(fs::exists(root() / name));
    int lines = 0;
    for (const auto& line : log.lines())
      lines += line.find("from 127.0.122.2") != std::string::npos;
    EXPECT_EQ(lines, 1) << "one line a minute for a sender, however often it asks";
    EXPECT_TRUE(log.contains("TFTP WRQ refused (not announced for this sender): " + name +
                             " from 127.0.122.2"));

    // The switch, from the address it reported: stored.
    EXPECT_TRUE(curl_from("127.0.122.3", url(name), upload).succeeded());
    EXPECT_EQ(file(name), "hostname sw\n");
    // A second upload, even from the switch: the grant is used up.
    const auto second = curl_from("127.0.122.1", url(name), forged);
    EXPECT_EQ(second.exit_status, CURL_TFTP_ACCESS_VIOLATION) << second.err;
    EXPECT_EQ(file(name), "hostname sw\n");
  }
  // The backup has ended: its grant is gone for everybody.
  EXPECT_EQ(curl_from("127.0.122.1", url(name), forged).exit_status, CURL_TFTP_ACCESS_VIOLATION);
  EXPECT_EQ(file(name), "hostname sw\n");

  // Reads by the same rules: the stranger gets nothing, the switch once.
  const auto grant = grants.allow_read(name, sw);
  const auto stranger = curl_from("127.0.122.2", url(name));
  EXPECT_EQ(stranger.exit_status, CURL_TFTP_ACCESS_VIOLATION);
  EXPECT_EQ(stranger.out, "");
  const auto fetched = curl_from("127.0.122.1", url(name));
  EXPECT_TRUE(fetched.succeeded()) << fetched.err;
  EXPECT_EQ(fetched.out, "hostname sw\n");
  const auto twice = curl_from("127.0.122.1", url(name));
  EXPECT_EQ(twice.exit_status, CURL_TFTP_ACCESS_VIOLATION);
  EXPECT_EQ(twice.out, "");
}

TEST_F(TftpServerTest, ARepeatedRequestIsNoSecondTransfer) {
  const auto grant = grants.allow_write("sw5.cfg", LOCAL);
  RawClient client(server.port());
  client.send_request(tftp::OP_WRQ, "sw5.cfg");
  EXPECT_EQ(client.receive(2), tftp::ack_packet(0));
  // Its WRQ again (the ACK was slow): no answer from the listener, and the
  // transfer goes on.
  client.send_request(tftp::OP_WRQ, "sw5.cfg");
  EXPECT_EQ(client.receive(0.3), std::nullopt);
  // Another port of the same address is another client.
  RawClient other(server.port());
  other.send_request(tftp::OP_WRQ, "sw5.cfg");
  EXPECT_EQ(error_of(other.receive(2)), "2 Access violation");
  client.send(tftp::data_packet(1, "hostname sw5\n"));
  EXPECT_EQ(client.receive(2), tftp::ack_packet(1));
  EXPECT_EQ(file("sw5.cfg"), "hostname sw5\n");
}

TEST_F(TftpServerTest, TransfersEndWithTheirGrant) {
  // An upload whose backup ended before its last block: discarded, and the
  // client told so.
  auto grant = grants.allow_write("late.cfg", LOCAL);
  RawClient writer(server.port());
  writer.send_request(tftp::OP_WRQ, "late.cfg");
  EXPECT_EQ(writer.receive(2), tftp::ack_packet(0));
  writer.send(tftp::data_packet(1, std::string(512, 'a')));
  EXPECT_EQ(writer.receive(2), tftp::ack_packet(1));
  grant = {};
  writer.send(tftp::data_packet(2, "end\n"));
  EXPECT_EQ(error_of(writer.receive(2)), "2 Access violation");
  EXPECT_EQ(folder(), std::vector<std::string>{}) << "no file, no temporary left";

  // A fetch whose restore ended: the next block is not sent.
  put_file("big.cfg", std::string(1500, 'c'));
  auto read_grant = grants.allow_read("big.cfg", LOCAL);
  RawClient reader(server.port());
  reader.send_request(tftp::OP_RRQ, "big.cfg");
  EXPECT_EQ(reader.receive(2), tftp::data_packet(1, std::string(512, 'c')));
  read_grant = {};
  reader.send(tftp::ack_packet(1));
  EXPECT_EQ(error_of(reader.receive(2)), "2 Access violation");
}

TEST(TftpLoad, SixteenTransfersAtOnceAndTheSeventeenthIsRefused) {
  test::TempDir home;
  TftpGrants grants;
  // Long time-outs: the sixteen stay open while the test works.
  TftpServer server(home.path(), grants, "127.0.0.1", 0, {.timeout = 10, .max_sends = 1});
  server.start();
  ASSERT_TRUE(server.running());
  std::ofstream(home.path() / "sw.cfg") << "hostname sw\n";
  std::vector<TftpGrants::Grant> held;
  for (int i = 0; i <= TftpServer::MAX_TRANSFERS; ++i) {
    held.push_back(grants.allow_read("sw.cfg", LOCAL));
  }
  std::vector<std::unique_ptr<RawClient>> open;
  for (int i = 0; i < TftpServer::MAX_TRANSFERS; ++i) {
    open.push_back(std::make_unique<RawClient>(server.port()));
    open.back()->send_request(tftp::OP_RRQ, "sw.cfg");
    ASSERT_EQ(open.back()->receive(5), tftp::data_packet(1, "hostname sw\n")) << i;
  }
  RawClient seventeenth(server.port());
  seventeenth.send_request(tftp::OP_RRQ, "sw.cfg");
  EXPECT_EQ(error_of(seventeenth.receive(5)), "0 Server busy");

  // What the network may send does not stop the listener.
  RawClient junk(server.port());
  const std::string no_terminator = std::string("\x00\x02", 2) + std::string(60000, 'n');
  for (const std::string& packet :
       {std::string(), std::string(1, '\x01'), std::string("\x00\x01", 2),
        std::string("\xff\xff\xff\xff", 4), no_terminator, std::string("\x00\x01..\x00", 5),
        std::string("\x00\x01/\x00octet\x00", 9), std::string(65000, '\xff')}) {
    junk.send_to(server.port(), packet);
  }

  for (auto& client : open) client->send(tftp::ack_packet(1));
  // The ACKed transfers end; the seventeenth's grant was not used up.
  std::optional<std::string> served;
  for (int attempt = 0; attempt < 50 && !served; ++attempt) {
    RawClient retry(server.port());
    retry.send_request(tftp::OP_RRQ, "sw.cfg");
    const auto answer = retry.receive(5);
    if (answer == tftp::data_packet(1, "hostname sw\n")) {
      served = answer;
      retry.send(tftp::ack_packet(1));
    } else {
      ASSERT_EQ(error_of(answer), "0 Server busy");
      usleep(100'000);
    }
  }
  EXPECT_TRUE(served);
  EXPECT_TRUE(server.running());
}

// Another program holding a UDP port: a Python process that binds it with
// SO_REUSEADDR and SO_REUSEPORT, as a program would that means to share it.
class PortHolder {
 public:
  PortHolder(const std::string& address, int port) {
    const std::string script =
        "import socket,sys\n"
        "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
        "s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
        "s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEPORT,1)\n"
        "try:\n"
        " s.bind(('" +
        address + "'," + std::to_string(port) +
        "))\n"
        "except OSError as e:\n"
        " print('failed',e,flush=True); sys.exit(1)\n"
        "print('bound',s.getsockname()[1],flush=True)\n"
        "import time\n"
        "while True: time.sleep(60)\n";
    pid_ = test::spawn_child({"/usr/bin/python3", "-c", script}, output_.path() / "out");
    for (int i = 0; i < 500 && output().empty(); ++i) usleep(10'000);
  }
  ~PortHolder() { test::stop_child(pid_); }
  // "bound <port>" once it holds the port, "failed ..." when it could not.
  std::string output() const { return read_text_file(output_.path() / "out"); }

 private:
  test::TempDir output_;
  pid_t pid_ = -1;
};

TEST(TftpPort, APortTakenByAnotherProgramIsNotShared) {
  test::LogCapture log;
  test::TempDir home;
  TftpGrants grants;
  {
    // Port 69 held: the fallback port, said in the log.
    PortHolder holder("127.0.122.10", 69);
    if (holder.output().starts_with("failed [Errno 13]")) GTEST_SKIP() << "port 69 needs root";
    ASSERT_EQ(holder.output(), "bound 69\n");
    TftpServer server(home.path() / "backups", grants, "127.0.122.10", 69);
    server.start();
    EXPECT_EQ(server.port(), 6969);
    EXPECT_TRUE(server.running());
    EXPECT_TRUE(
        log.contains("TFTP port 69 cannot be had (Address already in use; another TFTP "
                     "server?) — falling back to port 6969"));
  }
  // Any other port held: the server stays down and says why.
  PortHolder holder("127.0.122.11", 0);
  const std::string bound = holder.output();
  ASSERT_TRUE(bound.starts_with("bound ")) << bound;
  const int port = std::stoi(bound.substr(6));
  TftpServer server(home.path() / "backups", grants, "127.0.122.11", port);
  server.start();
  EXPECT_FALSE(server.running());
  EXPECT_TRUE(log.contains("TFTP bind failed on 127.0.122.11:" + std::to_string(port) +
                           ": Address already in use"));
}

TEST(TftpPort, ThePortWeHoldCannotBeJoined) {
  test::TempDir home;
  TftpGrants grants;
  TftpServer server(home.path() / "backups", grants, "127.0.122.12", 0);
  server.start();
  ASSERT_TRUE(server.running());
  PortHolder holder("127.0.122.12", server.port());
  EXPECT_TRUE(holder.output().starts_with("failed [Errno 98] Address already in use"))
      << holder.output();
}

}  // namespace
}  // namespace quelmo
