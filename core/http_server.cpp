#include "core/http_server.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "common/log.h"

namespace quelmo {
namespace {

using Clock = std::chrono::steady_clock;

auto logger() {
  static auto instance = log::get("core.http");
  return instance;
}

// What the request served on this thread asked of its connection.
thread_local bool close_requested = false;
thread_local bool budget_exceeded = false;

// The outcome of one attempt to move bytes: some were moved, or the socket
// must first become ready for `wait` (poll events), or neither: the peer
// closed or the connection failed.
struct IoStep {
  std::size_t bytes = 0;
  short wait = 0;
};

short poll_events(TlsStep::Wait wait) {
  if (wait == TlsStep::Wait::read) return POLLIN;
  if (wait == TlsStep::Wait::write) return POLLOUT;
  return 0;
}

IoStep io_step(const TlsStep& step) {
  return {step.bytes, step.ended ? short{0} : poll_events(step.wait)};
}

// One client connection, its TLS channel when the server is secure, and the
// bytes read from it that no request has consumed yet (a pipelined next
// request).
struct Connection {
  int fd = -1;
  std::unique_ptr<TlsChannel> tls;
  std::string pending;
  std::size_t pending_at = 0;
  int served = 0;
  Clock::time_point idle_until;

  explicit Connection(int socket) : fd(socket) {}
  ~Connection() {
    if (tls) {
      tls->close();
      tls.reset();
    }
    if (fd >= 0) {
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
    }
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Bytes that are here already, though a poll() of the socket may not
  // show them: read ahead of a request, or held by TLS.
  bool has_pending() const { return has_unread() || (tls && tls->has_buffered()); }
  // Bytes read ahead of a request and not yet handed to one.
  bool has_unread() const { return pending_at < pending.size(); }

  // One attempt to read, never blocking.
  IoStep receive(char* out, std::size_t size) {
    if (tls) return io_step(tls->read(out, size));
    for (;;) {
      const ssize_t n = ::recv(fd, out, size, 0);
      if (n > 0) return {static_cast<std::size_t>(n), 0};
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {0, POLLIN};
      return {};
    }
  }

  // One attempt to write, never blocking.
  IoStep send(const char* data, std::size_t size) {
    if (tls) return io_step(tls->write(data, size));
    for (;;) {
      const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
      if (n > 0) return {static_cast<std::size_t>(n), 0};
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {0, POLLOUT};
      return {};
    }
  }
};

using ConnectionPtr = std::unique_ptr<Connection>;

// Waits until `fd` is ready for `events` or `until` passes.
bool wait_for(int fd, short events, Clock::time_point until) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return false;
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

void address_of(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  const int got = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length)
                       : ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  if (got != 0) return;
  char host[NI_MAXHOST];
  char service[NI_MAXSERV];
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&address), length, host, sizeof host, service,
                    sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
    ip = host;
    port = std::atoi(service);
  }
}

