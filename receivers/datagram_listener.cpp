/*
 * Receives UDP datagrams on one socket in a background thread and hands each to a handler. open
 * binds the socket, trying the fallback port only when the standard port fails, and creates an
 * eventfd; start must follow a successful open and runs listen on a new thread. stop clears
 * running_, writes to the eventfd to wake the waiting poll, joins the thread and closes both
 * descriptors; the destructor calls it as well.
 */
#include "receivers/datagram_listener.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include "receivers/receiver_socket.h"

namespace quelmo {
namespace {

// Larger than any UDP payload, so no datagram is cut.
constexpr std::size_t RECEIVE_BUFFER = 65536;

}  // namespace

DatagramListener::DatagramListener(Names names, std::shared_ptr<spdlog::logger> logger)
    : names_(names), logger_(std::move(logger)) {}

DatagramListener::~DatagramListener() { stop(); }

bool DatagramListener::open(const std::string& host, int port) {
  auto [fd, error] = bind_receiver_socket(host, port);
  // Only the standard port has a fallback; a failure on any other port is final.
  if (fd < 0 && port == names_.standard_port) {
    if (error == EACCES) {
      logger_->warn("{} port {} requires root — falling back to port {}", names_.what, port,
                    names_.fallback_port);
    } else {
      logger_->warn("{} port {} cannot be had ({}; {}?) — falling back to port {}", names_.what,
                    port, std::strerror(error), names_.usual_holder, names_.fallback_port);
    }
    port = names_.fallback_port;
    std::tie(fd, error) = bind_receiver_socket(host, port);
  }
  if (fd < 0) {
    logger_->error("{} bind failed on {}:{}: {}", names_.what, host, port, std::strerror(error));
    return false;
  }
  // The eventfd lets stop wake a poll that otherwise waits without a time-out.
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) {
    logger_->error("{} receiver not started: {}", names_.what, std::strerror(errno));
    ::close(fd);
    return false;
  }
  socket_fd_ = fd;
  // The port is read back from the socket, so it reports the fallback port when that one was used.
  port_ = bound_port(fd);
  logger_->info("{} receiver started on {}:{}", names_.what, host, port_);
  return true;
}

void DatagramListener::start(Handler handler) {
  handler_ = std::move(handler);
  running_ = true;
  thread_ = std::thread([this] { listen(); });
}

void DatagramListener::stop() {
  running_ = false;
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wake_fd_, &one, sizeof one);
    thread_.join();
  }
  // Resetting both descriptors to -1 means the later call from the destructor closes nothing
  // twice.
  if (socket_fd_ >= 0) ::close(socket_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
  socket_fd_ = wake_fd_ = -1;
}

void DatagramListener::listen() {
  std::string buffer(RECEIVE_BUFFER, '\0');
  pollfd waiting[2] = {{socket_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  while (running_) {
    // On EINTR the loop returns to the running_ check and waits again.
    if (::poll(waiting, 2, -1) < 0 && errno != EINTR) {
      logger_->error("{} receiver stopped: {}", names_.what, std::strerror(errno));
      break;
    }
    // Everything queued is read before the next wait.
    while (running_) {
      sockaddr_storage sender{};
      socklen_t length = sizeof sender;
      // MSG_DONTWAIT makes the inner loop end on EAGAIN once the queue is empty, instead of
      // blocking.
      const ssize_t count = ::recvfrom(socket_fd_, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                       reinterpret_cast<sockaddr*>(&sender), &length);
      if (count < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
          logger_->warn("{} recv error: {}", names_.what, std::strerror(errno));
        break;
      }
      // Whatever a datagram holds, the receiver goes on.
      try {
        // The view points into the shared buffer, so it is valid only during the call; the next
        // datagram overwrites it.
        handler_(std::string_view(buffer.data(), static_cast<std::size_t>(count)), sender, length);
      } catch (const std::exception& e) {
        logger_->error("{} datagram from {} dropped: {}", names_.what, sender_address_text(sender),
                       e.what());
      } catch (...) {
        logger_->error("{} datagram from {} dropped", names_.what, sender_address_text(sender));
      }
    }
  }
}

}  // namespace quelmo
