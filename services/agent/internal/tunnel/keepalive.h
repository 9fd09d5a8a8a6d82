// KeepaliveTimer: every running job's keepalive from one task.
//
// A job's keepalive is due one interval after it was added and every
// interval after that. The timer runs as a task of the tunnel's TaskGroup
// while at least one job is registered and ends when the last one leaves, so
// an idle tunnel holds no timer thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "packages/core/clock.h"
#include "packages/core/context.h"
#include "packages/core/tasks.h"

namespace calvex::tunnel {

class KeepaliveTimer {
 public:
  // What send() did: wrote the keepalive, could not write it right now (it is
  // tried again shortly), or failed (this job's keepalives stop).
  enum class Sent { kYes, kNotNow, kFailed };
  using Send = std::function<Sent()>;

  KeepaliveTimer(const Clock& clock, Duration interval, TaskGroup& tasks)
      : clock_(clock), interval_(interval), tasks_(tasks) {}
  // Every handle must be gone; waits for the timer task to end.
  ~KeepaliveTimer();
  KeepaliveTimer(const KeepaliveTimer&) = delete;
  KeepaliveTimer& operator=(const KeepaliveTimer&) = delete;

  // Registration of one job; dropping it stops the job's keepalives, waiting
  // for a send() in progress to return.
  class Handle {
   public:
    Handle(KeepaliveTimer* t, uint64_t id) : t_(t), id_(id) {}
    Handle(Handle&& o) noexcept : t_(std::exchange(o.t_, nullptr)), id_(o.id_) {}
    Handle& operator=(Handle&&) = delete;
    ~Handle() {
      if (t_) t_->remove(id_);
    }

   private:
    KeepaliveTimer* t_;
    uint64_t id_;
  };

  [[nodiscard]] Handle add(Send send);

 private:
  void remove(uint64_t id);
  void run();

  const Clock& clock_;
  const Duration interval_;
  TaskGroup& tasks_;

  std::mutex mu_;
  std::condition_variable cv_;  // a send() returned, or the task ended
  uint64_t next_ = 1;
  std::map<uint64_t, std::shared_ptr<Send>> jobs_;
  std::set<std::pair<SteadyTime, uint64_t>> due_;
  uint64_t sending_ = 0;  // the job whose send() runs now (0: none)
  bool running_ = false;  // the timer task is started and has not ended
  std::optional<Cancelable> sleep_;  // cancels the timer's current sleep
};

}  // namespace calvex::tunnel
