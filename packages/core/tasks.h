// TaskGroup: tasks whose end the owner waits for, run on reused threads.
//
// Job and reconciliation tasks end on their own at unpredictable times. A
// thread whose task ended waits a while for the next one instead of exiting,
// so a busy connection does not create and tear down a thread (and its stack)
// per job; a thread idle for longer (by the group's clock) leaves and is
// joined by the next spawn. wait() ends every thread, so none outlives the
// group's owner.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "packages/core/clock.h"
#include "packages/core/duration.h"
#include "packages/core/result.h"

namespace calvex {

class TaskGroup {
 public:
  // The clock must outlive the group.
  explicit TaskGroup(Duration idleTime = std::chrono::seconds(10), const Clock& clock = realClock())
      : idleTime_(idleTime), clock_(clock) {}
  ~TaskGroup() { wait(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs f on an idle thread of the group, or a new one. Fails, without
  // running f, when no idle thread is free and no new one can be started
  // (the process is out of threads).
  [[nodiscard]] Status spawn(std::function<void()> f);
  // Blocks until every spawned task has ended, then ends and joins every
  // thread of the group.
  void wait();
  // Tasks not yet ended.
  size_t running() const;
  // Threads of the group, busy or idle (for tests and diagnostics).
  size_t threads() const;

 private:
  void work(uint64_t id, std::function<void()> task);
  void reap();

  const Duration idleTime_;
  const Clock& clock_;
  mutable std::mutex mu_;
  std::condition_variable done_;      // a task ended or a thread left
  std::condition_variable_any work_;  // a task was queued, or the threads must leave
  std::deque<std::function<void()>> queue_;
  size_t running_ = 0;  // spawned tasks not yet ended
  size_t idle_ = 0;     // threads waiting for a task
  bool retiring_ = false;
  uint64_t next_ = 0;
  std::map<uint64_t, std::thread> threads_;
  std::vector<std::thread> finished_;
};

}  // namespace calvex
