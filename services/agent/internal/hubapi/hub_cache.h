// The hub's last answer to a models or account query, reused while it is
// under 30 s old.
//
// The tray app asks `agent ctl models` and `agent ctl account` every 2 s;
// without this each ask would be a hub request, for every node, for as long
// as the tray runs. With it the hub is asked at most twice a minute per
// query, and its answer is relayed unchanged. A failed request (hub down,
// slow, refusing) is remembered for the same time, so an unreachable hub is
// not asked every 2 s either; a request given up because the asking client
// went away is not remembered.
//
// get() may be called from any thread. Callers that arrive while a request
// is under way wait for its answer (or for their own Context) instead of
// starting another; no lock is held during the request.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

#include "packages/core/clock.h"
#include "packages/core/result.h"

namespace calvex::hubapi {

inline constexpr Duration kHubAnswerMaxAge = std::chrono::seconds(30);

template <class T>
class HubAnswerCache {
 public:
  using Fetch = std::function<Result<T>(const Context&)>;

  HubAnswerCache(Fetch fetch, const Clock& clock, Duration maxAge = kHubAnswerMaxAge)
      : fetch_(std::move(fetch)), clock_(clock), maxAge_(maxAge) {}

  Result<T> get(const Context& ctx) {
    std::unique_lock lk(mu_);
    for (;;) {
      if (last_ && clock_.steadyNow() - last_->at < maxAge_) return last_->answer;
      if (!fetching_) break;
      if (!cv_.wait(lk, ctx.stopToken(), [&] { return !fetching_; })) return fail(ctx.err());
    }
    fetching_ = true;
    lk.unlock();
    Result<T> answer = fetch_(ctx);
    SteadyTime at = clock_.steadyNow();
    lk.lock();
    fetching_ = false;
    if (!ctx.done()) last_ = Entry{answer, at};
    cv_.notify_all();
    return answer;
  }

 private:
  struct Entry {
    Result<T> answer;
    SteadyTime at;
  };
  Fetch fetch_;
  const Clock& clock_;
  const Duration maxAge_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool fetching_ = false;
  std::optional<Entry> last_;
};

}  // namespace calvex::hubapi
