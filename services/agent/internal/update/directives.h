// The one-slot queue of update directives between the hub link's heartbeat
// task and whichever update loop runs (self-update or bundle update).
//
// offer never blocks: a directive still waiting is replaced by the new one,
// so the loop always acts on the newest. Safe to use from any thread.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include "packages/core/context.h"
#include "packages/protocol/messages.h"

namespace calvex::update {

class UpdateChannel {
 public:
  void offer(protocol::UpdateDirective d) {
    std::lock_guard lk(mu_);
    slot_ = std::move(d);
    cv_.notify_all();
  }
  // The waiting directive, if any, without waiting.
  std::optional<protocol::UpdateDirective> tryTake() {
    std::lock_guard lk(mu_);
    return std::exchange(slot_, std::nullopt);
  }
  // Waits for a directive or for ctx to end (nullopt).
  std::optional<protocol::UpdateDirective> take(const Context& ctx) {
    std::unique_lock lk(mu_);
    if (!waitUntil(ctx, cv_, lk, [&] { return slot_.has_value(); })) return std::nullopt;
    return std::exchange(slot_, std::nullopt);
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<protocol::UpdateDirective> slot_;
};

}  // namespace calvex::update
