// TaskGroup: threads whose end the owner waits for.
//
// Job and reconciliation tasks end on their own at unpredictable times; a
// finished thread is joined by the next spawn (or by wait), so threads never
// pile up and none outlives the group's owner.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace calvex::tunnel {

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { wait(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs f in a new thread.
  void spawn(std::function<void()> f);
  // Blocks until every spawned task has ended, and joins them all.
  void wait();
  // Tasks still running.
  size_t running() const;

 private:
  void reap();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_ = 0;
  std::map<uint64_t, std::thread> live_;
  std::vector<std::thread> finished_;
};

}  // namespace calvex::tunnel