// The stream httplib reads one request from and writes its answer to. Every
// wait is bounded by the I/O time-out and by the request's deadline, and the
// bytes handed to httplib by the byte budget.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(Connection& connection, const HttpLimits& limits)
      : connection_(connection),
        limits_(limits),
        deadline_(Clock::now() + limits.request_deadline),
        budget_(limits.max_header_bytes + limits.max_body_bytes) {}

  bool is_readable() const override {
    return connection_.has_pending() || wait_for(connection_.fd, POLLIN, wait_limit());
  }

  bool is_writable() const override {
    start_answer();
    return wait_for(connection_.fd, POLLOUT, wait_limit());
  }

  ssize_t read(char* out, size_t size) override {
    if (budget_ == 0) {
      budget_exceeded = true;
      return -1;
    }
    if (!connection_.has_unread() && !fill()) return -1;
    const std::size_t n =
        std::min({size, connection_.pending.size() - connection_.pending_at, budget_});
    std::copy_n(connection_.pending.data() + connection_.pending_at, n, out);
    connection_.pending_at += n;
    budget_ -= n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* data, size_t size) override {
    start_answer();
    std::size_t written = 0;
    while (written < size) {
      const IoStep step = connection_.send(data + written, size - written);
      if (step.bytes > 0) {
        written += step.bytes;
        continue;
      }
      if (step.wait == 0 || !wait_for(connection_.fd, step.wait, wait_limit())) return -1;
    }
    return static_cast<ssize_t>(written);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    address_of(connection_.fd, true, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    address_of(connection_.fd, false, ip, port);
  }
  socket_t socket() const override { return connection_.fd; }

 private:
  // The deadline bounds reading the request and, afresh, writing the
  // answer; the time a route takes in between (an SSH dialogue with a
  // switch, say) is not the client's doing.
  void start_answer() const {
    if (answering_) return;
    answering_ = true;
    deadline_ = Clock::now() + limits_.request_deadline;
  }

  Clock::time_point wait_limit() const {
    return std::min(deadline_, Clock::now() + limits_.io_timeout);
  }

  // Reads what the socket has into the connection's pending bytes.
  bool fill() {
    connection_.pending.clear();
    connection_.pending_at = 0;
    char buffer[16 * 1024];
    for (;;) {
      const IoStep step = connection_.receive(buffer, sizeof buffer);
      if (step.bytes > 0) {
        connection_.pending.assign(buffer, step.bytes);
        return true;
      }
      if (step.wait == 0 || !wait_for(connection_.fd, step.wait, wait_limit())) return false;
    }
  }

  Connection& connection_;
  const HttpLimits& limits_;
  mutable Clock::time_point deadline_;
  mutable bool answering_ = false;
  std::size_t budget_;
};

}  // namespace

// httplib's task queue for the server's accept loop. httplib hands it one
// task per accepted connection; the task runs at once on the accept thread
// and only passes the socket to `adopt`. The engine owns the waiting room
// (one poll() thread over idle connections) and the workers.
class PooledHttpServer::Engine final : public httplib::TaskQueue {
 public:
  Engine(PooledHttpServer& server, const HttpLimits& limits, const TlsContext* tls)
      : server_(server), limits_(limits), tls_(tls) {
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    waiting_room_ = std::thread([this] { watch_idle(); });
    for (std::size_t i = 0; i < limits_.workers; ++i) workers_.emplace_back([this] { work(); });
  }

  ~Engine() override {
    shutdown();
    ::close(wake_fd_);
    server_.engine_ = nullptr;
  }

  void enqueue(std::function<void()> task) override { task(); }

