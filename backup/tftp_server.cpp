/*
 * Runs a TFTP server whose listener thread reads requests from one bound UDP socket, checks each
 * against TftpGrants and hands granted ones to a pool of MAX_TRANSFERS threads. Each transfer
 * answers from its own socket on a fresh port: a read sends the file block by block with
 * retransmission, and a write collects the whole upload in memory, writes it to a synced temporary
 * file and renames it into the folder while its grant still holds. start binds the socket and
 * launches the listener, stop ends the listener, and the destructor also waits for queued and
 * running transfers. transfers_ is raised by the listener and lowered by pool threads.
 */
#include "backup/tftp_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <fstream>
#include <map>
#include <optional>
#include <utility>

#include "backup/tftp_packet.h"
#include "common/log.h"
#include "common/socket_address.h"

namespace quelmo {
namespace {

using SteadyClock = std::chrono::steady_clock;

// The logger is looked up once, on first use, and shared by every thread.
auto logger() {
  static auto instance = log::get("backup.tftp");
  return instance;
}

// Datagrams are read into a buffer larger than any valid packet, so that
// an oversized DATA packet is seen as such rather than cut.
constexpr std::size_t RECEIVE_BUFFER = 65536;

// Owns one descriptor and closes it once; release hands ownership over without closing, and -1
// means no descriptor.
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

// A UDP socket bound to host:port; the errno of the failure otherwise.
// Never with SO_REUSEADDR or SO_REUSEPORT: a port we hold must not be
// shared with another program, which would then receive uploads meant for
// us, and one that another program holds must not be shared either.
std::pair<Socket, int> bound_socket(const std::string& host, int port) {
  const auto address = socket_address(host, static_cast<std::uint16_t>(port));
  // Only an IPv4 address is accepted, because the transfer code works with sockaddr_in throughout.
  if (!address || address->family() != AF_INET) return {Socket(), EINVAL};
  Socket socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) return {Socket(), errno};
  if (::bind(socket.get(), address->get(), address->length) != 0) {
    // errno is read while the return value is built, before the local socket's destructor closes
    // the descriptor and could change errno.
    return {Socket(), errno};
  }
  return {std::move(socket), 0};
}

// The port actually bound, which differs from the requested one when the request was 0; -1 when
// getsockname fails.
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
  // Both sides are in network byte order, so no conversion is needed.
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// Receives one datagram from `peer` before `deadline`; datagrams from any
// other sender are dropped as if they never came. None at the deadline.
std::optional<std::string> receive_from(int fd, const sockaddr_in& peer,
                                        SteadyClock::time_point deadline) {
  std::string buffer(RECEIVE_BUFFER, '\0');
  for (;;) {
    // The remaining time is worked out again on each pass, so datagrams dropped from other senders
    // do not stretch the wait; with less than a millisecond left, the call returns none.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd waiting{fd, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
    // A signal breaks poll without any data arriving, so the wait simply resumes.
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
    // The buffer is cut to the datagram's length, so a size check by the caller sees an oversized
    // packet whole.
    buffer.resize(static_cast<std::size_t>(count));
    return buffer;
  }
}

// The result is not looked at; a lost datagram is recovered by the peer's or the transfer's
// retransmission.
void send_to(int fd, const sockaddr_in& peer, const std::string& packet) {
  ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&peer),
           sizeof peer);
}

// Writes `bytes` to a temporary name beside `target` that does not end in
// ".cfg", synced; its path, or none when any step fails (nothing is then
// left behind).
std::optional<std::filesystem::path> write_temporary(const std::filesystem::path& target,
                                                     const std::string& bytes) {
  // The process id and a counter shared by all threads make each name unique. Example: target
  // "sw1.cfg" gives ".sw1.cfg.upload-1234-0"; O_EXCL fails rather than open an existing file.
  static std::atomic<unsigned> counter{0};
  const auto temporary =
      target.parent_path() / ("." + target.filename().string() + ".upload-" +
                              std::to_string(::getpid()) + "-" + std::to_string(counter++));
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  bool ok = true;
  // Loops over partial writes; a count of 0 counts as failure, so the loop cannot spin forever.
  for (std::size_t written = 0; ok && written < bytes.size();) {
    const ssize_t count = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (count < 0 && errno == EINTR) continue;
    ok = count > 0;
    if (ok) written += static_cast<std::size_t>(count);
  }
  // Data is synced before the rename, so the renamed file never shows up with missing content.
  ok = ok && ::fsync(fd) == 0;
  // close always runs, and its failure also fails the write.
  ok = (::close(fd) == 0) && ok;
  if (!ok) {
    ::unlink(temporary.c_str());
    return std::nullopt;
  }
  return temporary;
}

