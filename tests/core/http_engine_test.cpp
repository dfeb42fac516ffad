// The HTTP engine on its own (core/http_server.h) with short limits: whole
// requests are read in the waiting room, slow clients hold no worker, each
// client address has its bounds, and the loop answers what it refuses.
// Client sockets come from 127.0.170.x so that each case has addresses of
// its own.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/http_server.h"
#include "slow_clients.h"

namespace quelmo {
namespace {

using namespace std::chrono_literals;
using test::connect_from;
using test::receive_until;
using test::send_all;

// A server with a few routes: "/ok", "/echo" (the body back) and "/hold",
// which waits until released. Counts the requests httplib has parsed.
class EngineServer {
 public:
  // The pre-routing handler counts each request that httplib parsed and returns Unhandled so
  // routing goes on. The constructor waits for is_running so no test connects before the loop
  // listens.
  explicit EngineServer(HttpLimits limits) : server(limits) {
    server.Get("/ok", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("ok", "text/plain");
    });
    server.Post("/echo", [](const httplib::Request& request, httplib::Response& response) {
      response.set_content(request.body, "text/plain");
    });
    // Each /hold request increments held on entry and then blocks its worker until release.
    server.Get("/hold", [this](const httplib::Request&, httplib::Response& response) {
      ++held;
      std::unique_lock lock(mutex);
      released_changed.wait(lock, [this] { return released; });
      response.set_content("held", "text/plain");
    });
    server.set_pre_routing_handler([this](const httplib::Request&, httplib::Response&) {
      ++parsed;
      return httplib::Server::HandlerResponse::Unhandled;
    });
    port = server.bind_to_any_port("127.0.0.1");
    server.widen_backlog(1024);
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(5ms);
  }
  // Release comes first, so handlers blocked on /hold return and stop and join do not wait on
  // them.
  ~EngineServer() {
    release();
    server.stop();
    thread.join();
  }

  void release() {
    {
      std::lock_guard lock(mutex);
      released = true;
    }
    released_changed.notify_all();
  }

