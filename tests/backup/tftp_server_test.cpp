// The TFTP server against real clients (tftp-hpa's tftp, curl) and raw
// datagrams on loopback, with grants made as backups and restores make them.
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
#include "common/json_file.h"
#include "common/process_runner.h"
#include "test_app.h"

namespace quelmo {
namespace {

namespace fs = std::filesystem;

// A UDP client socket on 127.0.0.1 that learns the server's transfer port
// from the first answer.
class RawClient {
 public:
  explicit RawClient(int server_port) : server_port_(server_port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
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
    const auto grant = grants.allow_read(name);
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
    const auto grant = grants.allow_write(name);
    const auto tftp =
        run_process({"tftp", "-m", "binary", "127.0.0.1", std::to_string(server.port()), "-c",
                     "put", source.string(), name});
    EXPECT_TRUE(tftp.succeeded()) << size << tftp.out << tftp.err;
    EXPECT_EQ(file(name), bytes_of(size)) << size;
  }
  // curl uploads, and a finished upload replaces the file.
  const fs::path source = home.path() / "replacement";
  std::ofstream(source, std::ios::binary) << "hostname new\n";
  const auto grant = grants.allow_write("up_512.cfg");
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
    const auto grant = grants.allow_write("secret.cfg");
    RawClient client(server.port());
    client.send_request(tftp::OP_RRQ, "secret.cfg");
    EXPECT_EQ(error_of(client.receive(2)), "2 Access violation");
  }
  RawClient late(server.port());
  late.send_request(tftp::OP_WRQ, "secret.cfg");
  EXPECT_EQ(error_of(late.receive(2)), "2 Access violation");
  EXPECT_EQ(file("secret.cfg"), "enable secret 5 $1$abc\n");

  // An announced name that is missing: not found.
  const auto grant = grants.allow_read("gone.cfg");
  RawClient client(server.port());
  client.send_request(tftp::OP_RRQ, "gone.cfg");
  EXPECT_EQ(error_of(client.receive(2)), "1 File not found");

  // Directory parts are cut: the name inside the folder is served.
  put_file("sw1.cfg", "x");
  const auto sw1 = grants.allow_read("sw1.cfg");
  RawClient traversal(server.port());
  traversal.send_request(tftp::OP_RRQ, "../../sw1.cfg", "netascii");
  EXPECT_EQ(traversal.receive(2), tftp::data_packet(1, "x"));
}

TEST_F(TftpServerTest, ReadTransfersKeepLockStep) {
  put_file("lines.cfg", std::string("a\r\nb\n") + std::string(1019, 'c'));  // 1,024 bytes
  const auto grant = grants.allow_read("lines.cfg");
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
  const auto empty = grants.allow_read("empty.cfg");
  RawClient silent(server.port());
  silent.send_request(tftp::OP_RRQ, "empty.cfg");
  for (int send = 0; send < 3; ++send)
    EXPECT_EQ(silent.receive(2), tftp::data_packet(1, "")) << send;
  EXPECT_EQ(silent.receive(2.5), std::nullopt);
}

TEST_F(TftpServerTest, WritesAreStoredWholeAndAcknowledgedOnlyOnceStored) {
  const auto grant = grants.allow_write("sw9.cfg");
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
  const auto other = grants.allow_write("cut.cfg");
  RawClient quitter(server.port());
  quitter.send_request(tftp::OP_WRQ, "cut.cfg");
  EXPECT_EQ(quitter.receive(2), tftp::ack_packet(0));
  quitter.send(tftp::data_packet(1, std::string(512, 'a')));
  EXPECT_EQ(quitter.receive(2), tftp::ack_packet(1));
  quitter.send(tftp::error_packet(0, "user abort"));
  RawClient oversized(server.port());
  oversized.send_request(tftp::OP_WRQ, "cut.cfg");
  EXPECT_EQ(oversized.receive(2), tftp::ack_packet(0));
  oversized.send(tftp::data_packet(1, std::string(600, 'z')));
  EXPECT_EQ(error_of(oversized.receive(2)), "4 DATA longer than 512 bytes");
  // A client that goes quiet: nothing stored either.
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
  const auto grant = grants.allow_read("ok.cfg");
  RawClient client(server.port());
  client.send_request(tftp::OP_RRQ, "ok.cfg");
  EXPECT_EQ(client.receive(2), tftp::data_packet(1, "ok"));
}

TEST(TftpPort, FallsBackTo6969WhenPort69IsTaken) {
  const int blocker = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(69);
  address.sin_addr.s_addr = htonl(0x7F00460A);  // 127.0.70.10
  if (::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(blocker);
    GTEST_SKIP() << "cannot hold port 69 here";
  }
  test::TempDir home;
  TftpGrants grants;
  TftpServer server(home.path() / "backups", grants, "127.0.70.10", 69);
  server.start();
  EXPECT_EQ(server.port(), 6969);
  EXPECT_TRUE(server.running());
  server.stop();
  ::close(blocker);
}

}  // namespace
}  // namespace quelmo