// Renames a synced temporary file onto `target` (never onto a folder).
bool move_into_place(const std::filesystem::path& temporary, const std::filesystem::path& target) {
  std::error_code error;
  // If the check itself fails, it reports false and the rename is still tried.
  if (std::filesystem::is_directory(target, error)) return false;
  // rename replaces an existing file of the same name in one step, so readers see either the old
  // file or the new one.
  return ::rename(temporary.c_str(), target.c_str()) == 0;
}

// Makes a rename in `folder` durable.
void sync_folder(const std::filesystem::path& folder) {
  // Syncing the folder records the new directory entry on disk; a failure to open it is passed
  // over.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

const char* verb_of(TftpGrants::Direction direction) {
  return direction == TftpGrants::Direction::read ? "RRQ" : "WRQ";
}

// granted and repeat never reach this function, because dispatch returns or transfers before
// refusing.
const char* reason_of(TftpGrants::Verdict verdict) {
  switch (verdict) {
    case TftpGrants::Verdict::not_announced:
      return "not announced";
    case TftpGrants::Verdict::wrong_sender:
      return "not announced for this sender";
    case TftpGrants::Verdict::used:
      return "its one transfer already taken";
    default:
      return "not announced";
  }
}

std::chrono::milliseconds millis(double seconds) {
  // Fractions below a millisecond are dropped: 1.5 s gives 1500 ms, and 0.0004 s gives 0.
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}

}  // namespace

// ---- Server ----

struct TftpServer::Peer {
  sockaddr_in address;
};

// Refusals are logged at most once a minute per sender, with a count of
// those left out, so that a sender repeating requests cannot fill the log.
class TftpServer::RefusalLog {
 public:
  // Logs a refusal line or counts it. Example: the first refusal from a sender is logged at once;
  // a second within the minute only raises left_out to 1; the next one after the minute is logged
  // with "(1 more refused …)", and the count resets.
  void note(const std::string& sender, const std::string& line) {
    const auto now = SteadyClock::now();
    // When the table is full and the sender is new, entries last logged over a minute ago are
    // dropped first to make room.
    if (senders_.size() >= MAX_SENDERS && !senders_.contains(sender)) forget_before(now - PERIOD);
    // If the table is still full, every sender left out shares the single others_ entry, so the
    // memory stays bounded at MAX_SENDERS entries.
    if (senders_.size() >= MAX_SENDERS && !senders_.contains(sender)) {
      // More senders in a minute than are remembered: one line for all of them.
      if (now - others_.logged < PERIOD) {
        ++others_.left_out;
        return;
      }
      logger()->warn("{} (and {} refusals of other senders not logged)", line, others_.left_out);
      others_ = {now, 0};
      return;
    }
    const auto [entry, added] = senders_.try_emplace(sender, Entry{now, 0});
    if (!added) {
      if (now - entry->second.logged < PERIOD) {
        ++entry->second.left_out;
        return;
      }
      if (entry->second.left_out > 0) {
        logger()->warn("{} ({} more refused from this sender in the last minute)", line,
                       entry->second.left_out);
        entry->second = {now, 0};
        return;
      }
      // A quiet sender whose minute has passed starts a new minute and gets a plain line below.
      entry->second = {now, 0};
    }
    logger()->warn("{}", line);
  }

 private:
  static constexpr std::size_t MAX_SENDERS = 4096;
  static constexpr auto PERIOD = std::chrono::minutes(1);
  struct Entry {
    SteadyClock::time_point logged;
    int left_out = 0;
  };
  void forget_before(SteadyClock::time_point cut) {
    std::erase_if(senders_, [&](const auto& item) { return item.second.logged < cut; });
  }
  std::map<std::string, Entry> senders_;
  // Its time starts at the clock's epoch, so it counts as last logged long ago.
  Entry others_{SteadyClock::time_point{}, 0};
};

