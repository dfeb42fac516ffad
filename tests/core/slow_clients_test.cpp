// The whole dashboard under a crowd of slow clients: connections that send
// one byte and stop, and uploads that trickle a byte a second, from 30
// addresses (127.0.171.x), each within its bound on connections.
#include "slow_clients.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "test_app.h"

namespace quelmo {
namespace {

TEST(SlowClients, TheLoginPageIsServedWhileThirteenHundredClientsStall) {
  // Both ends of every connection live in this process.
  ASSERT_GE(test::raise_open_file_limit(), 3000u) << "too few file descriptors for this test";
  test::TempDir home;
  test::TestApp server(home.path());
  test::SlowClients crowd(server.port(), 1100, 200, "127.0.171.", 30);
  ASSERT_EQ(crowd.opened(), 1300u);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  // With each connection read on a worker, every new connection was closed
  // at once (the queue for workers was full of the stalled ones).
  for (int i = 0; i < 3; ++i) {
    httplib::Client client("127.0.0.1", server.port());
    client.set_connection_timeout(10, 0);
    client.set_read_timeout(10, 0);
    auto answer = client.Get("/login");
    ASSERT_TRUE(answer) << "attempt " << i << ": " << httplib::to_string(answer.error());
    EXPECT_EQ(answer->status, 200);
    EXPECT_NE(answer->body.find("<form"), std::string::npos);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

}  // namespace
}  // namespace quelmo