  void shutdown() override {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
      // Requests under way end at their next wait on the client.
      for (int fd : serving_) ::shutdown(fd, SHUT_RDWR);
    }
    ready_changed_.notify_all();
    wake();
    if (waiting_room_.joinable()) waiting_room_.join();
    for (auto& worker : workers_)
      if (worker.joinable()) worker.join();
    std::lock_guard lock(mutex_);
    arrivals_.clear();
    ready_.clear();
  }

  // A new connection from the accept loop.
  void adopt(int fd) {
    const int flags = ::fcntl(fd, F_GETFL, 0);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    auto connection = std::make_unique<Connection>(fd);
    if (tls_) {
      try {
        connection->tls = std::make_unique<TlsChannel>(*tls_, fd);
      } catch (const std::exception& e) {
        logger()->error("{}", e.what());
        return;  // closed by its destructor
      }
    }
    connection->idle_until = Clock::now() + limits_.first_request_idle;
    park(std::move(connection));
  }

 private:
  // Hands a connection to the waiting room, or straight to the workers when
  // it already holds the bytes of a next request.
  void park(ConnectionPtr connection) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      if (connection->has_pending()) {
        push_ready_locked(std::move(connection));
        return;
      }
      arrivals_.push_back(std::move(connection));
    }
    wake();
  }

  void push_ready_locked(ConnectionPtr connection) {
    if (ready_.size() >= limits_.ready_queue) {
      logger()->warn("HTTP request queue full; closing a connection");
      return;  // closed by its destructor
    }
    ready_.push_back(std::move(connection));
    ready_changed_.notify_one();
  }

  void wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto ignored = ::write(wake_fd_, &one, sizeof one);
  }

  // The waiting room: idle connections until they have bytes to read or
  // their idle time is over.
  void watch_idle() {
    std::vector<ConnectionPtr> idle;
    std::vector<pollfd> entries;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        for (auto& arrival : arrivals_) idle.push_back(std::move(arrival));
        arrivals_.clear();
      }
      // Over the limit, the connections idle longest make room.
      const std::size_t busy = active_.load() + ready_size();
      if (idle.size() + busy > limits_.max_connections) {
        const std::size_t excess = idle.size() + busy - limits_.max_connections;
        const std::size_t dropped = std::min(excess, idle.size());
        idle.erase(idle.begin(), idle.begin() + static_cast<std::ptrdiff_t>(dropped));
      }

      const auto now = Clock::now();
      auto next_deadline = now + std::chrono::seconds(1);
      entries.assign(1, pollfd{wake_fd_, POLLIN, 0});
      for (const auto& connection : idle) {
        entries.push_back({connection->fd, POLLIN, 0});
        next_deadline = std::min(next_deadline, connection->idle_until);
      }
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_deadline - now);
      const int ready = ::poll(entries.data(), entries.size(),
                               static_cast<int>(std::max<long long>(0, wait.count())));
      if (ready < 0 && errno != EINTR) {
        logger()->error("poll failed: {}", std::strerror(errno));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (entries[0].revents & POLLIN) {
        std::uint64_t count = 0;
        [[maybe_unused]] auto ignored = ::read(wake_fd_, &count, sizeof count);
      }

      const auto after = Clock::now();
      std::vector<ConnectionPtr> still_idle;
      still_idle.reserve(idle.size());
      std::vector<ConnectionPtr> to_serve;
      for (std::size_t i = 0; i < idle.size(); ++i) {
        if (ready > 0 && entries[i + 1].revents != 0) {
          to_serve.push_back(std::move(idle[i]));  // data, or a hang-up to notice
        } else if (idle[i]->idle_until > after) {
          still_idle.push_back(std::move(idle[i]));
        }  // else: idle too long, closed by its destructor
      }
      idle.swap(still_idle);
      if (!to_serve.empty()) {
        std::lock_guard lock(mutex_);
        for (auto& connection : to_serve) push_ready_locked(std::move(connection));
      }
    }
  }

  std::size_t ready_size() {
    std::lock_guard lock(mutex_);
    return ready_.size();
  }

  void work() {
    for (;;) {
      ConnectionPtr connection;
      {
        std::unique_lock lock(mutex_);
        ready_changed_.wait(lock, [this] { return stopping_ || !ready_.empty(); });
        if (stopping_) return;
        connection = std::move(ready_.front());
        ready_.pop_front();
        serving_.insert(connection->fd);
        ++active_;
      }
      const bool keep = serve(*connection);
      {
        std::lock_guard lock(mutex_);
        serving_.erase(connection->fd);
      }
      --active_;
      if (keep) park(std::move(connection));
    }
  }

  // Serves what a connection that has bytes to read is ready for: first
  // the TLS handshake of a new secure connection, then a request. True,
  // with its idle time set, when the connection goes on.
  bool serve(Connection& connection) {
    if (connection.tls && !connection.tls->established()) {
      if (!handshake(connection)) return false;
      // The request usually comes with the handshake's last message; if not,
      // it is awaited in the waiting room, as on a new connection.
      if (!connection.has_pending() && !readable_now(connection.fd)) {
        connection.idle_until = Clock::now() + limits_.first_request_idle;
        return true;
      }
    }
    if (!serve_one(connection)) return false;
    connection.idle_until = Clock::now() + limits_.keep_alive_idle;
    return true;
  }

  // Bounded like a request: each wait by the I/O time-out, the whole
  // handshake by the request deadline.
  bool handshake(Connection& connection) {
    const auto deadline = Clock::now() + limits_.request_deadline;
    for (;;) {
      const IoStep step = io_step(connection.tls->handshake());
      if (connection.tls->established()) return true;
      const auto until = std::min(deadline, Clock::now() + limits_.io_timeout);
      if (step.wait == 0 || !wait_for(connection.fd, step.wait, until)) {
        if (!connection.tls->failure().empty())
          logger()->debug("TLS handshake failed: {}", connection.tls->failure());
        return false;
      }
    }
  }

  static bool readable_now(int fd) {
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, 0) > 0;
  }

  // Serves one request; true when the connection may carry another.
  bool serve_one(Connection& connection) {
    close_requested = false;
    budget_exceeded = false;
    ConnectionStream stream(connection, limits_);
    const bool last = ++connection.served >= limits_.requests_per_connection;
    bool connection_closed = false;
    bool written = false;
    try {
      written = server_.process_request(stream, last, connection_closed, nullptr);
    } catch (const std::exception& e) {
      logger()->error("HTTP request failed: {}", e.what());
    }
    if (close_requested || budget_exceeded) linger(connection);
    return written && !connection_closed && !last && !close_requested && !budget_exceeded;
  }

  // Closing a socket with unread bytes sends a reset, which can destroy
  // the answer before the client reads it. So the sending side is shut
  // first and what the client still sends is drained (never kept) for a
  // short time.
  void linger(Connection& connection) {
    if (connection.tls) connection.tls->close();
    ::shutdown(connection.fd, SHUT_WR);
    const auto until = Clock::now() + limits_.linger;
    char sink[16 * 1024];
    while (wait_for(connection.fd, POLLIN, until)) {
      const ssize_t n = ::recv(connection.fd, sink, sizeof sink, 0);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;
    }
  }

  PooledHttpServer& server_;
  const HttpLimits& limits_;
  const TlsContext* tls_;  // null: plain HTTP
  int wake_fd_ = -1;

  std::mutex mutex_;  // guards stopping_, arrivals_, ready_ and serving_
  std::condition_variable ready_changed_;
  bool stopping_ = false;
  std::vector<ConnectionPtr> arrivals_;
  std::deque<ConnectionPtr> ready_;
  std::set<int> serving_;  // sockets of the requests under way
  std::atomic<std::size_t> active_{0};

  std::thread waiting_room_;
  std::vector<std::thread> workers_;
};

PooledHttpServer::PooledHttpServer(HttpLimits limits, std::shared_ptr<const TlsContext> tls)
    : limits_(limits), tls_(std::move(tls)) {
  // Only for the Keep-Alive header httplib writes; the engine enforces both.
  set_keep_alive_max_count(static_cast<std::size_t>(limits_.requests_per_connection));
  set_keep_alive_timeout(
      std::chrono::duration_cast<std::chrono::seconds>(limits_.keep_alive_idle).count());
  new_task_queue = [this] {
    engine_ = new Engine(*this, limits_, tls_.get());
    return engine_;
  };
}

PooledHttpServer::~PooledHttpServer() = default;

bool PooledHttpServer::process_and_close_socket(socket_t sock) {
  if (!engine_) {
    ::close(sock);
    return false;
  }
  engine_->adopt(sock);
  return true;
}

void PooledHttpServer::widen_backlog(int backlog) { ::listen(svr_sock_, backlog); }

void PooledHttpServer::close_after_answer() { close_requested = true; }

bool PooledHttpServer::over_budget() { return budget_exceeded; }

}  // namespace quelmo
