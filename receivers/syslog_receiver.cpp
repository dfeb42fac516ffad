#include "receivers/syslog_receiver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>
#include <utility>

#include "common/log.h"
#include "common/socket_address.h"
#include "receivers/source_rate_limiter.h"

namespace quelmo {
namespace {

using SteadyClock = std::chrono::steady_clock;

auto logger() {
  static auto instance = log::get("receivers.syslog");
  return instance;
}

// Larger than any UDP payload, so no datagram is cut.
constexpr std::size_t RECEIVE_BUFFER = 65536;
// A kernel queue deep enough for a burst of every switch at once while the
// sink is slow for a moment.
constexpr int SOCKET_BUFFER_BYTES = 8 * 1024 * 1024;

// A UDP socket bound to host:port, or -1 with the errno of the failure.
// Never with SO_REUSEADDR or SO_REUSEPORT: a port we hold must not be
// shared with another program, which would then read the switches'
// messages, and one that another program holds must not be shared either.
std::pair<int, int> bound_socket(const std::string& host, int port) {
  const auto address = socket_address(host, static_cast<std::uint16_t>(port));
  if (!address) return {-1, EINVAL};
  const int fd = ::socket(address->family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {-1, errno};
  if (address->family() == AF_INET6) {
    const int off = 0;  // IPv4 senders too, as mapped addresses
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  // Beyond the system's limit only with privilege; the plain option is capped.
  const int size = SOCKET_BUFFER_BYTES;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  if (::bind(fd, address->get(), address->length) != 0) {
    const int error = errno;
    ::close(fd);
    return {-1, error};
  }
  return {fd, 0};
}

int bound_port(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  }
  return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

// The sender's address as the inventory writes it: an IPv4 sender on a
// dual-stack socket as dotted decimal, not as "::ffff:a.b.c.d".
std::string address_text(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text,
                sizeof text);
    return text;
  }
  const in6_addr& v6 = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    ::inet_ntop(AF_INET, &v6.s6_addr[12], text, sizeof text);
  } else {
    ::inet_ntop(AF_INET6, &v6, text, sizeof text);
  }
  return text;
}

// One log line a minute at most; the lines left out are counted into the next.
class MinuteLog {
 public:
  // True when a line may be written now; `left_out` is then how many were
  // not written since the last one.
  bool due(SteadyClock::time_point now, std::uint64_t& left_out) {
    if (written_ && now - last_ < std::chrono::minutes(1)) {
      ++left_out_;
      return false;
    }
    written_ = true;
    last_ = now;
    left_out = std::exchange(left_out_, 0);
    return true;
  }

 private:
  bool written_ = false;
  SteadyClock::time_point last_{};
  std::uint64_t left_out_ = 0;
};

}  // namespace

SyslogReceiver::SyslogReceiver(SyslogReceiverSettings settings, SourceCheck is_known_source,
                               Sink sink)
    : settings_(std::move(settings)),
      is_known_source_(std::move(is_known_source)),
      sink_(std::move(sink)),
      port_(settings_.port) {}

SyslogReceiver::~SyslogReceiver() { stop(); }

void SyslogReceiver::start() {
  if (running_) return;
  auto [fd, error] = bound_socket(settings_.host, port_);
  if (fd < 0 && port_ == SyslogReceiverSettings::DEFAULT_PORT) {
    if (error == EACCES) {
      logger()->warn("Syslog port 514 requires root — falling back to port {}", FALLBACK_PORT);
    } else {
      logger()->warn(
          "Syslog port 514 cannot be had ({}; another syslog server?) — falling back to port {}",
          std::strerror(error), FALLBACK_PORT);
    }
    port_ = FALLBACK_PORT;
    std::tie(fd, error) = bound_socket(settings_.host, port_);
  }
  if (fd < 0) {
    logger()->error("Syslog bind failed on {}:{}: {}", settings_.host, port_, std::strerror(error));
    return;
  }
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) {
    logger()->error("Syslog receiver not started: {}", std::strerror(errno));
    ::close(fd);
    return;
  }
  port_ = bound_port(fd);
  logger()->info("Syslog receiver started on {}:{}", settings_.host, port_);
  running_ = true;
  thread_ = std::thread([this, fd] { receive(fd, wake_fd_); });
}

void SyslogReceiver::stop() {
  if (!thread_.joinable()) return;
  running_ = false;
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(wake_fd_, &one, sizeof one);
  thread_.join();
  ::close(wake_fd_);
  wake_fd_ = -1;
}

SyslogCounters SyslogReceiver::counters() const {
  return {received_.load(), accepted_.load(), dropped_unknown_.load(), dropped_rate_.load(),
          malformed_.load()};
}

void SyslogReceiver::receive(int socket_fd, int wake_fd) {
  SourceRateLimiter limiter(settings_.rate, settings_.burst);
  MinuteLog unknown_log, rate_log;
  std::string buffer(RECEIVE_BUFFER, '\0');
  pollfd waiting[2] = {{socket_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
  while (running_) {
    if (::poll(waiting, 2, -1) < 0 && errno != EINTR) {
      logger()->error("Syslog receiver stopped: {}", std::strerror(errno));
      break;
    }
    // Everything queued is read before the next wait.
    while (running_) {
      sockaddr_storage sender{};
      socklen_t length = sizeof sender;
      const ssize_t count = ::recvfrom(socket_fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                       reinterpret_cast<sockaddr*>(&sender), &length);
      if (count < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          logger()->warn("Syslog recv error: {}", std::strerror(errno));
        }
        break;
      }
      ++received_;
      const std::string source = address_text(sender);
      const auto now = SteadyClock::now();
      std::uint64_t left_out = 0;
      if (!is_known_source_(source)) {
        ++dropped_unknown_;
        if (unknown_log.due(now, left_out)) {
          logger()->warn(
              "Syslog from {} dropped: not a switch of the inventory ({} more from unknown "
              "senders not logged)",
              source, left_out);
        }
        continue;
      }
      if (!limiter.allow(source, now)) {
        ++dropped_rate_;
        if (rate_log.due(now, left_out)) {
          logger()->warn("Syslog from {} over {} messages/s: dropped ({} more drops not logged)",
                         source, settings_.rate, left_out);
        }
        continue;
      }
      // Whatever a datagram holds, the receiver goes on.
      try {
        handle(buffer.data(), static_cast<std::size_t>(count), source);
      } catch (const std::exception& e) {
        logger()->error("Syslog message from {} dropped: {}", source, e.what());
      } catch (...) {
        logger()->error("Syslog message from {} dropped", source);
      }
    }
  }
  ::close(socket_fd);
}

void SyslogReceiver::handle(const char* data, std::size_t size, const std::string& source) {
  const std::string_view datagram(data, size);
  if (datagram.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    ++malformed_;
    return;
  }
  ReceivedSyslog item{source, std::chrono::system_clock::now(), {}};
  item.message = parse_syslog(datagram, item.received);
  if (item.message.format == SyslogFormat::unknown && !item.message.cisco) ++malformed_;
  ++accepted_;
  sink_(std::move(item));
}

}  // namespace quelmo
