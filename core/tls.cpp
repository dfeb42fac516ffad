/*
 * Builds the server's OpenSSL context from PEM files and runs each connection's TLS over a socket
 * reached through a custom BIO that sends with MSG_NOSIGNAL. TlsContext parses the certificate and
 * key itself before making the SSL_CTX, so each setup failure gets its own message. A TlsChannel
 * wraps an SSL object in accept state; handshake, read and write each make one OpenSSL call and
 * hand its result to step, which turns it into bytes done, a direction to wait in, or an end. The
 * thread's error queue is cleared around every call, since SSL_get_error reports SSL_ERROR_SSL
 * whenever that queue is not empty.
 */
#include "core/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

namespace quelmo {
namespace {

// The oldest queued OpenSSL error as text; empties the thread's queue.
std::string openssl_reason() {
  // ERR_get_error takes the oldest code; the clear drops any later ones so they cannot reach the
  // next call's SSL_get_error.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "no reason given";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// Refuses to ask for a pass phrase: a service has no one to ask.
int no_pass_phrase(char*, int, int, void*) { return -1; }

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

std::unique_ptr<BIO, BioFree> open_pem(const std::filesystem::path& file, const char* what) {
  // errno is reset so the message reports this open's cause; when BIO_new_file fails without
  // setting it, EIO is reported.
  errno = 0;
  std::unique_ptr<BIO, BioFree> bio(BIO_new_file(file.c_str(), "r"));
  if (!bio) {
    ERR_clear_error();
    throw TlsSetupError(std::string("cannot read the TLS ") + what + " " + file.string() + ": " +
                        std::strerror(errno ? errno : EIO));
  }
  return bio;
}

// The socket under a connection is read and written here rather than by
// OpenSSL's own socket code, which writes without MSG_NOSIGNAL: a client
// that goes away mid-answer must not raise SIGPIPE in the process.
int socket_of(BIO* bio) {
  // The socket number is held in the BIO's data pointer itself, put there by the TlsChannel
  // constructor, not in memory it points to.
  return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
}

int socket_write(BIO* bio, const char* data, int size) {
  // Retry flags from an earlier call are cleared first and set again only on EAGAIN or
  // EWOULDBLOCK, which OpenSSL reports as SSL_ERROR_WANT_WRITE; EINTR retries at once, and any
  // other error returns -1 with no flag, which step treats as a failure.
  BIO_clear_retry_flags(bio);
  for (;;) {
    const ssize_t n = ::send(socket_of(bio), data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(bio);
    return -1;
  }
}

int socket_read(BIO* bio, char* out, int size) {
  // As in socket_write, a would-block sets the read retry flag (SSL_ERROR_WANT_READ); a return of
  // 0 is the peer closing the TCP connection.
  BIO_clear_retry_flags(bio);
  for (;;) {
    const ssize_t n = ::recv(socket_of(bio), out, static_cast<std::size_t>(size), 0);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(bio);
    return -1;
  }
}

// Nothing is buffered here, so a flush reports success at once; every other control command
// reports 0.
long socket_control(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int socket_create(BIO* bio) {
  // Marks the BIO initialized, which OpenSSL checks before reading or writing through it.
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* socket_method() {
  // Made once, on first use (a function-local static is initialized once even with many threads),
  // and never freed, since every channel's BIO refers to it.
  static BIO_METHOD* method = [] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quelmo socket");
    BIO_meth_set_write(made, socket_write);
    BIO_meth_set_read(made, socket_read);
    BIO_meth_set_ctrl(made, socket_control);
    BIO_meth_set_create(made, socket_create);
    return made;
  }();
  return method;
}

}  // namespace

TlsContext::TlsContext(const std::filesystem::path& certificate, const std::filesystem::path& key) {
  auto certificate_pem = open_pem(certificate, "certificate");
  auto key_pem = open_pem(key, "key");
  std::unique_ptr<X509, X509Free> leaf(
      PEM_read_bio_X509(certificate_pem.get(), nullptr, no_pass_phrase, nullptr));
  if (!leaf) {
    ERR_clear_error();
    throw TlsSetupError("the TLS certificate " + certificate.string() +
                        " holds no PEM certificate");
  }
  std::unique_ptr<EVP_PKEY, KeyFree> private_key(
      PEM_read_bio_PrivateKey(key_pem.get(), nullptr, no_pass_phrase, nullptr));
  if (!private_key) {
    ERR_clear_error();
    throw TlsSetupError("the TLS key " + key.string() + " holds no unencrypted PEM private key");
  }
  if (X509_check_private_key(leaf.get(), private_key.get()) != 1) {
    ERR_clear_error();
    throw TlsSetupError("the TLS key " + key.string() + " does not belong to the certificate " +
                        certificate.string());
  }

  context_ = SSL_CTX_new(TLS_server_method());
  if (!context_) throw TlsSetupError("cannot make a TLS context: " + openssl_reason());
  SSL_CTX_set_min_proto_version(context_, TLS1_2_VERSION);
  // No compression (CRIME), no renegotiation (a client could make the
  // server redo handshakes on one connection).
  SSL_CTX_set_options(
      context_, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // Idle connections keep no read or write buffers.
  SSL_CTX_set_mode(context_, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                                 SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_default_passwd_cb(context_, no_pass_phrase);
  // The certificate file is read again here so the intermediate certificates after the leaf are
  // sent too; the key already parsed above is used as it is.
  if (SSL_CTX_use_certificate_chain_file(context_, certificate.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey(context_, private_key.get()) != 1 ||
      SSL_CTX_check_private_key(context_) != 1) {
    const std::string reason = openssl_reason();
    // A constructor that throws never runs the destructor, so the context is freed here.
    SSL_CTX_free(context_);
    throw TlsSetupError("cannot use the TLS certificate " + certificate.string() + ": " + reason);
  }
}

TlsContext::~TlsContext() { SSL_CTX_free(context_); }

TlsChannel::TlsChannel(const TlsContext& context, int socket) {
  ssl_ = SSL_new(context.native());
  BIO* bio = ssl_ ? BIO_new(socket_method()) : nullptr;
  if (!bio) {
    SSL_free(ssl_);
    throw std::runtime_error("cannot make a TLS connection: " + openssl_reason());
  }
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(socket)));
  // One BIO serves both directions; the SSL object takes ownership of it, so SSL_free in the
  // destructor frees it as well.
  SSL_set_bio(ssl_, bio, bio);
  SSL_set_accept_state(ssl_);
}

TlsChannel::~TlsChannel() { SSL_free(ssl_); }

TlsStep TlsChannel::step(int result) {
  TlsStep outcome;
  if (result > 0) {
    outcome.bytes = static_cast<std::size_t>(result);
    return outcome;
  }
  switch (SSL_get_error(ssl_, result)) {
    case SSL_ERROR_WANT_READ:
      outcome.wait = TlsStep::Wait::read;
      break;
    case SSL_ERROR_WANT_WRITE:
      outcome.wait = TlsStep::Wait::write;
      break;
    case SSL_ERROR_ZERO_RETURN:  // the peer's closing alert
      outcome.ended = true;
      break;
    default:
      failed_ = true;
      outcome.ended = true;
      failure_ = openssl_reason();
      break;
  }
  ERR_clear_error();
  return outcome;
}

TlsStep TlsChannel::handshake() {
  ERR_clear_error();
  const int result = SSL_do_handshake(ssl_);
  if (result == 1) {
    established_ = true;
    return {};
  }
  TlsStep outcome = step(result);
  // A result of 0 is a handshake the peer ended cleanly but early.
  if (outcome.wait == TlsStep::Wait::none) outcome.ended = true;
  return outcome;
}

TlsStep TlsChannel::read(char* out, std::size_t size) {
  ERR_clear_error();
  // SSL_read and SSL_write take an int length, so a call handles at most 1 GiB; for a larger
  // buffer the returned bytes fall short and the caller goes on with the rest.
  const int chunk = static_cast<int>(std::min<std::size_t>(size, 1 << 30));
  return step(SSL_read(ssl_, out, chunk));
}

TlsStep TlsChannel::write(const char* data, std::size_t size) {
  ERR_clear_error();
  const int chunk = static_cast<int>(std::min<std::size_t>(size, 1 << 30));
  return step(SSL_write(ssl_, data, chunk));
}

bool TlsChannel::has_buffered() const { return SSL_has_pending(ssl_) == 1; }

void TlsChannel::close() {
  // A channel that failed or never finished its handshake has no TLS session to close, so nothing
  // is sent for it.
  if (closed_ || failed_ || !established_) return;
  closed_ = true;
  ERR_clear_error();
  SSL_shutdown(ssl_);
  ERR_clear_error();
}

}  // namespace quelmo
