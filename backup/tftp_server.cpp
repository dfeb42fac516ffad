#include "backup/tftp_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <utility>

#include "backup/tftp_packet.h"
#include "common/log.h"

namespace quelmo {
namespace {

using SteadyClock = std::chrono::steady_clock;

auto logger() {
  static auto instance = log::get("backup.tftp");
  return instance;
}

// Datagrams are read into a buffer larger than any valid packet, so that
// an oversized DATA packet is seen as such rather than cut.
constexpr std::size_t RECEIVE_BUFFER = 65536;

class Socket {
 public:
  explicit Socket(int fd = -1) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket& operator=(Socket&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

std::optional<sockaddr_in> ipv4_address(const std::string& host, int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) return std::nullopt;
  return address;
}

// A UDP socket bound to host:port; the errno of the failure otherwise.
std::pair<Socket, int> bound_socket(const std::string& host, int port, bool reuse) {
  const auto address = ipv4_address(host, port);
  if (!address) return {Socket(), EINVAL};
  Socket socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) return {Socket(), errno};
  if (reuse) {
    const int on = 1;
    ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    return {Socket(), errno};
  }
  return {std::move(socket), 0};
}

int bound_port(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
  return ntohs(address.sin_port);
}

std::string address_text(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  return text;
}

bool same_peer(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// Receives one datagram from `peer` before `deadline`; datagrams from any
// other sender are dropped as if they never came. None at the deadline.
std::optional<std::string> receive_from(int fd, const sockaddr_in& peer,
                                        SteadyClock::time_point deadline) {
  std::string buffer(RECEIVE_BUFFER, '\0');
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd waiting{fd, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    sockaddr_in sender{};
    socklen_t length = sizeof sender;
    const ssize_t count = ::recvfrom(fd, buffer.data(), buffer.size(), 0,
                                     reinterpret_cast<sockaddr*>(&sender), &length);
    if (count < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::nullopt;
    }
    if (!same_peer(sender, peer)) continue;  // another transfer identifier
    buffer.resize(static_cast<std::size_t>(count));
    return buffer;
  }
}

void send_to(int fd, const sockaddr_in& peer, const std::string& packet) {
  ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&peer),
           sizeof peer);
}

// Writes `bytes` to `target` by way of a temporary name in the same folder
// that does not end in ".cfg", synced before the rename and the folder
// after it. False when any step fails (the temporary file is then removed).
bool store_file(const std::filesystem::path& target, const std::string& bytes) {
  static std::atomic<unsigned> counter{0};
  const auto temporary =
      target.parent_path() / ("." + target.filename().string() + ".upload-" +
                              std::to_string(::getpid()) + "-" + std::to_string(counter++));
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = true;
  for (std::size_t written = 0; ok && written < bytes.size();) {
    const ssize_t count = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (count < 0 && errno == EINTR) continue;
    ok = count > 0;
    if (ok) written += static_cast<std::size_t>(count);
  }
  ok = ok && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  std::error_code error;
  if (ok && std::filesystem::is_directory(target, error)) ok = false;
  ok = ok && ::rename(temporary.c_str(), target.c_str()) == 0;
  if (!ok) {
    ::unlink(temporary.c_str());
    return false;
  }
  const int folder = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    ::fsync(folder);
    ::close(folder);
  }
  return true;
}

std::chrono::milliseconds millis(double seconds) {
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}

}  // namespace

// ---- Grants ----

TftpGrants::Grant::Grant(TftpGrants* owner, bool write, std::string name)
    : owner_(owner), write_(write), name_(std::move(name)) {}
TftpGrants::Grant::Grant(Grant&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      write_(other.write_),
      name_(std::move(other.name_)) {}
TftpGrants::Grant& TftpGrants::Grant::operator=(Grant&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::exchange(other.owner_, nullptr);
    write_ = other.write_;
    name_ = std::move(other.name_);
  }
  return *this;
}
TftpGrants::Grant::~Grant() { release(); }
void TftpGrants::Grant::release() {
  if (owner_ != nullptr) owner_->release(write_, name_);
  owner_ = nullptr;
}

TftpGrants::Grant TftpGrants::allow_write(const std::string& name) {
  std::lock_guard lock(mutex_);
  ++writes_[name];
  return Grant(this, true, name);
}

TftpGrants::Grant TftpGrants::allow_read(const std::string& name) {
  std::lock_guard lock(mutex_);
  ++reads_[name];
  return Grant(this, false, name);
}

bool TftpGrants::may_write(const std::string& name) const {
  std::lock_guard lock(mutex_);
  return writes_.contains(name);
}

