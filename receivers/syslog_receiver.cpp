#include "receivers/syslog_receiver.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <utility>

#include "common/log.h"
#include "receivers/minute_log.h"
#include "receivers/receiver_socket.h"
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
  auto [fd, error] = bind_receiver_socket(settings_.host, port_);
  if (fd < 0 && port_ == SyslogReceiverSettings::DEFAULT_PORT) {
    if (error == EACCES) {
      logger()->warn("Syslog port 514 requires root — falling back to port {}", FALLBACK_PORT);
    } else {
      logger()->warn(
          "Syslog port 514 cannot be had ({}; another syslog server?) — falling back to port {}",
          std::strerror(error), FALLBACK_PORT);
    }
    port_ = FALLBACK_PORT;
    std::tie(fd, error) = bind_receiver_socket(settings_.host, port_);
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
      const std::string source = sender_address_text(sender);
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
