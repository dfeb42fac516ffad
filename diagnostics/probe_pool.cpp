#include "diagnostics/probe_pool.h"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

namespace quelmo::diagnostics {

struct ProbePool::Threads {
  explicit Threads(std::size_t count) : pool(count) {}
  boost::asio::thread_pool pool;
};

ProbePool::ProbePool(std::size_t threads) : threads_(std::make_unique<Threads>(threads)) {}

ProbePool::~ProbePool() {
  threads_->pool.stop();
  threads_->pool.join();
}

void ProbePool::post(std::function<void()> probe) {
  boost::asio::post(threads_->pool, [probe = std::move(probe)] {
    try {
      probe();
    } catch (...) {
      // A probe reports its own failures; nothing may end a pool thread.
    }
  });
}

}  // namespace quelmo::diagnostics
