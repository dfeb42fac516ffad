// HTTPS: certificate and key checks at start-up, the dashboard over TLS
// (secure cookie, strict transport, origins), the protocol floor, and the
// engine's bounds holding for TLS connections (a stalled handshake or an
// idle client holds no worker; pipelined requests are all answered).
#include "core/tls.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "core/http_server.h"
#include "test_app.h"
#include "test_certificate.h"

namespace quelmo {
namespace {

// Opens a blocking TCP connection to the loopback port, or returns -1 if connect fails; the 5
// second receive timeout makes later reads, plain or through SSL_read, give up instead of hanging
// on a silent server.
int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

// A TLS client on a blocking socket, with the protocol versions it offers.
class TlsClient {
 public:
  // A max_version of 0 leaves the offered versions uncapped; a nonzero cap such as TLS1_1_VERSION
  // limits what the handshake may agree on.
  TlsClient(int port, const std::filesystem::path& ca_file, int max_version = 0)
      : context_(SSL_CTX_new(TLS_client_method())), fd_(connect_to(port)) {
    SSL_CTX_load_verify_locations(context_, ca_file.c_str(), nullptr);
    // The peer must present a certificate that chains to ca_file, and SSL_set1_host below further
    // requires it to name 127.0.0.1.
    SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
    if (max_version) SSL_CTX_set_max_proto_version(context_, max_version);
    ssl_ = SSL_new(context_);
    SSL_set_fd(ssl_, fd_);
    SSL_set1_host(ssl_, "127.0.0.1");
    // The handshake runs in the constructor; connected_ is false both when connect failed and when
    // SSL_connect did not finish.
    connected_ = fd_ >= 0 && SSL_connect(ssl_) == 1;
    // Clears OpenSSL's per-thread error queue so a refused handshake leaves no errors behind for
    // later calls in the same test.
    ERR_clear_error();
  }
  ~TlsClient() {
    SSL_free(ssl_);
    SSL_CTX_free(context_);
    if (fd_ >= 0) ::close(fd_);
  }
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  bool connected() const { return connected_; }
  SSL* ssl() const { return ssl_; }
  // Each call is its own TLS record.
  bool send(const std::string& text) {
    // True only when SSL_write took the whole text in one call.
    return SSL_write(ssl_, text.data(), static_cast<int>(text.size())) ==
           static_cast<int>(text.size());
  }
  // Reads until `count` answers' status lines have arrived or the peer stops.
  std::string receive_answers(int count) {
    std::string text;
    char buffer[4096];
    auto answers = [&text] {
      int n = 0;
      for (auto at = text.find("HTTP/1.1 "); at != std::string::npos;
           at = text.find("HTTP/1.1 ", at + 1))
        ++n;
      return n;
    };
    // Keeps reading while fewer than count status lines have come or no ok follows the last one;
    // for one answer HTTP/1.1 200 OK with body ok, one status line and a later ok end the loop,
    // while an answer with no ok body is read until the peer closes or the timeout.
    while (answers() < count || text.rfind("ok") == std::string::npos ||
           text.rfind("ok") < text.rfind("HTTP/1.1 ")) {
      const int n = SSL_read(ssl_, buffer, sizeof buffer);
      // A close, an error or the receive timeout ends reading with whatever has arrived.
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
  }

 private:
  SSL_CTX* context_;
  int fd_;
  SSL* ssl_ = nullptr;
  bool connected_ = false;
};

// Each bad certificate and key pair must throw TlsSetupError with the exact message from the App
// constructor, and the Quelmo directory must not exist afterwards, so the files are checked before
// any data is written.
TEST(TlsSetup, UnusableFilesEndStartBeforeAnythingIsWritten) {
  test::TempDir keys;
  const auto good = test::make_test_certificate(keys.path(), "good");
  const auto other = test::make_test_certificate(keys.path(), "other");
  // Encrypted with a pass phrase, this key is refused with the same message as a file holding no
  // key at all.
  const auto locked = test::make_test_certificate(keys.path(), "locked", "pass phrase");
  const auto missing = keys.path() / "missing.pem";
  struct Case {
    std::filesystem::path certificate, key;
    std::string message;
  };
  const Case cases[] = {
      {missing, good.key,
       "cannot read the TLS certificate " + missing.string() + ": No such file or directory"},
      {good.certificate, missing,
       "cannot read the TLS key " + missing.string() + ": No such file or directory"},
      {good.key, good.key,
       "the TLS certificate " + good.key.string() + " holds no PEM certificate"},
      {good.certificate, good.certificate,
       "the TLS key " + good.certificate.string() + " holds no unencrypted PEM private key"},
      {good.certificate, locked.key,
       "the TLS key " + locked.key.string() + " holds no unencrypted PEM private key"},
      {good.certificate, other.key,
       "the TLS key " + other.key.string() + " does not belong to the certificate " +
           good.certificate.string()},
  };
  for (const auto& c : cases) {
    // A fresh home per case, so a directory left by an earlier case cannot hide one made by this
    // one.
    test::TempDir home;
    AppOptions options;
    options.home = home.path();
    options.tls_certificate = c.certificate;
    options.tls_key = c.key;
    try {
      App app(options);
      ADD_FAILURE() << "started with " << c.certificate << " and " << c.key;
    } catch (const TlsSetupError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_FALSE(std::filesystem::exists(home.path() / "Quelmo"))
        << "data written before the TLS files were checked";
  }
}

TEST(Https, LoginCarriesASecureCookieAndStrictTransport) {
  test::TempDir home, keys;
  const auto files = test::make_test_certificate(keys.path());
  AppOptions options;
  options.home = home.path();
  options.tls_certificate = files.certificate;
  options.tls_key = files.key;
  test::TestApp server(options);
  EXPECT_NE(
      server.banner().find("Dashboard   : https://127.0.0.1:" + std::to_string(server.port())),
      std::string::npos)
      << server.banner();

  test::Browser browser(server.port(), files.certificate);
  auto login =
      browser.post_form("/login", {{"username", "admin"}, {"password", server.admin_password()}});
  ASSERT_EQ(login.status, 302);
  const std::string cookie = login.header("Set-Cookie");
  // Over TLS the session cookie ends with Secure after the attributes the plain server also sends.
  EXPECT_TRUE(cookie.ends_with("; Path=/; HttpOnly; SameSite=Lax; Secure")) << cookie;
  // 31536000 seconds is 365 days, sent on the login redirect and on API answers alike.
  EXPECT_EQ(login.header("Strict-Transport-Security"), "max-age=31536000");
  auto me = browser.get("/api/me");
  EXPECT_EQ(me.status, 200);
  EXPECT_EQ(me.header("Strict-Transport-Security"), "max-age=31536000");

  // Only the HTTPS origin of the server may change state.
  const std::string port = std::to_string(server.port());
  // Same host and port but the http scheme: a state change from this origin is refused with 403,
  // while the https origin below is accepted.
  browser.extra_headers = {{"Origin", "http://127.0.0.1:" + port}};
  EXPECT_EQ(
      browser.post_json("/api/users", {{"username", "op1"}, {"password", "Operat0r-pass"}}).status,
      403);
  browser.extra_headers = {{"Origin", "https://127.0.0.1:" + port}};
  EXPECT_EQ(
      browser.post_json("/api/users", {{"username", "op2"}, {"password", "Operat0r-pass"}}).status,
      200);

  // Plain HTTP to the HTTPS port gets no answer.
  httplib::Client plain("127.0.0.1", server.port());
  plain.set_read_timeout(5, 0);
  // A plaintext request to the TLS listener gets no HTTP answer, so the result is empty.
  EXPECT_FALSE(plain.Get("/login"));
}

TEST(Https, PlainServerSendsNeitherSecureCookieNorStrictTransport) {
  test::TempDir home;
  test::TestApp server(home.path());
  test::Browser browser(server.port());
  auto login =
      browser.post_form("/login", {{"username", "admin"}, {"password", server.admin_password()}});
  ASSERT_EQ(login.status, 302);
  // Without TLS the cookie stops at SameSite=Lax and no Strict-Transport-Security header is sent.
  EXPECT_TRUE(login.header("Set-Cookie").ends_with("; Path=/; HttpOnly; SameSite=Lax"));
  EXPECT_EQ(login.header("Strict-Transport-Security"), "");
}

TEST(Https, OnlyTls12AndNewerWithoutCompression) {
  test::TempDir home, keys;
  const auto files = test::make_test_certificate(keys.path());
  AppOptions options;
  options.home = home.path();
  options.tls_certificate = files.certificate;
  options.tls_key = files.key;
  test::TestApp server(options);
  struct Case {
    int max_version;
    bool connects;
  };
  // Clients capped at TLS 1.0 or 1.1 fail the handshake; capped at 1.2 or 1.3 they connect.
  for (const auto& c : {Case{TLS1_VERSION, false}, Case{TLS1_1_VERSION, false},
                        Case{TLS1_2_VERSION, true}, Case{TLS1_3_VERSION, true}}) {
    TlsClient client(server.port(), files.certificate, c.max_version);
    EXPECT_EQ(client.connected(), c.connects) << "up to " << std::hex << c.max_version;
    if (client.connected()) {
      // The version agreed equals the client's cap, so the server took the highest the client
      // offered.
      EXPECT_EQ(SSL_version(client.ssl()), c.max_version);
      EXPECT_EQ(SSL_get_current_compression(client.ssl()), nullptr);
    }
  }
}

// The engine on its own, with one worker and short waits, so that any
// connection that held the worker would keep the ordinary client waiting.
class TlsEngineTest : public ::testing::Test {
 protected:
  TlsEngineTest() {
    files = test::make_test_certificate(keys.path());
    HttpLimits limits;
    limits.workers = 1;
    limits.io_timeout = std::chrono::milliseconds(300);
    // At 20 s the idle allowance outlasts every test here, so an idle connection must still be
    // open at the end, while the 1 s head_deadline ends a half-sent head well within the client's
    // 5 second read limit.
    limits.first_request_idle = std::chrono::milliseconds(20000);
    limits.head_deadline = std::chrono::milliseconds(1000);
    server = std::make_unique<PooledHttpServer>(
        limits, std::make_shared<const TlsContext>(files.certificate, files.key));
    server->Get("/ok", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("ok", "text/plain");
    });
    // Binds first so the port is known, then serves on its own thread; the loop below waits until
    // it runs before any test connects.
    port = server->bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server->listen_after_bind(); });
    while (!server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~TlsEngineTest() override {
    server->stop();
    thread.join();
  }

  test::TempDir keys;
  test::CertificateFiles files;
  std::unique_ptr<PooledHttpServer> server;
  int port = 0;
  std::thread thread;
};

TEST_F(TlsEngineTest, StalledHandshakesAndIdleClientsHoldNoWorker) {
  // One client connects and says nothing; another starts a handshake with
  // half a record header and stalls.
  const int idle = connect_to(port);
  const int stalled = connect_to(port);
  ASSERT_GE(idle, 0);
  ASSERT_GE(stalled, 0);
  ASSERT_EQ(::send(stalled, "\x16\x03\x01", 3, MSG_NOSIGNAL), 3);
  // Gives the server time to accept both connections before the real client arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  TlsClient client(port, files.certificate);
  // This client's handshake and answer must go through on the single worker while the other two
  // sockets sit open.
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n"));
  const std::string answer = client.receive_answers(1);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << answer;

  // The stalled handshake was ended at its deadline, the idle client not.
  char byte;
  // recv returns 0 only when the server closed the stalled connection; one still open would give
  // -1 after the 5 second receive timeout.
  EXPECT_EQ(::recv(stalled, &byte, 1, 0), 0) << "the stalled handshake's connection is open";
  // With MSG_DONTWAIT an open connection without data gives -1 and EAGAIN, while a closed one
  // would give 0.
  EXPECT_EQ(::recv(idle, &byte, 1, MSG_DONTWAIT), -1);
  EXPECT_EQ(errno, EAGAIN) << "the idle connection was closed before its idle time";
  ::close(idle);
  ::close(stalled);
}

TEST_F(TlsEngineTest, AHalfSentHeadHoldsNoWorkerAndIsAnsweredAtItsDeadline) {
  TlsClient slow(port, files.certificate);
  ASSERT_TRUE(slow.connected());
  ASSERT_TRUE(slow.send("GET /ok HTTP/1.1\r\nHo"));

  TlsClient client(port, files.certificate);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n"));
  const std::string answer = client.receive_answers(1);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << answer;

  // The unfinished request gets 408 once head_deadline passes, inside the 5 second receive
  // timeout.
  const std::string refused = slow.receive_answers(1);
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 408 Request Timeout")) << refused;
}

TEST_F(TlsEngineTest, PipelinedRequestsInSeparateRecordsAreAllAnswered) {
  TlsClient client(port, files.certificate);
  ASSERT_TRUE(client.connected());
  const std::string request = "GET /ok HTTP/1.1\r\nHost: x\r\n\r\n";
  // Each request goes in its own TLS record, so the server must go on reading the connection after
  // answering each one.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.send(request));
  const std::string answers = client.receive_answers(3);
  int count = 0;
  for (auto at = answers.find("HTTP/1.1 200 OK"); at != std::string::npos;
       at = answers.find("HTTP/1.1 200 OK", at + 1))
    ++count;
  EXPECT_EQ(count, 3) << answers;
  // And the connection stays open for a next request.
  ASSERT_TRUE(client.send(request));
  EXPECT_TRUE(client.receive_answers(1).starts_with("HTTP/1.1 200 OK"));
}

}  // namespace
}  // namespace quelmo