  // GET /ok from `source` on a connection of its own; the raw answer.
  std::string get_ok(const std::string& source) {
    const int fd = connect_from(source, port, 3s);
    // On a failed connection this returns text that no test expects, so checks fail instead of
    // using a bad descriptor.
    if (fd < 0) return "cannot connect";
    // Connection: close has the server end the connection after answering, so receive_until
    // collects the whole answer.
    send_all(fd, "GET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string answer = receive_until(fd);
    ::close(fd);
    return answer;
  }

  PooledHttpServer server;
  int port = 0;
  std::atomic<int> parsed{0};
  std::atomic<int> held{0};
  std::mutex mutex;
  std::condition_variable released_changed;
  bool released = false;
  std::thread thread;
};

// One worker with short deadlines, 400ms for the head and 800ms for the body, so slow clients are
// answered within the test's waits.
HttpLimits one_worker() {
  HttpLimits limits;
  limits.workers = 1;
  limits.head_deadline = 400ms;
  limits.body_deadline = 800ms;
  return limits;
}

TEST(HttpEngine, SlowHeadsAndBodiesHoldNoWorkerAndAreAnsweredAtTheirDeadline) {
  EngineServer engine(one_worker());
  const int slow_head = connect_from("127.0.170.1", engine.port);
  const int slow_body = connect_from("127.0.170.2", engine.port);
  // The head lacks its closing blank line, and the body below sends 2 of its 10 declared bytes, so
  // both stay incomplete.
  ASSERT_TRUE(send_all(slow_head, "GET /ok HTTP/1.1\r\nHost: x\r\n"));
  ASSERT_TRUE(
      send_all(slow_body, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nab"));
  // The pause lets both incomplete connections be accepted before the ordinary client connects.
  std::this_thread::sleep_for(100ms);

  // The only worker is free: an ordinary request is answered at once (with
  // the reading on a worker, it waited for the 10-second I/O time-out).
  httplib::Client client("127.0.0.1", engine.port);
  client.set_read_timeout(2, 0);
  auto answer = client.Get("/ok");
  ASSERT_TRUE(answer) << httplib::to_string(answer.error());
  EXPECT_EQ(answer->status, 200);

  // Each slow one is answered 408 by the waiting room and closed; neither
  // reached httplib.
  for (const int fd : {slow_head, slow_body}) {
    const std::string refused = receive_until(fd);
    EXPECT_TRUE(refused.starts_with("HTTP/1.1 408 Request Timeout\r\n")) << refused;
    EXPECT_NE(refused.find(R"({"error":"Request timed out"})"), std::string::npos) << refused;
    EXPECT_TRUE(test::closed_within(fd, 2s));
    ::close(fd);
  }
  // Only the ordinary GET counts as parsed; neither incomplete request reached httplib.
  EXPECT_EQ(engine.parsed, 1);
}

TEST(HttpEngine, ExpectContinueIsAnsweredOnceBeforeTheBody) {
  EngineServer engine(one_worker());
  const int fd = connect_from("127.0.170.3", engine.port);
  ASSERT_TRUE(send_all(fd,
                       "POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                       "Content-Length: 5\r\n\r\n"));
  // The interim 100 Continue must arrive before any body is sent, and only once.
  EXPECT_EQ(receive_until(fd, "\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(send_all(fd, "hello"));
  const std::string answer = receive_until(fd, "hello");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\nhello")) << answer;
  ::close(fd);
}

TEST(HttpEngine, PipelinedRequestsKeepTheirBoundaries) {
  EngineServer engine(one_worker());
  // The second request's Content-Length of 29 is exactly the length of the embedded "GET /ok ...
  // Host: x" text, 16 + 2 + 7 + 4 bytes, so that text is read as its body.
  const int fd = connect_from("127.0.170.4", engine.port);
  // All in one write: a POST, a GET whose body looks like a request (it is
  // skipped with the body, never run), a chunked POST and a last GET.
  ASSERT_TRUE(send_all(fd,
                       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
                       "GET /ok HTTP/1.1\r\nHost: x\r\nContent-Length: 29\r\n\r\n"
                       "GET /ok HTTP/1.1\r\nHost: x\r\n\r\n"
                       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                       "3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n"
                       "GET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  const std::string answers = receive_until(fd);
  ::close(fd);
  std::vector<std::string> bodies;
  // This splits the stream at each status line and takes each body from the blank line to the next
  // status line.
  for (auto at = answers.find("HTTP/1.1 "); at != std::string::npos;
       at = answers.find("HTTP/1.1 ", at + 1)) {
    EXPECT_EQ(answers.substr(at, 15), "HTTP/1.1 200 OK") << answers;
    const auto body = answers.find("\r\n\r\n", at) + 4;
    const auto next = answers.find("HTTP/1.1 ", body);
    // For the last answer next is npos, and substr with length npos takes the rest of the stream.
    bodies.push_back(answers.substr(body, next == std::string::npos ? next : next - body));
  }
  // "abcdefg" is the two chunks of 3 and 4 bytes joined.
  EXPECT_EQ(bodies, (std::vector<std::string>{"hello", "ok", "abcdefg", "ok"})) << answers;
  // Four parsed requests: the embedded GET was never parsed as a request of its own.
  EXPECT_EQ(engine.parsed, 4);
}

TEST(HttpEngine, RequestsOverALimitAreAnsweredByTheLoop) {
  HttpLimits limits = one_worker();
  limits.max_header_bytes = 1024;
  EngineServer engine(limits);
  struct Case {
    std::string request;
    std::string status_line;
  };
  // The rows are: a 2000-byte header over the 1024-byte limit, a declared length refused from the
  // head alone, a chunk-size line refused before any chunk data, an unsupported transfer coding,
  // and a repeated Content-Length value.
  const Case cases[] = {
      {"GET /ok HTTP/1.1\r\nX-Long: " + std::string(2000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      // Refused on its head alone: the body is never sent.
      {"POST /echo HTTP/1.1\r\nContent-Length: 2147483648\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large"},
      {"POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n200000\r\n",
       "HTTP/1.1 413 Payload Too Large"},
      {"POST /echo HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"POST /echo HTTP/1.1\r\nContent-Length: 5, 5\r\n\r\nhello", "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& c : cases) {
    const int fd = connect_from("127.0.170.5", engine.port);
    ASSERT_TRUE(send_all(fd, c.request));
    const std::string answer = receive_until(fd);
    ::close(fd);
    EXPECT_TRUE(answer.starts_with(c.status_line + "\r\n")) << c.request << "\n" << answer;
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
  }
  // None of the refused requests reached httplib.
  EXPECT_EQ(engine.parsed, 0);
  // A later request from the same address is still served, so refusals do not bar the address.
  EXPECT_TRUE(engine.get_ok("127.0.170.5").starts_with("HTTP/1.1 200 OK")) << "served afterwards";
}

TEST(HttpEngine, EachAddressHasItsBoundsOnConnectionsAndRequests) {
  // This uses the default limits and reads them back, so the test follows whatever the defaults
  // are.
  EngineServer engine(HttpLimits{});
  const HttpLimits& limits = engine.server.limits();

  std::vector<int> idle;
  for (std::size_t i = 0; i < limits.max_connections_per_address; ++i) {
    idle.push_back(connect_from("127.0.170.6", engine.port));
    ASSERT_GE(idle.back(), 0);
  }
  const std::string refused = engine.get_ok("127.0.170.6");
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << refused;
  EXPECT_NE(refused.find("\r\nRetry-After: 1\r\n"), std::string::npos) << refused;
  EXPECT_TRUE(refused.ends_with(R"({"error":"Too many connections from your address"})"))
      << refused;
  EXPECT_TRUE(engine.get_ok("127.0.170.7").starts_with("HTTP/1.1 200 OK")) << "another address";
  for (const int fd : idle) ::close(fd);
  // Closed connections give their places back.
  std::string again;
  // Closes reach the server asynchronously, so this retries for up to 50 × 20ms = 1s.
  for (int i = 0; i < 50 && !again.starts_with("HTTP/1.1 200"); ++i) {
    std::this_thread::sleep_for(20ms);
    again = engine.get_ok("127.0.170.6");
  }
  EXPECT_TRUE(again.starts_with("HTTP/1.1 200 OK")) << again;

  // Requests in progress: those on workers count until answered.
  std::vector<int> holding;
  for (std::size_t i = 0; i < limits.max_requests_per_address; ++i) {
    holding.push_back(connect_from("127.0.170.8", engine.port));
    ASSERT_TRUE(send_all(holding.back(), "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  // This waits up to 200 × 10ms = 2s for every /hold handler to be running on a worker, so all of
  // them count as in progress.
  for (int i = 0; i < 200 && engine.held < static_cast<int>(holding.size()); ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(engine.held, static_cast<int>(holding.size()));
  const std::string busy = engine.get_ok("127.0.170.8");
  EXPECT_TRUE(busy.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << busy;
  EXPECT_NE(busy.find("\r\nRetry-After: 1\r\n"), std::string::npos) << busy;
  EXPECT_TRUE(busy.ends_with(R"({"error":"Too many requests in progress from your address"})"))
      << busy;
  EXPECT_TRUE(engine.get_ok("127.0.170.9").starts_with("HTTP/1.1 200 OK")) << "another address";
  engine.release();
  for (const int fd : holding) {
    // Once released, each held request is still answered 200, so a 503 to the extra request did
    // not disturb them.
    EXPECT_TRUE(receive_until(fd, "held").starts_with("HTTP/1.1 200 OK"));
    ::close(fd);
  }
}

// With a limit of 8 places, this opens 4 idle connections, then one client halfway through a
// request, then 6 newer connections: 11 in all. The sleeps between the groups give them distinct
// ages.
TEST(HttpEngine, OverTheConnectionLimitIdleConnectionsMakeRoomNotRequestsUnderWay) {
  HttpLimits limits;
  limits.max_connections = 8;
  EngineServer engine(limits);
  std::vector<int> oldest;
  for (int i = 0; i < 4; ++i) oldest.push_back(connect_from("127.0.170.10", engine.port));
  std::this_thread::sleep_for(50ms);
  // An ordinary client half-way through its request.
  const int client = connect_from("127.0.170.11", engine.port);
  ASSERT_TRUE(send_all(client, "GET /ok HTTP/1.1\r\n"));
  std::this_thread::sleep_for(50ms);
  std::vector<int> newer;
  for (int i = 0; i < 6; ++i) newer.push_back(connect_from("127.0.170.12", engine.port));
  std::this_thread::sleep_for(100ms);

  // The client finishing its request is answered, so a request under way is never chosen to make
  // room.
  ASSERT_TRUE(send_all(client, "Host: x\r\n\r\n"));
  EXPECT_TRUE(receive_until(client, "ok").starts_with("HTTP/1.1 200 OK"));
  int closed = 0;
  for (const int fd : oldest) closed += test::closed_within(fd, 500ms) ? 1 : 0;
  EXPECT_EQ(closed, 3) << "11 connections for 8 places: the 3 idle longest go";
  // The newer idle connections must still be open; only the longest-idle ones were closed.
  for (const int fd : newer) EXPECT_FALSE(test::closed_within(fd, 10ms));
  for (const int fd : oldest) ::close(fd);
  for (const int fd : newer) ::close(fd);
  ::close(client);
}

}  // namespace
}  // namespace quelmo
