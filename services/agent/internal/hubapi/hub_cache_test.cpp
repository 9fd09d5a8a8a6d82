/*
 * Tests HubAnswerCache with a fake clock and fetch functions that count their calls. Answers and
 * failures are reused while younger than 30 s. An answer fetched under a canceled context is not
 * kept. Concurrent callers share one fetch, and a canceled waiter leaves without waiting for it.
 */
#include "services/agent/internal/hubapi/hub_cache.h"

#include "packages/core/clock_testing.h"
#include "services/agent/internal/localapi/records.h"

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace calvex::hubapi {
namespace {

using localapi::AccountInfo;
using localapi::ModelView;
using localapi::NodeCatalog;

using namespace std::chrono_literals;

TEST(HubAnswerCacheTest, AnswersFromTheLastHubAnswerWhileItIsUnder30SecondsOld) {
  FakeClock clock;
  int calls = 0;
  Result<AccountInfo> next = AccountInfo{"n1", "USD", 5, 7};
  HubAnswerCache<AccountInfo> cache([&](const Context&) {
    ++calls;
    return next;
  }, clock);

  auto a = cache.get(Context());
  ASSERT_TRUE(a);
  EXPECT_EQ(a->EarnedTodayMicros, 5);
  next = AccountInfo{"n1", "USD", 6, 8};
  // At 29 s the cached answer is still under the maximum age and is returned without a fetch.
  clock.advance(29s);
  EXPECT_EQ(cache.get(Context())->EarnedTodayMicros, 5) << "relayed unchanged from the cache";
  EXPECT_EQ(calls, 1);
  // At 30 s the age equals the maximum, which is not less than it, so the next get fetches again.
  clock.advance(1s);
  EXPECT_EQ(cache.get(Context())->EarnedTodayMicros, 6);
  EXPECT_EQ(calls, 2);

  // A hub that fails is not asked again for 30 s either.
  next = fail(Error("hub account: status 502"));
  clock.advance(30s);
  EXPECT_FALSE(cache.get(Context()));
  // Ten seconds after the failure the cached error is returned without asking the hub.
  clock.advance(10s);
  auto again = cache.get(Context());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "hub account: status 502");
  EXPECT_EQ(calls, 3);
}

TEST(HubAnswerCacheTest, RequestOfAClientThatWentAwayIsNotRemembered) {
  FakeClock clock;
  int calls = 0;
  HubAnswerCache<AccountInfo> cache([&](const Context& ctx) -> Result<AccountInfo> {
    ++calls;
    if (ctx.done()) return fail(ctx.err());
    return AccountInfo{"n1", "USD", 1, 1};
  }, clock);
  // The context is canceled before get, so that fetch's result is not stored and the next call
  // fetches again.
  auto gone = withCancel(Context());
  gone.cancel();
  EXPECT_FALSE(cache.get(gone.ctx));
  EXPECT_TRUE(cache.get(Context()));
  EXPECT_EQ(calls, 2);
}

TEST(HubAnswerCacheTest, ConcurrentQueriesShareOneHubRequest) {
  FakeClock clock;
  std::atomic<int> calls{0};
  std::latch started(1), release(1);
  HubAnswerCache<NodeCatalog> cache([&](const Context&) -> Result<NodeCatalog> {
    // The first fetch blocks until release, so the three later callers arrive while the fetch is
    // under way and must wait for it.
    if (calls++ == 0) {
      started.count_down();
      release.wait();
    }
    NodeCatalog c;
    c.Data.push_back(ModelView{"l", "c", "d", true, true});
    return c;
  }, clock);

  std::vector<std::thread> askers;
  std::atomic<int> answered{0};
  askers.emplace_back([&] { answered += cache.get(Context())->Data.size(); });
  started.wait();
  for (int i = 0; i < 3; ++i) askers.emplace_back([&] { answered += cache.get(Context())->Data.size(); });
  // A waiter whose client goes away stops waiting.
  auto gone = withCancel(Context());
  // This waiter's context is canceled while the fetch is still blocked, so it returns the
  // context's error instead of the shared answer.
  std::thread impatient([&] { EXPECT_FALSE(cache.get(gone.ctx)); });
  gone.cancel();
  impatient.join();
  release.count_down();
  for (auto& t : askers) t.join();
  // Four callers each received the one-entry catalog from a single fetch.
  EXPECT_EQ(answered, 4);
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace calvex::hubapi