// The pool is sized to MAX_TRANSFERS threads, matching the limit that dispatch enforces;
// create_directories throws when the folder cannot be made.
TftpServer::TftpServer(std::filesystem::path root, TftpGrants& grants, std::string host, int port,
                       TftpTimings timings)
    : root_(std::move(root)),
      grants_(grants),
      host_(std::move(host)),
      port_(port),
      timings_(timings),
      pool_(std::make_unique<boost::asio::thread_pool>(MAX_TRANSFERS)) {
  std::filesystem::create_directories(root_);
}

TftpServer::~TftpServer() {
  // Stopping first ends the listener, so no new transfers are posted while the pool drains.
  stop();
  // Transfers hold references to this server: let them finish.
  pool_->join();
}

// Must run before stop; it returns with running_ still false when no socket could be bound.
void TftpServer::start() {
  auto bound = bound_socket(host_, port_);
  // The fallback applies only when the default port was asked for; a port set by configuration
  // that fails is not replaced.
  if (bound.first.get() < 0 && port_ == DEFAULT_PORT) {
    if (bound.second == EACCES) {
      logger()->warn("TFTP port 69 requires root — falling back to port {}", FALLBACK_PORT);
    } else {
      logger()->warn(
          "TFTP port 69 cannot be had ({}; another TFTP server?) — falling back to port {}",
          std::strerror(bound.second), FALLBACK_PORT);
    }
    port_ = FALLBACK_PORT;
    bound = bound_socket(host_, port_);
  }
  Socket& socket = bound.first;
  const int error = bound.second;
  if (socket.get() < 0) {
    logger()->error("TFTP bind failed on {}:{}: {}", host_, port_, std::strerror(error));
    return;
  }
  // The port actually bound is recorded, which matters when port 0 was asked for.
  port_ = bound_port(socket.get());
  logger()->info("TFTP server started on {}:{} root={}", host_, port_, root_.string());
  running_ = true;
  // The descriptor is released into the thread, so the Socket in serve owns it and closes it when
  // serve returns.
  listener_ = std::thread([this, fd = socket.release()] { serve(fd); });
}

void TftpServer::stop() {
  running_ = false;
  // The listener checks running_ at least once a second, so join waits about a second at most.
  if (listener_.joinable()) listener_.join();
}

void TftpServer::serve(int socket_fd) {
  Socket socket(socket_fd);
  RefusalLog refusals;
  std::string buffer(RECEIVE_BUFFER, '\0');
  while (running_) {
    pollfd waiting{socket.get(), POLLIN, 0};
    const int ready = ::poll(&waiting, 1, 1000);  // wakes each second to see `running_`
    // A time-out or a poll error both lead back to the check of running_.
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
    // Whatever a datagram holds, the listener goes on.
    try {
      // Only the received bytes are copied, so dispatch sees the datagram's real length.
      dispatch(socket.get(), std::string(buffer.data(), static_cast<std::size_t>(count)),
               Peer{sender}, refusals);
    } catch (const std::exception& e) {
      logger()->error("TFTP request from {} dropped: {}", address_text(sender), e.what());
    } catch (...) {
      logger()->error("TFTP request from {} dropped", address_text(sender));
    }
  }
}

