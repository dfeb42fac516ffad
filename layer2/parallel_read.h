// Reading many switches at once: a bounded pool of threads, results in the
// order of the input, so the outcome is the same as a one-by-one read.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

namespace quelmo::layer2 {

// How many switches the layer-2 views read at the same time.
inline constexpr std::size_t SWITCH_READ_POOL = 16;

// read(items[i]) for every item, at most `max_parallel` at a time (the
// calling thread is one of them); result i belongs to item i. `read` must be
// safe to call from several threads at once and must not throw.
template <typename Item, typename Read>
auto read_all(const std::vector<Item>& items, std::size_t max_parallel, Read read) {
  std::vector<decltype(read(items.front()))> results(items.size());
  if (items.empty()) return results;
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t i = next++; i < items.size(); i = next++) results[i] = read(items[i]);
  };
  const std::size_t workers = std::clamp<std::size_t>(max_parallel, 1, items.size());
  std::vector<std::jthread> pool;
  for (std::size_t w = 1; w < workers; ++w) pool.emplace_back(work);
  work();
  return results;
}

}  // namespace quelmo::layer2
