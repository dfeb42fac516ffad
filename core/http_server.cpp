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
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/log.h"
#include "core/request_framing.h"

namespace quelmo {
namespace {

using Clock = std::chrono::steady_clock;

auto logger() {
  static auto instance = log::get("core.http");
  return instance;
}

// What the request served on this thread asked of its connection.
thread_local bool close_requested = false;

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

// Connections and requests in progress per client address. Used by the
// accept thread, the waiting room and the workers; guarded by its own lock,
// which is never held while another is taken.
class AddressTally {
 public:
  // Counts a new connection from `address`; false (nothing counted) when it
  // already holds `max`.
  bool open_connection(const std::string& address, std::size_t max) {
    std::lock_guard lock(mutex_);
    auto& counts = counts_[address];
    if (counts.connections >= max) {
      forget_if_unused(address, counts);
      return false;
    }
    ++counts.connections;
    return true;
  }
  void close_connection(const std::string& address) {
    std::lock_guard lock(mutex_);
    auto& counts = counts_[address];
    if (counts.connections > 0) --counts.connections;
    forget_if_unused(address, counts);
  }
  // Counts a request handed to the workers; false when `max` are already.
  bool begin_request(const std::string& address, std::size_t max) {
    std::lock_guard lock(mutex_);
    auto& counts = counts_[address];
    if (counts.requests >= max) return false;
    ++counts.requests;
    return true;
  }
  void end_request(const std::string& address) {
    std::lock_guard lock(mutex_);
    auto& counts = counts_[address];
    if (counts.requests > 0) --counts.requests;
    forget_if_unused(address, counts);
  }

 private:
  struct Counts {
    std::size_t connections = 0;
    std::size_t requests = 0;
  };
  void forget_if_unused(const std::string& address, const Counts& counts) {
    if (counts.connections == 0 && counts.requests == 0) counts_.erase(address);
  }

  std::mutex mutex_;
  std::unordered_map<std::string, Counts> counts_;
};

// A short answer the waiting room writes itself before it closes the
// connection; the body is the web layer's usual {"error": …}.
std::string fixed_answer(int status, std::string_view reason, std::string_view message,
                         bool retry_later = false) {
  const std::string body = "{\"error\":\"" + std::string(message) + "\"}";
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n" +
         (retry_later ? "Retry-After: 1\r\n" : "") + "\r\n" + body;
}

const std::string& answer_for(RequestFraming::State state) {
  static const std::string bad = fixed_answer(400, "Bad Request", "Malformed request");
  static const std::string head =
      fixed_answer(431, "Request Header Fields Too Large", "Request headers too large");
  static const std::string body = fixed_answer(413, "Payload Too Large", "Request too large");
  if (state == RequestFraming::State::head_too_large) return head;
  if (state == RequestFraming::State::body_too_large) return body;
  return bad;
}

const std::string TIMED_OUT = fixed_answer(408, "Request Timeout", "Request timed out");
const std::string TOO_MANY_CONNECTIONS =
    fixed_answer(503, "Service Unavailable", "Too many connections from your address", true);
const std::string TOO_MANY_REQUESTS = fixed_answer(
    503, "Service Unavailable", "Too many requests in progress from your address", true);
const std::string BUSY = fixed_answer(503, "Service Unavailable", "Server busy", true);
constexpr std::string_view CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";

// One client connection: its TLS channel when the server is secure, the
// bytes read from it that no request has consumed yet, and where it is in
// the waiting room. Held by the waiting room or by one worker at a time.
struct Connection {
  enum class Phase {
    idle,       // waiting for a request's first byte
    handshake,  // TLS handshake under way
    request,    // reading a request's head and body
    answering,  // writing a fixed answer before closing
    draining,   // sending side shut; reading what the client still sends
  };

