#include "common/task_group.h"

#include <atomic>

namespace quelmo {

void TaskGroup::spawn(std::function<void()> task) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mutex_);
  reap_finished_locked();
  tasks_.push_back({std::thread([task = std::move(task), done] {
                      try {
                        task();
                      } catch (...) {
                      }
                      *done = true;
                    }),
                    done});
}

void TaskGroup::reap_finished_locked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (*it->done) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

void TaskGroup::wait() {
  std::list<Task> running;
  {
    std::lock_guard lock(mutex_);
    running.swap(tasks_);
  }
  for (auto& task : running) task.thread.join();
}

}  // namespace quelmo