// Runs on the listener thread and answers only RRQ and WRQ; any other opcode on the main port is
// dropped without a reply.
void TftpServer::dispatch(int socket_fd, const std::string& packet, const Peer& peer,
                          RefusalLog& refusals) {
  const auto opcode = tftp::opcode_of(packet);
  if (!opcode || (*opcode != tftp::OP_RRQ && *opcode != tftp::OP_WRQ)) return;
  const auto direction =
      *opcode == tftp::OP_RRQ ? TftpGrants::Direction::read : TftpGrants::Direction::write;
  const std::string requested = tftp::request_filename(packet);
  const auto name = tftp::served_name(requested);
  const TftpGrants::Request request{.direction = direction,
                                    .name = name.value_or(""),
                                    .address = address_text(peer.address),
                                    .port = ntohs(peer.address.sin_port)};
  // A name that served_name rejects is refused as not_announced without asking the grants. check
  // changes nothing, so a refusal for being busy leaves the grant unused.
  const auto verdict = name ? grants_.check(request) : TftpGrants::Verdict::not_announced;
  // A request repeated while its transfer runs (its first answer was slow
  // or lost): the transfer answers it.
  if (verdict == TftpGrants::Verdict::repeat) return;
  // Errors are sent from the main socket to the requester, and the log line goes through the
  // per-sender limit; the requested name is escaped before logging.
  const auto refuse = [&](std::uint16_t code, const char* message, const std::string& why) {
    send_to(socket_fd, peer.address, tftp::error_packet(code, message));
    refusals.note(request.address,
                  fmt::format("TFTP {} refused ({}): {} from {}", verb_of(direction), why,
                              log::escape_controls(requested), request.address));
  };
  if (verdict != TftpGrants::Verdict::granted) {
    refuse(tftp::ERR_ACCESS_VIOLATION, "Access violation", reason_of(verdict));
    return;
  }
  // The grant stays unused, so the switch may try again.
  if (transfers_ >= MAX_TRANSFERS) {
    refuse(tftp::ERR_NOT_DEFINED, "Server busy",
           fmt::format("server busy, {} transfers under way", MAX_TRANSFERS));
    return;
  }
  // claim is separate from check, so the table may have changed in between.
  const auto ticket = grants_.claim(request);
  if (!ticket) {  // its operation ended a moment ago
    refuse(tftp::ERR_ACCESS_VIOLATION, "Access violation", "not announced");
    return;
  }
  logger()->info("TFTP {} {} from {}", verb_of(direction), log::escape_controls(requested),
                 request.address);
  // The count rises before posting and falls inside the task after the handler, even when the
  // handler throws, so a slot is never lost.
  ++transfers_;
  // The name, ticket and peer are copied into the task; this stays valid because the destructor
  // joins the pool.
  boost::asio::post(*pool_, [this, direction, name = *name, ticket = *ticket, peer] {
    try {
      if (direction == TftpGrants::Direction::read) {
        handle_read(name, ticket, peer);
      } else {
        handle_write(name, ticket, peer);
      }
    } catch (const std::exception& e) {
      logger()->error("TFTP transfer of {} failed: {}", log::escape_controls(name), e.what());
    } catch (...) {
      logger()->error("TFTP transfer of {} failed", log::escape_controls(name));
    }
    --transfers_;
  });
}

