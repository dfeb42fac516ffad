// TLS for the dashboard, on OpenSSL: the server context made once from the
// certificate and key files, and the TLS state of one connection over a
// non-blocking socket. Each call here goes as far as the socket allows and
// says which way it would have to wait; how long to wait is the HTTP
// engine's decision (core/http_server.cpp), so TLS connections keep the
// same time limits as plain ones.
//
// Thread-safety: one TlsContext is shared, read-only, by every connection;
// a TlsChannel is used by one thread at a time (whoever holds its
// connection).
#pragma once

#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>

struct ssl_ctx_st;
struct ssl_st;

namespace quelmo {

// The certificate or key cannot be used; the message names the file and
// says why.
class TlsSetupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A server context: TLS 1.2 or newer, no compression, no renegotiation.
// Owns an SSL_CTX; not copyable.
class TlsContext {
 public:
  // `certificate`: PEM, the server's certificate first, then any
  // intermediate ones; `key`: its unencrypted PEM private key. Throws
  // TlsSetupError when a file is missing or unreadable, holds no
  // certificate or key, or the key is not the certificate's.
  TlsContext(const std::filesystem::path& certificate, const std::filesystem::path& key);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  ssl_ctx_st* native() const { return context_; }

 private:
  ssl_ctx_st* context_ = nullptr;
};

// What one step of TLS work came to.
struct TlsStep {
  enum class Wait { none, read, write };
  std::size_t bytes = 0;   // application bytes read or written
  Wait wait = Wait::none;  // when no bytes: the socket must become readable or writable
  bool ended = false;      // the peer closed, or the connection failed
};

// The server side of one connection. Owns its SSL object, not the socket.
class TlsChannel {
 public:
  TlsChannel(const TlsContext& context, int socket);
  ~TlsChannel();
  TlsChannel(const TlsChannel&) = delete;
  TlsChannel& operator=(const TlsChannel&) = delete;

  // One step of the handshake; bytes stays 0, and neither waiting nor
  // ended means the handshake is done.
  TlsStep handshake();
  bool established() const { return established_; }
  TlsStep read(char* out, std::size_t size);
  TlsStep write(const char* data, std::size_t size);
  // Bytes OpenSSL has taken off the socket and not handed out yet, which a
  // poll() of the socket cannot see.
  bool has_buffered() const;
  // Sends the closing alert once, without waiting for the peer's (after a
  // failure, nothing).
  void close();
  // OpenSSL's reason for the last failure, for the logs.
  const std::string& failure() const { return failure_; }

 private:
  TlsStep step(int result);

  ssl_st* ssl_ = nullptr;
  bool established_ = false;
  bool failed_ = false;
  bool closed_ = false;
  std::string failure_;
};

}  // namespace quelmo
