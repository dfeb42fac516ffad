// Short-lived background threads (a poll started by a request, a report sent
// on demand) that must not outlive the objects they use: the group's owner
// waits for them when it is destroyed. Safe to call from any thread.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace quelmo {

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { wait(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs `task` on a new thread and returns at once. An exception escaping
  // `task` is swallowed; tasks report their own failures.
  void spawn(std::function<void()> task);
  // Waits for every task started so far.
  void wait();

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void reap_finished_locked();

  std::mutex mutex_;
  std::list<Task> tasks_;
};

}  // namespace quelmo
