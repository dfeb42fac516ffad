// The bounded pool behind background work started by requests.
#include "common/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace quelmo {
namespace {

using namespace std::chrono_literals;

// A gate that tasks wait at until the test opens it.
class Gate {
 public:
  // pass counts the caller as waiting and wakes wait_for_waiting, then blocks until open is
  // called, so the test can hold tasks on their threads for as long as it needs.
  void pass() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  void wait_for_waiting(int count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return waiting_ >= count; });
  }
  int waiting() {
    std::lock_guard lock(mutex_);
    return waiting_;
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

TEST(TaskGroup, NeverRunsMoreThanItsThreadsAndRefusesBeyondItsQueue) {
  Gate gate;
  std::atomic<int> finished{0};
  TaskGroup tasks(/*max_threads=*/2, /*max_queued=*/3);
  auto task = [&] {
    gate.pass();
    ++finished;
  };
  ASSERT_TRUE(tasks.spawn(task));
  ASSERT_TRUE(tasks.spawn(task));
  // This waits until both first tasks are running, so the three spawns below fill the queue and do
  // not land on a thread.
  gate.wait_for_waiting(2);  // both threads busy, the queue empty
  EXPECT_TRUE(tasks.spawn(task));
  EXPECT_TRUE(tasks.spawn(task));
  EXPECT_TRUE(tasks.spawn(task));
  EXPECT_FALSE(tasks.spawn(task)) << "a fourth task waiting is over the limit";
  // The pause gives a third thread time to start if the pool allowed one, and the waiting count
  // then shows that it did not.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(gate.waiting(), 2) << "a third thread started";
  gate.open();
  tasks.wait();
  EXPECT_EQ(finished, 5);
  EXPECT_TRUE(tasks.spawn(task)) << "room again once the queue drained";
  tasks.wait();
  EXPECT_EQ(finished, 6);
}

// The first task throws on the only thread, and the three after it must still run. Leaving the
// block destroys the group, which must wait for all three 10ms sleeps, so the count is 3 right
// after the scope.
TEST(TaskGroup, FailingTasksDoNotStopTheOthersAndDestructionWaits) {
  std::atomic<int> finished{0};
  {
    TaskGroup tasks(1, 10);
    tasks.spawn([] { throw std::runtime_error("task failed"); });
    for (int i = 0; i < 3; ++i) {
      tasks.spawn([&] {
        std::this_thread::sleep_for(10ms);
        ++finished;
      });
    }
  }
  EXPECT_EQ(finished, 3);
}

}  // namespace
}  // namespace quelmo
