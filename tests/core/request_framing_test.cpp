// Where a request ends in the bytes read so far, as the HTTP engine's
// waiting room decides before a worker sees the request.
#include "core/request_framing.h"

#include <gtest/gtest.h>

#include <string>

namespace quelmo {
namespace {

using State = RequestFraming::State;

// Small limits let short test strings reach them.
constexpr std::size_t MAX_HEAD = 256;
constexpr std::size_t MAX_BODY = 64;

TEST(RequestFraming, FindsTheEndOfHeadAndBody) {
  struct Case {
    std::string bytes;
    State state;
    std::size_t size;  // when complete
  };
  const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  // The header name is lowercase and the value padded with spaces, yet the length is still read as
  // 5.
  const std::string post = "POST /a HTTP/1.1\r\ncontent-length:  5 \r\n\r\n";
  const std::string chunked = "POST /a HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n";
  const std::string chunks = "5;ext=1\r\nhello\r\n3\r\nabc\r\n0\r\n\r\n";
  const std::string trailer = "5\r\nhello\r\n0\r\nX-Trailer: 1\r\n\r\n";
  // Each case feeds the whole input at once, and size counts only up to the request's end, so
  // pipelined bytes after it are ignored. An oversized decimal Content-Length is bad, while 24 hex
  // digits of chunk size give body_too_large. Chunk sizes are hex: 41 is 65, over MAX_BODY 64, and
  // 20 plus 21 is 32 plus 33, also 65, so chunks are limited together. The head limit applies
  // before its end is seen, and also to a complete head of 263 bytes.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n", State::incomplete, 0},
      {get, State::complete, get.size()},
      {get + "GET / HTTP/1.1\r\n", State::complete, get.size()},  // a pipelined next one
      {post + "hell", State::incomplete, 0},
      {post + "helloGET", State::complete, post.size() + 5},
      {chunked + "5\r\nhello\r\n", State::incomplete, 0},
      {chunked + chunks + "GET", State::complete, chunked.size() + chunks.size()},
      {chunked + trailer, State::complete, chunked.size() + trailer.size()},
      // Framing that leaves the end of the body in doubt.
      {"POST / HTTP/1.1\r\nContent-Length: 5x\r\n\r\n", State::bad, 0},
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", State::bad, 0},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", State::bad, 0},
      {chunked + "zz\r\n", State::bad, 0},
      {chunked + "5\r\nhelloXX", State::bad, 0},
      // Limits: the head, an announced body, a chunk, the chunks together.
      {"GET /" + std::string(MAX_HEAD, 'a'), State::head_too_large, 0},
      {"GET /" + std::string(MAX_HEAD - 20, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n",
       State::head_too_large, 0},
      {"POST / HTTP/1.1\r\nContent-Length: 65\r\n\r\n", State::body_too_large, 0},
      {"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", State::bad, 0},
      {chunked + "41\r\n", State::body_too_large, 0},
      {chunked + "20\r\n" + std::string(32, 'a') + "\r\n21\r\n", State::body_too_large, 0},
      {chunked + "ffffffffffffffffffffffff\r\n", State::body_too_large, 0},
  };
  for (const auto& c : cases) {
    // A fresh framing is used per case, since it keeps state between advance calls.
    RequestFraming framing(MAX_HEAD, MAX_BODY);
    EXPECT_EQ(framing.advance(c.bytes), c.state) << c.bytes;
    // Size is checked only for complete requests.
    if (c.state == State::complete) {
      EXPECT_EQ(framing.size(), c.size) << c.bytes;
    }
  }
}

TEST(RequestFraming, GoesOnWhereItStoppedAsBytesArrive) {
  const std::string request =
      "POST /a HTTP/1.1\r\nExpect: 100-continue\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n";
  RequestFraming framing(MAX_HEAD, MAX_BODY);
  std::size_t complete_at = 0;
  for (std::size_t n = 1; n <= request.size(); ++n) {
    // advance receives the whole prefix read so far each time, not only the new byte.
    const State state = framing.advance(std::string_view(request).substr(0, n));
    if (state == State::complete) {
      complete_at = n;
      break;
    }
    ASSERT_EQ(state, State::incomplete) << n;
    // has_head turns true exactly when the blank line ending the head has arrived.
    EXPECT_EQ(framing.has_head(), n >= request.find("\r\n\r\n") + 4) << n;
  }
  EXPECT_EQ(complete_at, request.size());
  EXPECT_EQ(framing.size(), request.size());
  // The Expect header from the head is still reported after the body has arrived.
  EXPECT_TRUE(framing.expects_continue());
}

TEST(RequestFraming, ContinueOnlyWhenABodyIsStillToCome) {
  struct Case {
    std::string head;
    bool expects;
  };
  // 100-continue is matched without regard to case, only on HTTP/1.1, and only when the announced
  // body is nonzero; without the header it is never expected.
  const Case cases[] = {
      {"POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n", true},
      {"POST / HTTP/1.1\r\nExpect: 100-Continue\r\nContent-Length: 3\r\n\r\n", true},
      {"POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 0\r\n\r\n", false},
      {"POST / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n", false},
      {"POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    RequestFraming framing(MAX_HEAD, MAX_BODY);
    framing.advance(c.head);
    EXPECT_TRUE(framing.has_head()) << c.head;
    EXPECT_EQ(framing.expects_continue(), c.expects) << c.head;
  }
}

}  // namespace
}  // namespace quelmo
