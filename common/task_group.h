// Background work started by requests (a poll asked for from the dashboard,
// a report sent on demand): a fixed number of threads run the tasks one after
// another, and a bounded queue holds the tasks waiting for them, so no
// number of requests can start more threads or queue unbounded work. The
// owner waits for every task before the objects they use are destroyed.
// Safe to call from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quelmo {

class TaskGroup {
 public:
  // At most `max_threads` tasks run at once (threads start when first
  // needed); at most `max_queued` wait for a thread.
  explicit TaskGroup(std::size_t max_threads = 4, std::size_t max_queued = 64);
  // Waits for every queued and running task, then ends the threads.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Queues `task` and returns at once: true when queued, false (nothing
  // queued) when the queue is full. An exception escaping `task` is
  // swallowed; tasks report their own failures.
  bool spawn(std::function<void()> task);
  // Waits until every task queued so far has run.
  void wait();

 private:
  void work();

  const std::size_t max_threads_;
  const std::size_t max_queued_;

  std::mutex mutex_;  // guards everything below
  std::condition_variable queued_;
  std::condition_variable drained_;
  std::deque<std::function<void()>> queue_;
  std::size_t idle_ = 0;
  std::size_t running_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace quelmo
