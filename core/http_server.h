// The HTTP server under the web layer: cpp-httplib's request handling run on
// a fixed pool of worker threads, with bounds on everything a client can make
// the server hold.
//
// A connection only reaches a worker with a whole request. One poll() loop
// (the waiting room) holds every connection that is not being answered: it
// waits for a request, reads its head and body without blocking, each under
// its own deadline and byte limit, and says "100 Continue" to clients that
// wait for it. Only then does a worker run the request, which httplib parses
// from the bytes already read. So a thousand idle or trickling clients cost
// file descriptors, not workers, and an ordinary client is served at once. A
// request over its deadline or limit is answered by the loop itself (408,
// 413, 431, or 400 for framing it cannot read) and its connection closed.
//
// Each client address may hold max_connections_per_address connections and
// have max_requests_per_address requests queued for or on a worker; beyond,
// the loop answers 503 with "Retry-After: 1" and closes. Beyond the global
// connection limit, connections make room in this order: those being closed
// anyway, then the longest idle, then the requests that have been arriving
// the longest. A worker writes its answer under a time-out for every wait on
// the client and a deadline for the whole answer.
//
// Byte ranges are served only by the routes that read the Range header
// themselves (static files); httplib's own range handling is off, so that no
// other answer is cut up and no request makes it build many ranges.
//
// With a TLS context, every connection is TLS: the handshake runs in the
// waiting room under the head deadline, and requests are then read and
// answered through the connection's TLS channel (core/tls.h). A TLS client
// over its address's connection limit is closed without an answer (one
// would need a handshake).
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
  std::size_t ready_queue = 1024;      // whole requests waiting for a worker
  std::size_t max_connections = 4096;  // open connections in all
  std::size_t max_connections_per_address = 64;
  std::size_t max_requests_per_address = 16;  // queued for or on a worker
  std::size_t max_header_bytes = 64 * 1024;
  std::size_t max_body_bytes = 1024 * 1024;
  std::chrono::milliseconds first_request_idle{10000};  // a new connection's wait for a request
  std::chrono::milliseconds keep_alive_idle{5000};      // the wait for a next request
  std::chrono::milliseconds head_deadline{10000};  // from a request's first byte to its head's end
  std::chrono::milliseconds body_deadline{30000};  // from the head's end to the body's
  std::chrono::milliseconds io_timeout{10000};     // each wait to write an answer
  std::chrono::milliseconds request_deadline{60000};  // writing one whole answer
  std::chrono::milliseconds linger{1000};  // draining what a client still sends before closing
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
  // connection is closed once the answer is written.
  static void close_after_answer();

  class Engine;

 private:
  bool process_and_close_socket(socket_t sock) override;
  friend class Engine;

  const HttpLimits limits_;
  const std::shared_ptr<const TlsContext> tls_;
  Engine* engine_ = nullptr;  // while listening; owned by httplib as its task queue
};

}  // namespace quelmo