bool TftpGrants::may_read(const std::string& name) const {
  std::lock_guard lock(mutex_);
  return reads_.contains(name);
}

void TftpGrants::release(bool write, const std::string& name) {
  std::lock_guard lock(mutex_);
  auto& table = write ? writes_ : reads_;
  const auto entry = table.find(name);
  if (entry != table.end() && --entry->second <= 0) table.erase(entry);
}

// ---- Server ----

struct TftpServer::Peer {
  sockaddr_in address;
};

TftpServer::TftpServer(std::filesystem::path root, TftpGrants& grants, std::string host, int port,
                       TftpTimings timings)
    : root_(std::move(root)),
      grants_(grants),
      host_(std::move(host)),
      port_(port),
      timings_(timings) {
  std::filesystem::create_directories(root_);
}

TftpServer::~TftpServer() {
  stop();
  // Transfers hold references to this server: let them finish.
  while (transfers_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

void TftpServer::start() {
  auto bound = bound_socket(host_, port_, true);
  if (bound.first.get() < 0 && port_ == DEFAULT_PORT) {
    if (bound.second == EACCES) {
      logger()->warn("TFTP port 69 requires root — falling back to port {}", FALLBACK_PORT);
    }
    port_ = FALLBACK_PORT;
    bound = bound_socket(host_, port_, true);
  }
  Socket& socket = bound.first;
  const int error = bound.second;
  if (socket.get() < 0) {
    logger()->error("TFTP bind failed: {}", std::strerror(error));
    return;
  }
  port_ = bound_port(socket.get());
  logger()->info("TFTP server started on {}:{} root={}", host_, port_, root_.string());
  running_ = true;
  listener_ = std::thread([this, fd = socket.release()] { serve(fd); });
}

void TftpServer::stop() {
  running_ = false;
  if (listener_.joinable()) listener_.join();
}

void TftpServer::serve(int socket_fd) {
  Socket socket(socket_fd);
  std::string buffer(RECEIVE_BUFFER, '\0');
  while (running_) {
    pollfd waiting{socket.get(), POLLIN, 0};
    const int ready = ::poll(&waiting, 1, 1000);  // wakes each second to see `running_`
    if (ready <= 0) continue;
    sockaddr_in sender{};
    socklen_t length = sizeof sender;
    const ssize_t count = ::recvfrom(socket.get(), buffer.data(), buffer.size(), 0,
                                     reinterpret_cast<sockaddr*>(&sender), &length);
    if (count < 0) {
      if (errno != EINTR && errno != EAGAIN && running_) {
        logger()->warn("TFTP recv error: {}", std::strerror(errno));
      }
      continue;
    }
    std::string packet(buffer.data(), static_cast<std::size_t>(count));
    const auto opcode = tftp::opcode_of(packet);
    if (!opcode || (*opcode != tftp::OP_RRQ && *opcode != tftp::OP_WRQ)) continue;
    ++transfers_;
    std::thread([this, packet = std::move(packet), peer = Peer{sender},
                 read = *opcode == tftp::OP_RRQ] {
      if (read) {
        handle_read(packet, peer);
      } else {
        handle_write(packet, peer);
      }
      --transfers_;
    }).detach();
  }
}

void TftpServer::handle_read(std::string packet, Peer peer) {
  const std::string requested = tftp::request_filename(packet);
  const std::string client = address_text(peer.address);
  logger()->info("TFTP RRQ {} from {}", log::escape_controls(requested), client);
  auto [socket, error] = bound_socket(host_, 0, false);
  if (socket.get() < 0) return;
  const auto name = tftp::served_name(requested);
  if (!name || !grants_.may_read(*name)) {
    send_to(socket.get(), peer.address,
            tftp::error_packet(tftp::ERR_ACCESS_VIOLATION, "Access violation"));
    logger()->warn("TFTP RRQ refused (not announced): {} from {}", log::escape_controls(requested),
                   client);
    return;
  }
  const auto path = root_ / *name;
  std::error_code ignored;
  // symlink_status: a link in the folder may point anywhere; it is served as missing.
  const bool regular =
      std::filesystem::symlink_status(path, ignored).type() == std::filesystem::file_type::regular;
  std::ifstream file;
  if (regular) file.open(path, std::ios::binary);
  if (!regular || !file) {
    send_to(socket.get(), peer.address,
            tftp::error_packet(tftp::ERR_FILE_NOT_FOUND, "File not found"));
    logger()->warn("TFTP RRQ file not found: {}", log::escape_controls(path.string()));
    return;
  }
  std::string piece(tftp::BLOCK_SIZE, '\0');
  for (std::uint32_t block = 1; block <= tftp::MAX_BLOCKS; ++block) {
    file.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    const auto size = static_cast<std::size_t>(file.gcount());
    const std::string data = tftp::data_packet(static_cast<std::uint16_t>(block),
                                               std::string_view(piece).substr(0, size));
    bool acknowledged = false;
    for (int send = 0; send < timings_.max_sends && !acknowledged; ++send) {
      send_to(socket.get(), peer.address, data);
      const auto deadline = SteadyClock::now() + millis(timings_.timeout);
      // Wait out this attempt; an ACK of another block (a late duplicate)
      // is not a reason to send again.
      while (auto reply = receive_from(socket.get(), peer.address, deadline)) {
        const auto opcode = tftp::opcode_of(*reply);
        if (opcode == tftp::OP_ERROR) return;
        if (reply->size() < tftp::HEADER_SIZE) return;
        if (opcode == tftp::OP_ACK && tftp::block_of(*reply) == block) {
          acknowledged = true;
          break;
        }
      }
    }
    if (!acknowledged) {
      logger()->warn("TFTP RRQ timeout block {}", block);
      return;
    }
    if (size < tftp::BLOCK_SIZE) {
      logger()->info("TFTP RRQ {} sent to {}", log::escape_controls(requested), client);
      return;
    }
  }
}

void TftpServer::handle_write(std::string packet, Peer peer) {
  const std::string requested = tftp::request_filename(packet);
  const std::string client = address_text(peer.address);
  logger()->info("TFTP WRQ {} from {}", log::escape_controls(requested), client);
  auto [socket, error] = bound_socket(host_, 0, false);
  if (socket.get() < 0) return;
  const auto name = tftp::served_name(requested);
  if (!name || !grants_.may_write(*name)) {
    send_to(socket.get(), peer.address,
            tftp::error_packet(tftp::ERR_ACCESS_VIOLATION, "Access violation"));
    logger()->warn("TFTP WRQ refused (not announced): {} from {}", log::escape_controls(requested),
                   client);
    return;
  }
  send_to(socket.get(), peer.address, tftp::ack_packet(0));
  std::string received;
  std::uint32_t expected = 1;
  for (;;) {
    const auto datagram =
        receive_from(socket.get(), peer.address, SteadyClock::now() + millis(timings_.timeout));
    if (!datagram) {
      logger()->warn("TFTP WRQ timeout block {}", expected);
      return;
    }
    if (tftp::opcode_of(*datagram) != tftp::OP_DATA || datagram->size() < tftp::HEADER_SIZE) return;
    if (datagram->size() > tftp::MAX_PACKET) {
      send_to(socket.get(), peer.address,
              tftp::error_packet(tftp::ERR_ILLEGAL_OPERATION, "DATA longer than 512 bytes"));
      return;
    }
    if (tftp::block_of(*datagram) != expected)
      continue;  // a repeat: neither stored nor acknowledged
    received.append(*datagram, tftp::HEADER_SIZE);
    const bool last = datagram->size() - tftp::HEADER_SIZE < tftp::BLOCK_SIZE;
    if (!last) {
      if (expected == tftp::MAX_BLOCKS) {
        send_to(socket.get(), peer.address,
                tftp::error_packet(tftp::ERR_DISK_FULL, "File too large"));
        return;
      }
      send_to(socket.get(), peer.address, tftp::ack_packet(static_cast<std::uint16_t>(expected)));
      ++expected;
      continue;
    }
    if (!store_file(root_ / *name, received)) {
      send_to(socket.get(), peer.address,
              tftp::error_packet(tftp::ERR_DISK_FULL, "Could not store the file"));
      logger()->error("TFTP WRQ {} from {}: could not store the file",
                      log::escape_controls(requested), client);
      return;
    }
    const std::string final_ack = tftp::ack_packet(static_cast<std::uint16_t>(expected));
    send_to(socket.get(), peer.address, final_ack);
    logger()->info("TFTP WRQ {} received from {} ({} bytes)", log::escape_controls(requested),
                   client, received.size());
    // The last ACK may be lost: a repeated last block is acknowledged
    // again (and stored only once) for one more time-out.
    const auto dally_end = SteadyClock::now() + millis(timings_.timeout);
    while (auto again = receive_from(socket.get(), peer.address, dally_end)) {
      if (tftp::opcode_of(*again) == tftp::OP_DATA && tftp::block_of(*again) == expected) {
        send_to(socket.get(), peer.address, final_ack);
      }
    }
    return;
  }
}

}  // namespace quelmo