  int fd = -1;
  std::unique_ptr<TlsChannel> tls;
  std::string address;            // the client's
  AddressTally* tally = nullptr;  // where the connection is counted, if it is
  bool request_counted = false;   // a request of it is queued for or on a worker
  std::string pending;
  std::size_t pending_at = 0;
  std::size_t request_end = 0;  // in `pending`: the end of the request handed to a worker
  std::optional<RequestFraming> framing;
  bool body_clock_started = false;
  int served = 0;
  Phase phase = Phase::idle;
  Clock::time_point until;  // when the present phase runs out
  Clock::time_point since;  // when it began (who makes room first)
  short wants = POLLIN;
  std::string outgoing;
  std::size_t outgoing_at = 0;

  explicit Connection(int socket) : fd(socket) {}
  ~Connection() {
    if (tally) {
      if (request_counted) tally->end_request(address);
      tally->close_connection(address);
    }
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

  // Bytes read ahead of a request and not yet handed to one.
  bool has_unread() const { return pending_at < pending.size(); }
  std::string_view unread() const { return std::string_view(pending).substr(pending_at); }

  void end_request() {
    if (request_counted && tally) tally->end_request(address);
    request_counted = false;
  }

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

  // Writes all of a few bytes at once, or fails: a fresh socket's send
  // buffer takes them, so waiting is never needed in practice.
  bool send_now(std::string_view data) {
    std::size_t written = 0;
    while (written < data.size()) {
      const IoStep step = send(data.data() + written, data.size() - written);
      if (step.bytes == 0) return false;
      written += step.bytes;
    }
    return true;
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

// The stream httplib reads one request from and writes its answer to. The
// request is already in the connection's pending bytes; reading never goes
// past its end, so a body the route leaves unread is skipped, not taken for
// a next request. Every wait to write is bounded by the I/O time-out and by
// the answer's deadline.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(Connection& connection, const HttpLimits& limits)
      : connection_(connection), limits_(limits) {}

  bool is_readable() const override { return connection_.pending_at < connection_.request_end; }

  bool is_writable() const override {
    start_answer();
    return wait_for(connection_.fd, POLLOUT, wait_limit());
  }

  ssize_t read(char* out, size_t size) override {
    const std::size_t n = std::min(size, connection_.request_end - connection_.pending_at);
    std::copy_n(connection_.pending.data() + connection_.pending_at, n, out);
    connection_.pending_at += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* data, size_t size) override {
    // The waiting room answered "100 Continue" when the client waited for
    // it, before the body came; httplib says it again, to no purpose.
    if (!answering_ && std::string_view(data, size) == CONTINUE) return static_cast<ssize_t>(size);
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
  // The deadline runs from the answer's first byte: the time a route takes
  // before it (an SSH dialogue with a switch, say) is not the client's doing.
  void start_answer() const {
    if (answering_) return;
    answering_ = true;
    deadline_ = Clock::now() + limits_.request_deadline;
  }

  Clock::time_point wait_limit() const {
    return std::min(deadline_, Clock::now() + limits_.io_timeout);
  }

  Connection& connection_;
  const HttpLimits& limits_;
  mutable Clock::time_point deadline_;
  mutable bool answering_ = false;
};

// Which connections make room first when there are too many: those being
// closed anyway, then idle ones, then requests still arriving; the oldest
// first within each.
int eviction_rank(const Connection& connection) {
  switch (connection.phase) {
    case Connection::Phase::answering:
    case Connection::Phase::draining:
      return 0;
    case Connection::Phase::idle:
      return 1;
    default:
      return 2;
  }
}

}  // namespace

// httplib's task queue for the server's accept loop. httplib hands it one
// task per accepted connection; the task runs at once on the accept thread
// and only passes the socket to `adopt`. The engine owns the waiting room
// (one poll() thread over every connection not being answered) and the
// workers.
class PooledHttpServer::Engine final : public httplib::TaskQueue {
 public:
  Engine(PooledHttpServer& server, const HttpLimits& limits, const TlsContext* tls)
      : server_(server), limits_(limits), tls_(tls) {
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    waiting_room_ = std::thread([this] { watch(); });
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
      // Answers under way end at their next wait on the client.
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
    int port = 0;
    address_of(fd, true, connection->address, port);
    const auto now = Clock::now();
    connection->since = now;
    if (!tally_.open_connection(connection->address, limits_.max_connections_per_address)) {
      if (tls_) return;  // closed by its destructor
      begin_answer(*connection, TOO_MANY_CONNECTIONS, now);
    } else {
      connection->tally = &tally_;
      if (tls_) {
        try {
          connection->tls = std::make_unique<TlsChannel>(*tls_, fd);
        } catch (const std::exception& e) {
          logger()->error("{}", e.what());
          return;
        }
      }
      connection->until = now + limits_.first_request_idle;
    }
    park(std::move(connection));
  }

 private:
  enum class Next { stay, serve, close };

  // Hands a connection to the waiting room.
  void park(ConnectionPtr connection) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      arrivals_.push_back(std::move(connection));
    }
    wake();
  }

