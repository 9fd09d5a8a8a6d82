// The stream's own deadline (setDeadline): waits end at it, data already
// there is still read, and the Context's deadline still applies beside it.
#include "packages/net/fd_stream.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <future>
#include <vector>

#include "packages/core/clock_testing.h"

namespace calvex::net {
namespace {

using namespace std::chrono_literals;

TEST(FdStreamDeadline, WaitsEndAtTheDeadlineAndDataAlreadyThereIsRead) {
  auto pair = socketPair();
  ASSERT_TRUE(pair);
  auto& [a, b] = *pair;
  std::array<uint8_t, 16> buf{};

  // Nothing arrives: the read gives up at the deadline, on its own.
  const auto start = std::chrono::steady_clock::now();
  a->setDeadline(realClock().steadyNow() + 50ms, realClock());
  auto r = a->readSome(Context(), buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), kErrDeadlineExceeded)) << r.error().message();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);

  // Past the deadline, what is already there is still read: only waiting fails.
  const uint8_t hello[] = {'h', 'i'};
  ASSERT_TRUE(b->writeAll(Context(), hello));
  auto got = a->readSome(Context(), buf);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, 2u);

  // A write the peer does not take fails at the deadline too.
  FakeClock clock;
  b->setDeadline(clock.steadyNow() + 1s, clock);
  std::vector<uint8_t> big(1 << 20);
  auto writer = std::async(std::launch::async, [&] { return b->writeAll(Context(), big); });
  EXPECT_EQ(writer.wait_for(200ms), std::future_status::timeout) << "a write waiting for room returned early";
  clock.advance(1s);
  // The wait notices at its poll's own time-out, a second of real time.
  ASSERT_EQ(writer.wait_for(10s), std::future_status::ready);
  Status w = writer.get();
  ASSERT_FALSE(w);
  EXPECT_TRUE(is(w.error(), kErrDeadlineExceeded)) << w.error().message();

  // The nearer of the two deadlines ends a wait: here the context's.
  auto fresh = socketPair();
  ASSERT_TRUE(fresh);
  fresh->first->setDeadline(realClock().steadyNow() + 60s, realClock());
  auto [ctx, cancel] = withTimeout(Context(), 30ms, realClock());
  const auto before = std::chrono::steady_clock::now();
  auto c = fresh->first->readSome(ctx, buf);
  ASSERT_FALSE(c);
  EXPECT_TRUE(is(c.error(), kErrDeadlineExceeded)) << c.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 30s);
}

}  // namespace
}  // namespace calvex::net