// A socket on a fresh port gives the transfer its own transfer identifier, apart from the
// listener's.
void TftpServer::handle_read(const std::string& name, std::uint64_t ticket, const Peer& peer) {
  const std::string client = address_text(peer.address);
  auto [socket, error] = bound_socket(host_, 0);
  if (socket.get() < 0) {
    logger()->error("TFTP RRQ {}: no transfer socket: {}", log::escape_controls(name),
                    std::strerror(error));
    return;
  }
  const auto path = root_ / name;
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
  // Block numbers run from 1 to MAX_BLOCKS. A file whose size is a multiple of 512 ends with an
  // empty block: a 1024-byte file is sent as blocks of 512, 512 and 0 bytes.
  for (std::uint32_t block = 1; block <= tftp::MAX_BLOCKS; ++block) {
    // The restore that announced the file may have ended (its time ran out).
    if (!grants_.held(ticket)) {
      send_to(socket.get(), peer.address,
              tftp::error_packet(tftp::ERR_ACCESS_VIOLATION, "Access violation"));
      logger()->warn("TFTP RRQ {} to {} stopped: its restore has ended", log::escape_controls(name),
                     client);
      return;
    }
    file.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    const auto size = static_cast<std::size_t>(file.gcount());
    const std::string data = tftp::data_packet(static_cast<std::uint16_t>(block),
                                               std::string_view(piece).substr(0, size));
    bool acknowledged = false;
    // Each block is sent at most max_sends times, and each send waits one time-out for its ACK.
    for (int send = 0; send < timings_.max_sends && !acknowledged; ++send) {
      send_to(socket.get(), peer.address, data);
      const auto deadline = SteadyClock::now() + millis(timings_.timeout);
      // Wait out this attempt; an ACK of another block (a late duplicate)
      // is not a reason to send again.
      while (auto reply = receive_from(socket.get(), peer.address, deadline)) {
        const auto opcode = tftp::opcode_of(*reply);
        // An ERROR from the peer ends the transfer without a reply.
        if (opcode == tftp::OP_ERROR) return;
        if (reply->size() < tftp::HEADER_SIZE) return;
        // block_of gives none for a short packet, and none never equals a block number.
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
    // A block shorter than 512 bytes, including an empty one, is the last.
    if (size < tftp::BLOCK_SIZE) {
      logger()->info("TFTP RRQ {} sent to {}", log::escape_controls(name), client);
      return;
    }
  }
}

void TftpServer::handle_write(const std::string& name, std::uint64_t ticket, const Peer& peer) {
  const std::string client = address_text(peer.address);
  auto [socket, error] = bound_socket(host_, 0);
  if (socket.get() < 0) {
    logger()->error("TFTP WRQ {}: no transfer socket: {}", log::escape_controls(name),
                    std::strerror(error));
    return;
  }
  // ACK 0 from the new socket accepts the upload and tells the client which port to send DATA to.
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
    // A packet that is not DATA, or one too short to hold a block number, ends the transfer
    // without a reply.
    if (tftp::opcode_of(*datagram) != tftp::OP_DATA || datagram->size() < tftp::HEADER_SIZE) return;
    // Seen whole because the receive buffer is far larger than MAX_PACKET.
    if (datagram->size() > tftp::MAX_PACKET) {
      send_to(socket.get(), peer.address,
              tftp::error_packet(tftp::ERR_ILLEGAL_OPERATION, "DATA longer than 512 bytes"));
      return;
    }
    if (tftp::block_of(*datagram) != expected)
      continue;  // a repeat: neither stored nor acknowledged
    // Everything after the 4-byte header is appended to the upload, which stays in memory until
    // its last block.
    received.append(*datagram, tftp::HEADER_SIZE);
    // The payload length decides: fewer than 512 bytes, down to 0, marks the last block.
    const bool last = datagram->size() - tftp::HEADER_SIZE < tftp::BLOCK_SIZE;
    if (!last) {
      // A full block 65535 would need block 65536 next, which the two-byte field cannot carry, so
      // the upload is refused.
      if (expected == tftp::MAX_BLOCKS) {
        send_to(socket.get(), peer.address,
                tftp::error_packet(tftp::ERR_DISK_FULL, "File too large"));
        return;
      }
      send_to(socket.get(), peer.address, tftp::ack_packet(static_cast<std::uint16_t>(expected)));
      ++expected;
      continue;
    }
    const auto target = root_ / name;
    // The temporary file is written and synced outside the grants' lock; only the rename runs
    // under it.
    const auto temporary = write_temporary(target, received);
    bool stored = false;
    // Renamed under the grants' lock: once its backup has dropped the grant,
    // no upload of it lands in the folder.
    const bool announced = temporary && grants_.while_held(ticket, [&] {
      stored = move_into_place(*temporary, target);
      return true;
    });
    // On any failure the temporary file is removed. Access violation is sent only when the file
    // was written but the grant had ended; a failed write or a failed rename gets disk full.
    if (!stored) {
      if (temporary) ::unlink(temporary->c_str());
      if (temporary && !announced) {
        send_to(socket.get(), peer.address,
                tftp::error_packet(tftp::ERR_ACCESS_VIOLATION, "Access violation"));
        logger()->warn("TFTP WRQ {} from {} discarded: its backup ended before the upload did",
                       log::escape_controls(name), client);
      } else {
        send_to(socket.get(), peer.address,
                tftp::error_packet(tftp::ERR_DISK_FULL, "Could not store the file"));
        logger()->error("TFTP WRQ {} from {}: could not store the file", log::escape_controls(name),
                        client);
      }
      return;
    }
    // The folder is synced before the final ACK, so the client is told of success only once the
    // rename is on disk.
    sync_folder(root_);
    const std::string final_ack = tftp::ack_packet(static_cast<std::uint16_t>(expected));
    send_to(socket.get(), peer.address, final_ack);
    logger()->info("TFTP WRQ {} received from {} ({} bytes)", log::escape_controls(name), client,
                   received.size());
    // The last ACK may be lost: a repeated last block is acknowledged
    // again (and stored only once) for one more time-out.
    const auto dally_end = SteadyClock::now() + millis(timings_.timeout);
    while (auto again = receive_from(socket.get(), peer.address, dally_end)) {
      // Only a repeat of the last block is answered; anything else is ignored until the dally time
      // ends.
      if (tftp::opcode_of(*again) == tftp::OP_DATA && tftp::block_of(*again) == expected) {
        send_to(socket.get(), peer.address, final_ack);
      }
    }
    return;
  }
}

}  // namespace quelmo
