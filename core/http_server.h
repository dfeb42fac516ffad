// The HTTP server under the web layer: cpp-httplib's request handling run on
// a fixed pool of worker threads, with bounds on everything a client can make
// the server hold.
//
// A connection only reaches a worker when it has bytes to read. Connections
// waiting for their first or next request sit in one poll() loop instead of
// holding a thread, so a thousand idle clients cost file descriptors, not
// workers, and an ordinary client is still served at once. Each request gets
// a byte budget (headers plus body), a time-out for every wait on the client
// and a deadline for the whole exchange, so a slow client holds a worker for
// a bounded time. Ready connections wait in a bounded queue; beyond it, and
// beyond the connection limit, the oldest idle connections are closed first.
//
// With a TLS context, every connection is TLS: the handshake runs on a
// worker under the same time-outs and deadline as a request, once the
// client's first bytes have arrived, and requests are then read and answered
// through the connection's TLS channel (core/tls.h).
//
// Only core/web_server.cpp includes this header (it pulls in httplib.h).
// Thread-safety: the server's own threads run everything; `stop` (from
// httplib::Server) may be called from any thread.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <memory>

#include "core/tls.h"

namespace quelmo {

struct HttpLimits {
  std::size_t workers = 32;            // threads that run requests
  std::size_t ready_queue = 1024;      // connections with a request waiting for a worker
  std::size_t max_connections = 4096;  // open connections in all
  std::size_t max_header_bytes = 64 * 1024;
  std::size_t max_body_bytes = 1024 * 1024;
  std::chrono::milliseconds first_request_idle{10000};  // a new connection's wait for a request
  std::chrono::milliseconds keep_alive_idle{5000};      // the wait for a next request
  std::chrono::milliseconds io_timeout{10000};          // each wait to read or write
  std::chrono::milliseconds request_deadline{60000};    // one whole request and answer
  std::chrono::milliseconds linger{1000};               // draining an unread body before closing
  int requests_per_connection = 100;
};

class PooledHttpServer final : public httplib::Server {
 public:
  // `tls`: serve HTTPS with it; null: plain HTTP.
  explicit PooledHttpServer(HttpLimits limits = {}, std::shared_ptr<const TlsContext> tls = {});
  ~PooledHttpServer() override;
  PooledHttpServer(const PooledHttpServer&) = delete;
  PooledHttpServer& operator=(const PooledHttpServer&) = delete;

  const HttpLimits& limits() const { return limits_; }
  bool secure() const { return tls_ != nullptr; }

  // Lets the bound socket queue `backlog` connections not yet accepted
  // (httplib listens with a backlog of 5, so a burst of new connections
  // would wait for SYN retransmissions). REQUIRES: bound, not yet listening.
  void widen_backlog(int backlog);

  // Called by a handler of the request being served on this thread: the
  // connection is closed once the answer is written (used when the body was
  // not read, so its bytes cannot be taken for a next request).
  static void close_after_answer();
  // True when the request being served on this thread read past its byte
  // budget.
  static bool over_budget();

  class Engine;

 private:
  bool process_and_close_socket(socket_t sock) override;
  friend class Engine;

  const HttpLimits limits_;
  const std::shared_ptr<const TlsContext> tls_;
  Engine* engine_ = nullptr;  // while listening; owned by httplib as its task queue
};

}  // namespace quelmo
