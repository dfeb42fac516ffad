/*
 * A small thread pool. spawn adds a task to the queue under the mutex and either starts a thread
 * or wakes an idle one. Each worker takes tasks in a loop and signals drained_ when the queue is
 * empty and no task runs. wait() blocks on that signal; the destructor calls wait, then sets
 * stopping_ and joins the threads.
 */
#include "common/task_group.h"

namespace quelmo {

TaskGroup::TaskGroup(std::size_t max_threads, std::size_t max_queued)
    : max_threads_(max_threads), max_queued_(max_queued) {}

TaskGroup::~TaskGroup() {
  wait();
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  queued_.notify_all();
  for (auto& thread : threads_) thread.join();
}

bool TaskGroup::spawn(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  if (stopping_ || queue_.size() >= max_queued_) return false;
  queue_.push_back(std::move(task));
  // A new thread starts only when none is idle and fewer than max_threads_ exist. Otherwise one
  // sleeping worker is woken.
  if (idle_ == 0 && threads_.size() < max_threads_) {
    threads_.emplace_back([this] { work(); });
  } else {
    queued_.notify_one();
  }
  return true;
}

void TaskGroup::wait() {
  std::unique_lock lock(mutex_);
  drained_.wait(lock, [this] { return queue_.empty() && running_ == 0; });
}

void TaskGroup::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    queued_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    // After waking, an empty queue can only mean stopping_ is set.
    if (queue_.empty()) return;  // stopping
    auto task = std::move(queue_.front());
    queue_.pop_front();
    // Counted before the lock is released, so wait() never sees an empty queue while this task has
    // not yet been counted.
    ++running_;
    lock.unlock();
    try {
      task();
    } catch (...) {
    }
    lock.lock();
    --running_;
    if (queue_.empty() && running_ == 0) drained_.notify_all();
  }
}

}  // namespace quelmo
