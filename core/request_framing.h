// Where one HTTP/1.1 request ends in the bytes read so far: the end of its
// head ("\r\n\r\n") and of its body (Content-Length, or chunked transfer
// coding). The HTTP engine reads requests in its event loop with this, so
// that a worker only ever gets a request that is already here in full; the
// real parsing stays with httplib on the worker.
//
// Only framing is checked: a head that httplib would refuse is still
// "complete", and httplib answers it.
//
// Thread-safety: a RequestFraming belongs to one connection, used by one
// thread at a time.
#pragma once

#include <cstddef>
#include <string_view>

namespace quelmo {

class RequestFraming {
 public:
  enum class State {
    incomplete,      // more bytes are needed
    complete,        // size() bytes make the request
    bad,             // framing that cannot be read (400)
    head_too_large,  // 431
    body_too_large,  // 413
  };

  RequestFraming(std::size_t max_head_bytes, std::size_t max_body_bytes)
      : max_head_(max_head_bytes), max_body_(max_body_bytes) {}

  // Looks at `bytes`, which start with the request. Incremental: call it
  // again with the same bytes and more after them, and it goes on where it
  // stopped. Once the state is no longer incomplete it stays as it is.
  State advance(std::string_view bytes);

  State state() const { return state_; }
  // The head has arrived in full (its size is known).
  bool has_head() const { return head_size_ != 0; }
  // The client waits for "100 Continue" before it sends its body.
  bool expects_continue() const { return expects_continue_; }
  // The size of the whole request; REQUIRES: state() == complete.
  std::size_t size() const { return size_; }

 private:
  State read_head(std::string_view bytes);
  State read_chunks(std::string_view bytes);

  const std::size_t max_head_;
  const std::size_t max_body_;
  State state_ = State::incomplete;
  std::size_t scanned_ = 0;    // head bytes searched for its end so far
  std::size_t head_size_ = 0;  // 0 until the head is here
  bool chunked_ = false;
  bool expects_continue_ = false;
  std::size_t content_length_ = 0;
  // Chunked bodies: where the next chunk-size (or trailer) line starts,
  // the body bytes decoded so far, and whether the last chunk was seen.
  std::size_t next_line_ = 0;
  std::size_t decoded_ = 0;
  bool in_trailer_ = false;
  std::size_t size_ = 0;
};

}  // namespace quelmo