  void wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto ignored = ::write(wake_fd_, &one, sizeof one);
  }

  void begin_answer(Connection& connection, const std::string& answer, Clock::time_point now) {
    connection.outgoing = answer;
    connection.outgoing_at = 0;
    connection.phase = Connection::Phase::answering;
    connection.since = now;
    connection.until = now + limits_.linger;
  }

  void begin_request(Connection& connection, Clock::time_point now) {
    connection.pending.erase(0, connection.pending_at);
    connection.pending_at = 0;
    connection.framing.emplace(limits_.max_header_bytes, limits_.max_body_bytes);
    connection.body_clock_started = false;
    connection.phase = Connection::Phase::request;
    connection.since = now;
    connection.until = now + limits_.head_deadline;
  }

  // Reads once into the connection's pending bytes.
  static IoStep read_more(Connection& connection) {
    char buffer[16 * 1024];
    const IoStep step = connection.receive(buffer, sizeof buffer);
    if (step.bytes > 0) connection.pending.append(buffer, step.bytes);
    return step;
  }

  // Takes a connection in the waiting room as far as it can go without
  // waiting: through its handshake, the reading of a request, the writing
  // of a fixed answer. `serve` means a whole request is here.
  Next advance(Connection& connection, Clock::time_point now) {
    using Phase = Connection::Phase;
    for (int rounds = 0; rounds < 256; ++rounds) {
      switch (connection.phase) {
        case Phase::idle: {
          if (connection.tls && !connection.tls->established()) {
            // The handshake's deadline starts with its first byte.
            char byte;
            const ssize_t n = ::recv(connection.fd, &byte, 1, MSG_PEEK);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
              connection.wants = POLLIN;
              return Next::stay;
            }
            if (n <= 0) return Next::close;
            connection.phase = Phase::handshake;
            connection.until = now + limits_.head_deadline;
            continue;
          }
          if (connection.has_unread()) {
            begin_request(connection, now);
            continue;
          }
          const IoStep step = read_more(connection);
          if (step.bytes > 0) {
            begin_request(connection, now);
            continue;
          }
          if (step.wait == 0) return Next::close;
          connection.wants = step.wait;
          return Next::stay;
        }

        case Phase::handshake: {
          const IoStep step = io_step(connection.tls->handshake());
          if (connection.tls->established()) {
            // The first request's head is due by the handshake's deadline.
            const auto until = connection.until;
            begin_request(connection, now);
            connection.until = until;
            continue;
          }
          if (step.wait == 0) {
            if (!connection.tls->failure().empty())
              logger()->debug("TLS handshake failed: {}", connection.tls->failure());
            return Next::close;
          }
          connection.wants = step.wait;
          return Next::stay;
        }

        case Phase::request: {
          const auto state = connection.framing->advance(connection.unread());
          if (state == RequestFraming::State::complete) {
            connection.request_end = connection.pending_at + connection.framing->size();
            return Next::serve;
          }
          if (state != RequestFraming::State::incomplete) {
            begin_answer(connection, answer_for(state), now);
            continue;
          }
          if (connection.framing->has_head() && !connection.body_clock_started) {
            connection.body_clock_started = true;
            connection.until = now + limits_.body_deadline;
            if (connection.framing->expects_continue() && !connection.send_now(CONTINUE))
              return Next::close;
          }
          const IoStep step = read_more(connection);
          if (step.bytes > 0) continue;
          if (step.wait == 0) return Next::close;
          connection.wants = step.wait;
          return Next::stay;
        }

        case Phase::answering: {
          while (connection.outgoing_at < connection.outgoing.size()) {
            const IoStep step =
                connection.send(connection.outgoing.data() + connection.outgoing_at,
                                connection.outgoing.size() - connection.outgoing_at);
            if (step.bytes == 0) {
              if (step.wait == 0) return Next::close;
              connection.wants = step.wait;
              return Next::stay;
            }
            connection.outgoing_at += step.bytes;
          }
          start_draining(connection, now);
          continue;
        }

        case Phase::draining: {
          char sink[16 * 1024];
          const ssize_t n = ::recv(connection.fd, sink, sizeof sink, 0);
          if (n > 0 || (n < 0 && errno == EINTR)) continue;
          if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            connection.wants = POLLIN;
            return Next::stay;
          }
          return Next::close;
        }
      }
    }
    return Next::stay;  // a busy client; the next round of the loop goes on
  }

  // Closing a socket with unread bytes sends a reset, which can destroy
  // the answer before the client reads it. So the sending side is shut
  // first and what the client still sends is drained (never kept) for a
  // short time.
  void start_draining(Connection& connection, Clock::time_point now) {
    if (connection.tls) connection.tls->close();
    ::shutdown(connection.fd, SHUT_WR);
    connection.phase = Connection::Phase::draining;
    connection.wants = POLLIN;
    connection.until = now + limits_.linger;
  }

  // A request that has run out of time is answered, anything else closed.
  bool expire(Connection& connection, Clock::time_point now) {
    if (connection.phase != Connection::Phase::request) return false;
    begin_answer(connection, TIMED_OUT, now);
    return true;
  }

  // Queues a whole request for the workers; false, with a 503 under way
  // instead, when its address or the queue has too many.
  bool hand_over(ConnectionPtr& connection, Clock::time_point now) {
    if (!tally_.begin_request(connection->address, limits_.max_requests_per_address)) {
      begin_answer(*connection, TOO_MANY_REQUESTS, now);
      return false;
    }
    connection->request_counted = true;
    std::lock_guard lock(mutex_);
    if (ready_.size() >= limits_.ready_queue) {
      connection->end_request();
      logger()->warn("HTTP request queue full; refusing a request");
      begin_answer(*connection, BUSY, now);
      return false;
    }
    ready_.push_back(std::move(connection));
    ready_changed_.notify_one();
    return true;
  }

  // Puts a connection where `advance` says it goes.
  void settle(ConnectionPtr connection, std::vector<ConnectionPtr>& room, Clock::time_point now) {
    Next next = advance(*connection, now);
    if (next == Next::serve && !hand_over(connection, now)) next = advance(*connection, now);
    if (next == Next::stay) room.push_back(std::move(connection));
  }

  // Over the connection limit, the waiting room makes room (see the
  // header); requests under way are never cut.
  void make_room(std::vector<ConnectionPtr>& room) {
    const std::size_t busy = active_.load() + ready_size();
    if (room.size() + busy <= limits_.max_connections) return;
    const std::size_t excess = std::min(room.size() + busy - limits_.max_connections, room.size());
    std::stable_sort(room.begin(), room.end(), [](const ConnectionPtr& a, const ConnectionPtr& b) {
      const int rank_a = eviction_rank(*a);
      const int rank_b = eviction_rank(*b);
      return rank_a != rank_b ? rank_a < rank_b : a->since < b->since;
    });
    for (std::size_t i = 0; i < excess; ++i) {
      // A request still arriving is told why, where that costs one write.
      if (room[i]->phase == Connection::Phase::request) room[i]->send_now(BUSY);
    }
    room.erase(room.begin(), room.begin() + static_cast<std::ptrdiff_t>(excess));
  }

  // The waiting room: every connection not being answered, until it has a
  // whole request, is answered by the loop, or runs out of time.
  void watch() {
    std::vector<ConnectionPtr> room;
    std::vector<ConnectionPtr> arrived;
    std::vector<pollfd> entries;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        arrived.swap(arrivals_);
      }
      const auto now = Clock::now();
      for (auto& connection : arrived) settle(std::move(connection), room, now);
      arrived.clear();
      make_room(room);

      auto next_deadline = now + std::chrono::seconds(1);
      entries.assign(1, pollfd{wake_fd_, POLLIN, 0});
      for (const auto& connection : room) {
        entries.push_back({connection->fd, connection->wants, 0});
        next_deadline = std::min(next_deadline, connection->until);
      }
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_deadline - now);
      const int ready = ::poll(entries.data(), entries.size(),
                               static_cast<int>(std::max<long long>(0, wait.count() + 1)));
      if (ready < 0 && errno != EINTR) {
        logger()->error("poll failed: {}", std::strerror(errno));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (entries[0].revents & POLLIN) {
        std::uint64_t count = 0;
        [[maybe_unused]] auto ignored = ::read(wake_fd_, &count, sizeof count);
      }

      const auto after = Clock::now();
      std::vector<ConnectionPtr> still;
      still.reserve(room.size());
      for (std::size_t i = 0; i < room.size(); ++i) {
        auto& connection = room[i];
        if (ready > 0 && entries[i + 1].revents != 0) {
          settle(std::move(connection), still, after);
        } else if (connection->until > after) {
          still.push_back(std::move(connection));
        } else if (expire(*connection, after)) {
          settle(std::move(connection), still, after);
        }  // else: out of time, closed by its destructor
      }
      room.swap(still);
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
      const Outcome outcome = serve_one(*connection);
      {
        std::lock_guard lock(mutex_);
        serving_.erase(connection->fd);
      }
      --active_;
      connection->end_request();
      const auto now = Clock::now();
      if (outcome == Outcome::keep) {
        connection->phase = Connection::Phase::idle;
        connection->wants = POLLIN;
        connection->since = now;
        connection->until = now + limits_.keep_alive_idle;
        park(std::move(connection));
      } else if (outcome == Outcome::linger) {
        start_draining(*connection, now);
        park(std::move(connection));
      }
    }
  }

  enum class Outcome { keep, linger, close };

  // Runs the whole request at the start of the connection's pending bytes.
  Outcome serve_one(Connection& connection) {
    close_requested = false;
    ConnectionStream stream(connection, limits_);
    const bool last = ++connection.served >= limits_.requests_per_connection;
    bool connection_closed = false;
    bool written = false;
    try {
      written = server_.process_request(stream, last, connection_closed,
                                        [](httplib::Request& request) { request.ranges.clear(); });
    } catch (const std::exception& e) {
      logger()->error("HTTP request failed: {}", e.what());
    }
    connection.pending_at = connection.request_end;
    if (close_requested) return Outcome::linger;
    return written && !connection_closed && !last ? Outcome::keep : Outcome::close;
  }

  PooledHttpServer& server_;
  const HttpLimits& limits_;
  const TlsContext* tls_;  // null: plain HTTP
  int wake_fd_ = -1;
  AddressTally tally_;

  std::mutex mutex_;  // guards stopping_, arrivals_, ready_ and serving_
  std::condition_variable ready_changed_;
  bool stopping_ = false;
  std::vector<ConnectionPtr> arrivals_;
  std::deque<ConnectionPtr> ready_;
  std::set<int> serving_;  // sockets of the answers under way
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

}  // namespace quelmo
