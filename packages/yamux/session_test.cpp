/*
 * Exercises the yamux Session end to end. Most tests join two sessions over a socket pair. Others
 * put a raw frame writer on the far end, or wrap the connection in a transport that can hold up or
 * throttle writes. Session time-outs and deadlines are driven by FakeClock advances through
 * Config::clock, so they fire only when a test moves the clock. Each test's own Context is bounded
 * on the real clock, so a hang fails the test instead of stalling it. Helpers build deterministic
 * payloads, drain a stream to its end and read frames one header at a time.
 */
#include "packages/yamux/session.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "packages/core/clock_testing.h"
#include "packages/net/fd_stream.h"

using namespace calvex;
using namespace calvex::yamux;
using namespace std::chrono_literals;

namespace {

// Deterministic bytes: i * 31 steps through the byte values and i >> 9 adds one every 512 bytes,
// so a block copied to the wrong place rarely matches. With seed 7, i = 0 gives 7, and i = 512
// gives 7 + 15872 + 1, which wraps to 8 rather than 7.
std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed = 7) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 31 + (i >> 9));
  return v;
}

// Reads until the stream ends. kErrEOF, a clean FIN from the peer, returns what was gathered. Any
// other error (reset, session end, deadline) is returned as a failure, so callers can tell a
// finished stream from a broken one.
Result<std::vector<std::uint8_t>> readAll(Stream& s, const Context& ctx) {
  std::vector<std::uint8_t> out;
  std::uint8_t buf[16384];
  for (;;) {
    auto n = s.read(ctx, buf);
    if (!n) {
      if (is(n.error(), kErrEOF)) return out;
      return fail(n.error());
    }
    out.insert(out.end(), buf, buf + *n);
  }
}

// Shortens the keep-alive and write time-outs so fake-clock tests reach them with small advances.
// The write time-out here is also how long a keep-alive ping may go unanswered.
Config fastConfig() {
  Config c;
  c.keepAliveInterval = 50ms;
  c.connectionWriteTimeout = 200ms;
  return c;
}

// Two of our sessions joined by a socketpair.
struct Pair {
  std::shared_ptr<Session> client, server;
  // Both ends get the same Config, so a FakeClock set in it drives the time-outs of both sessions.
  explicit Pair(Config c = {}) {
    auto p = net::socketPair();
    EXPECT_TRUE(p);
    client = *Session::client(std::move(p->first), c);
    server = *Session::server(std::move(p->second), c);
  }
};

// Our session against a test that speaks raw frames on the other end.
struct RawPeer {
  std::shared_ptr<Session> session;
  std::unique_ptr<net::FdStream> raw;
  Context ctx = withTimeout(Context(), 20s, realClock()).ctx;

  // With the default client role the session opens odd ids, which is why the raw side opens its
  // streams with even ids such as 2. The raw end encodes and decodes headers itself, so a test can
  // send frames a well-behaved session never would.
  explicit RawPeer(Config c = {}, bool client = true) {
    auto p = net::socketPair();
    EXPECT_TRUE(p);
    raw = std::move(p->second);
    session = client ? *Session::client(std::move(p->first), c) : *Session::server(std::move(p->first), c);
  }
  void send(Header h, std::vector<std::uint8_t> body = {}) {
    auto hb = encodeHeader(h);
    ASSERT_TRUE(raw->writeAll(ctx, net::Bytes(hb)));
    // The session may already have hung up on a bad frame.
    if (!body.empty()) (void)raw->writeAll(ctx, body);
  }
  // Next frame from the session, skipping its keep-alive pings.
  Result<Header> next(bool skipPings = true) {
    for (;;) {
      HeaderBytes hb;
      CALVEX_TRY(raw->readFull(ctx, hb));
      auto h = decodeHeader(hb);
      if (!h) return h;
      // Only Data frames are followed by a payload. For window updates, pings and go-aways the
      // length field carries a value instead (window delta, ping id, go-away code), so no body is
      // read for them.
      if (h->type == FrameType::Data && h->length > 0) {
        std::vector<std::uint8_t> body(h->length);
        CALVEX_TRY(raw->readFull(ctx, body));
      }
      // A keep-alive ping from the session carries SYN; the session's ACK answers to our own pings
      // are still returned.
      if (skipPings && h->type == FrameType::Ping && h->flags == kFlagSYN) continue;
      return h;
    }
  }
};

}  // namespace

// Both payloads are several times the default 256 KiB window, so they only get through if reading
// sends window updates back. The server reads to EOF before it writes, so the client's closeWrite
// must deliver a FIN while the client's read direction stays open for the reply.
TEST(YamuxSession, TransfersFarBeyondTheWindowBothWaysAndHalfCloses) {
  Pair p;
  auto ctx = withTimeout(Context(), 30s, realClock()).ctx;
  auto up = pattern(3 * 1024 * 1024 + 17, 1);
  auto down = pattern(2 * 1024 * 1024 + 5, 2);
  std::thread server([&] {
    auto s = p.server->accept(ctx);
    ASSERT_TRUE(s);
    auto got = readAll(**s, ctx);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, up);
    EXPECT_TRUE((*s)->write(ctx, down));
    EXPECT_TRUE((*s)->closeWrite());
  });
  auto s = p.client->open(ctx);
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->write(ctx, up));
  ASSERT_TRUE((*s)->closeWrite());
  auto got = readAll(**s, ctx);
  server.join();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, down);
  EXPECT_FALSE((*s)->write(ctx, down));  // after closeWrite
}

// Checks back-pressure: a 4 MiB write to a peer that never reads must stall once the window is
// used up, rather than buffer without bound.
TEST(YamuxSession, UnreadStreamStopsTheWriterWithinTheWindow) {
  Pair p;
  auto ctx = withTimeout(Context(), 20s, realClock()).ctx;
  auto s = p.client->open(ctx);
  ASSERT_TRUE(s);
  auto peer = p.server->accept(ctx);
  ASSERT_TRUE(peer);
  auto big = pattern(4 * 1024 * 1024);
  FakeClock clock;
  // The helper thread advances the fake clock only after sendWindow() reaches zero, so the 300 ms
  // deadline can expire only while the write is blocked on the window. At that point the peer
  // holds at most the 262144-byte default window.
  auto short_ = withTimeout(ctx, 300ms, clock);
  // The writer's deadline passes once it has used up the window.
  std::thread deadline([&] {
    while ((*s)->sendWindow() > 0 && !ctx.done()) std::this_thread::sleep_for(1ms);
    clock.advance(300ms);
  });
  auto st = (*s)->write(short_.ctx, big);
  deadline.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), kErrDeadlineExceeded)) << st.error().message();
  EXPECT_LE((*peer)->buffered(), 262144u);
  // The rest still flows once the peer reads.
  std::thread reader([&] {
    std::vector<std::uint8_t> buf(65536);
    std::size_t total = 0;
    // 768 KiB is the 256 KiB window the first write used up plus the 512 KiB of the second write,
    // so the reader stops once both have arrived.
    while (total < 768 * 1024) {
      auto n = (*peer)->read(ctx, buf);
      ASSERT_TRUE(n);
      total += *n;
    }
  });
  // The window freed by the reader's reads lets this write finish; without window updates it would
  // block until ctx ends.
  EXPECT_TRUE((*s)->write(ctx, std::span(big).first(512 * 1024)));
  reader.join();
}

// A reset from one side must fail the other side's blocked read and its later writes with
// kErrStreamReset, and the resetting side's own reads fail as well.
TEST(YamuxSession, ResetReachesBothDirections) {
  Pair p;
  auto ctx = withTimeout(Context(), 20s, realClock()).ctx;
  auto s = p.client->open(ctx);
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->write(ctx, pattern(10)));
  auto peer = p.server->accept(ctx);
  ASSERT_TRUE(peer);
  std::atomic<bool> readerDone = false;
  std::thread blocked([&] {
    std::uint8_t buf[64];
    auto n = (*s)->read(ctx, buf);  // nothing comes: woken by the peer's reset
    EXPECT_FALSE(n);
    if (!n) {
      EXPECT_TRUE(is(n.error(), kErrStreamReset)) << n.error().message();
    }
    readerDone = true;
  });
  (*peer)->reset();
  blocked.join();
  EXPECT_TRUE(readerDone);
  auto st = (*s)->write(ctx, pattern(10));
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), kErrStreamReset));
  std::uint8_t buf[8];
  EXPECT_FALSE((*peer)->read(ctx, buf));
}

// One waiter each blocks on a stream read, a stream write and an accept. close() must fail all
// three. The local session reports kErrSessionShutdown, and the far session sees the connection
// go.
TEST(YamuxSession, CloseWakesEveryWaiterWithAnError) {
  Pair p;
  auto ctx = withTimeout(Context(), 20s, realClock()).ctx;
  auto s = p.client->open(ctx);
  ASSERT_TRUE(s);
  auto peer = p.server->accept(ctx);
  ASSERT_TRUE(peer);
  // Fill the window so the next write blocks.
  ASSERT_TRUE((*s)->write(ctx, pattern(262144)));
  std::vector<std::thread> waiters;
  std::atomic<int> failed = 0;
  waiters.emplace_back([&] {
    std::uint8_t b[4];
    if (!(*s)->read(ctx, b)) failed++;
  });
  waiters.emplace_back([&] {
    if (!(*s)->write(ctx, pattern(1000))) failed++;
  });
  waiters.emplace_back([&] {
    if (!p.client->accept(ctx)) failed++;
  });
  std::this_thread::sleep_for(50ms);  // let them block; correctness does not depend on it
  p.client->close();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(failed.load(), 3);
  EXPECT_TRUE(is(p.client->wait(ctx), kErrSessionShutdown));
  // The peer session notices the connection is gone.
  EXPECT_FALSE(p.server->wait(ctx).message().empty());
  EXPECT_TRUE(p.server->isClosed());
  // Data that arrived is still readable, then the session's end shows as an
  // error, never as a clean EOF.
  auto rest = readAll(**peer, ctx);
  ASSERT_FALSE(rest);
  EXPECT_FALSE(is(rest.error(), kErrEOF));
  // Opening a stream on a closed session fails.
  EXPECT_FALSE(p.client->open(ctx));
}

TEST(YamuxSession, ReadDeadlineAndContextEndABlockedRead) {
  FakeClock clock;
  Config cfg;
  cfg.clock = &clock;
  // Stream deadlines are measured on cfg.clock, so the read can time out only when the helper
  // thread moves the fake clock 20 ms, which it does after waitForTimerAt for due succeeds.
  Pair p(cfg);
  auto ctx = withTimeout(Context(), 20s, realClock()).ctx;
  auto s = p.client->open(ctx);
  ASSERT_TRUE(s);
  std::uint8_t b[4];
  const auto due = clock.steadyNow() + 20ms;
  (*s)->setReadDeadline(due);
  std::thread timer([&] {
    if (clock.waitForTimerAt(ctx, due)) clock.advance(20ms);
  });
  auto n = (*s)->read(ctx, b);
  timer.join();
  ASSERT_FALSE(n);
  EXPECT_TRUE(is(n.error(), kErrTimeout));
  (*s)->setReadDeadline(std::nullopt);
  auto c = withCancel(ctx);
  std::thread t([&] { c.cancel(); });
  n = (*s)->read(c.ctx, b);
  t.join();
  ASSERT_FALSE(n);
  EXPECT_TRUE(is(n.error(), kErrCanceled));
}

// Fifty concurrent echo streams, each opened by the client. Payload sizes run from 1000 to 1000 +
// 49 * 7919 = 389031 bytes, so the larger ones need window updates too. Once every stream is
// closed in both directions and fully read, the session must have forgotten all of them, and a
// ping must still get its answer.
TEST(YamuxSession, ManyStreamsBothWaysAndPing) {
  Pair p;
  auto ctx = withTimeout(Context(), 30s, realClock()).ctx;
  std::thread echo([&] {
    std::vector<std::thread> ts;
    for (int i = 0; i < 50; ++i) {
      auto s = p.server->accept(ctx);
      ASSERT_TRUE(s);
      // Each handler holds its stream by value, because the loop's s is gone by the time the
      // thread runs.
      ts.emplace_back([&ctx, s = *s] {
        auto got = readAll(*s, ctx);
        ASSERT_TRUE(got);
        EXPECT_TRUE(s->write(ctx, *got));
        EXPECT_TRUE(s->closeWrite());
      });
    }
    for (auto& t : ts) t.join();
  });
  std::vector<std::thread> ts;
  for (int i = 0; i < 50; ++i) {
    ts.emplace_back([&, i] {
      auto s = p.client->open(ctx);
      ASSERT_TRUE(s);
      auto data = pattern(1000 + i * 7919, static_cast<std::uint8_t>(i));
      ASSERT_TRUE((*s)->write(ctx, data));
      ASSERT_TRUE((*s)->closeWrite());
      auto got = readAll(**s, ctx);
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, data);
    });
  }
  for (auto& t : ts) t.join();
  echo.join();
  EXPECT_TRUE(p.client->ping(ctx));
  EXPECT_EQ(p.client->numStreams(), 0u);  // fully closed streams are forgotten
}

// A connection whose writes can be held up, counting them.
struct GatedStream final : net::ByteStream {
  // Setting armed makes the next writev block until the test clears holding. writes counts every
  // writev, the held one included, so the test can see how many transport writes the session made.
  std::unique_ptr<net::ByteStream> inner;
  std::mutex mu;
  std::condition_variable cv;
  bool armed = false, holding = false;
  int writes = 0;
  Result<std::size_t> readSome(const Context& c, net::MutableBytes b) override { return inner->readSome(c, b); }
  Status writev(const Context& c, std::span<const net::Bytes> parts) override {
    {
      std::unique_lock lk(mu);
      ++writes;
      if (armed) {
        armed = false;
        holding = true;
        cv.notify_all();
        // Waiting on cv releases mu, so the test thread can read writes and clear holding while
        // this write is parked.
        cv.wait(lk, [&] { return !holding; });
      }
    }
    return inner->writev(c, parts);
  }
  void close() override { inner->close(); }
};

// Keep-alive is off, so no ping writes change the count. Each stream first sends one byte and is
// accepted, so the later writes are plain data frames on known streams. While stream 0's write is
// held inside the transport, 60 small writes on streams 1 to 3 must return without a transport
// write of their own. All of them must then leave in a single further write, each stream's bytes
// in order.
TEST(YamuxSession, SmallFramesWrittenWhileTheConnectionIsBusyLeaveTogetherInOrder) {
  auto sp = net::socketPair();
  ASSERT_TRUE(sp);
  auto gated = std::make_unique<GatedStream>();
  gated->inner = std::move(sp->first);
  GatedStream& g = *gated;
  Config c;
  c.enableKeepAlive = false;
  auto client = *Session::client(std::move(gated), c);
  auto server = *Session::server(std::move(sp->second), c);
  auto ctx = withTimeout(Context(), 20s, realClock()).ctx;

  constexpr int kStreams = 4, kPieces = 20;
  std::vector<std::shared_ptr<Stream>> out, in;
  for (int i = 0; i < kStreams; ++i) {
    out.push_back(*client->open(ctx));
    ASSERT_TRUE(out.back()->write(ctx, net::Bytes(reinterpret_cast<const std::uint8_t*>("<"), 1)));
    in.push_back(*server->accept(ctx));
  }
  int writesBefore;
  {
    std::lock_guard lk(g.mu);
    g.armed = true;
    writesBefore = g.writes;
  }
  // Stream 0's frame holds the connection...
  std::thread first([&] { EXPECT_TRUE(out[0]->write(ctx, pattern(100, 1))); });
  {
    std::unique_lock lk(g.mu);
    ASSERT_TRUE(g.cv.wait_for(lk, 10s, [&] { return g.holding; }));
  }
  // ...so the others' small frames are queued, and their writers go on.
  std::vector<std::vector<std::uint8_t>> sent(kStreams);
  for (int k = 0; k < kPieces; ++k) {
    for (int i = 1; i < kStreams; ++i) {
      auto piece = pattern(10 + k, static_cast<std::uint8_t>(i * 50 + k));
      ASSERT_TRUE(out[i]->write(ctx, piece));
      sent[i].insert(sent[i].end(), piece.begin(), piece.end());
    }
  }
  {
    std::lock_guard lk(g.mu);
    // Only the held write has reached the transport; the 60 small writes are still queued.
    EXPECT_EQ(g.writes, writesBefore + 1);
    g.holding = false;
    g.cv.notify_all();
  }
  first.join();
  for (int i = 1; i < kStreams; ++i) {
    // One extra byte for the leading '<' each stream sent at open, dropped before comparing.
    std::vector<std::uint8_t> got(1 + sent[i].size());
    for (std::size_t n = 0; n < got.size();) {
      auto r = in[i]->read(ctx, net::MutableBytes(got.data() + n, got.size() - n));
      ASSERT_TRUE(r);
      n += *r;
    }
    EXPECT_EQ(std::vector<std::uint8_t>(got.begin() + 1, got.end()), sent[i]) << "stream " << i;
  }
  // Everything queued meanwhile left in one more write, not one each.
  std::lock_guard lk(g.mu);
  EXPECT_EQ(g.writes, writesBefore + 2);
}

// Frames a misbehaving peer sends after one valid stream 2 was opened by it.
TEST(YamuxSession, ProtocolViolationsEndTheSessionWithAnError) {
  // Each case runs on a fresh session after the raw peer opens stream 2, an even id and so the
  // peer's own space against a client session. The cases overrun the receive window in one frame
  // or in two, push the send window past 32 bits, send a SYN on an odd id, use stream 0 for data,
  // repeat a SYN or a FIN, or give a go-away code the session does not know.
  struct Case {
    const char* name;
    std::vector<std::pair<Header, std::uint32_t>> frames;  // header, payload bytes
  };
  const std::vector<Case> cases = {
      {"duplicate SYN", {{{FrameType::WindowUpdate, kFlagSYN, 2, 0}, 0}}},
      {"data beyond the window", {{{FrameType::Data, 0, 2, kInitialWindow + 1}, kInitialWindow + 1}}},
      {"window beyond in two frames",
       {{{FrameType::Data, 0, 2, kInitialWindow}, kInitialWindow}, {{FrameType::Data, 0, 2, 1}, 1}}},
      {"send window overflow", {{{FrameType::WindowUpdate, 0, 2, 0xffffffffu}, 0}}},
      {"SYN in our id space", {{{FrameType::WindowUpdate, kFlagSYN, 3, 0}, 0}}},
      {"stream zero", {{{FrameType::Data, 0, 0, 0}, 0}}},
      {"second FIN", {{{FrameType::WindowUpdate, kFlagFIN, 2, 0}, 0}, {{FrameType::WindowUpdate, kFlagFIN, 2, 0}, 0}}},
      {"unknown go-away code", {{{FrameType::GoAway, 0, 0, 9}, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer p;
    p.send({FrameType::WindowUpdate, kFlagSYN, 2, 0});
    // Each payload is filled with 0xab and is exactly as long as its header's length.
    for (const auto& [h, n] : c.frames) p.send(h, std::vector<std::uint8_t>(n, 0xab));
    auto err = p.session->wait(p.ctx);
    EXPECT_TRUE(is(err, kErrProtocolError)) << err.message();
    // The peer is told why before the connection closes.
    auto h = p.next();
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_EQ(h->type, FrameType::GoAway);
    EXPECT_EQ(h->length, kGoAwayProtocolError);
  }
}

TEST(YamuxSession, BrokenHeadersEndTheSession) {
  // Raw bytes go straight to the connection without encodeHeader, so headers the encoder would
  // never produce can be sent. Each must end the session with kErrProtocolError.
  const std::vector<std::pair<const char*, std::vector<std::uint8_t>>> cases = {
      {"version 1", {1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}},
      {"type 4", {0, 4, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}},
      {"type 255", {0, 255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    RawPeer p;
    ASSERT_TRUE(p.raw->writeAll(p.ctx, bytes));
    EXPECT_TRUE(is(p.session->wait(p.ctx), kErrProtocolError));
  }
  // A frame cut short by the peer closing.
  RawPeer p;
  p.send({FrameType::WindowUpdate, kFlagSYN, 2, 0});
  // The header promises 100 payload bytes but only 40 follow before the close, so the session must
  // end with kErrUnexpectedEOF.
  p.send({FrameType::Data, 0, 2, 100}, std::vector<std::uint8_t>(40, 1));
  p.raw->close();
  auto err = p.session->wait(p.ctx);
  EXPECT_TRUE(is(err, kErrUnexpectedEOF)) << err.message();
}

TEST(YamuxSession, DataForUnknownStreamsIsDroppedAndPingsAnswered) {
  // Frames for streams that were never opened are ignored without ending the session. The 5000
  // payload bytes must be consumed and thrown away, or the ping header after them would be read
  // from the middle of the payload. The ping is answered with ACK, and its id 77 is echoed in the
  // length field.
  RawPeer p;
  p.send({FrameType::Data, 0, 40, 5000}, std::vector<std::uint8_t>(5000, 9));
  p.send({FrameType::WindowUpdate, kFlagFIN, 42, 0});
  p.send({FrameType::Ping, kFlagSYN, 0, 77});
  auto h = p.next();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->type, FrameType::Ping);
  EXPECT_EQ(h->flags, kFlagACK);
  EXPECT_EQ(h->length, 77u);
  EXPECT_FALSE(p.session->isClosed());
}

TEST(YamuxSession, BacklogOverflowAndGoAwayRefuseStreamsWithReset) {
  // With acceptBacklog 2, the SYNs for 2 and 4 wait in the accept queue and 6 is refused, so the
  // first frame the session sends is an RST for 6. No ACK goes out until accept() takes stream 2,
  // oldest first.
  Config c;
  c.acceptBacklog = 2;
  RawPeer p(c);
  for (std::uint32_t id : {2u, 4u, 6u}) p.send({FrameType::WindowUpdate, kFlagSYN, id, 0});
  auto h = p.next();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->streamId, 6u);
  EXPECT_EQ(h->flags, kFlagRST);
  auto s = p.session->accept(p.ctx);
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->id(), 2u);
  h = p.next();  // the ACK of the accepted stream
  ASSERT_TRUE(h);
  EXPECT_EQ(h->flags, kFlagACK);

  // After our go-away the session sends a GoAway frame and resets any later SYN, here the one for
  // 8.
  ASSERT_TRUE(p.session->goAway());
  h = p.next();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->type, FrameType::GoAway);
  p.send({FrameType::WindowUpdate, kFlagSYN, 8, 0});
  h = p.next();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->streamId, 8u);
  EXPECT_EQ(h->flags, kFlagRST);

  // The peer's go-away stops our opens but not the streams we have.
  p.send({FrameType::GoAway, 0, 0, kGoAwayNormal});
  auto o = p.session->open(p.ctx);
  // Up to 100 retries 5 ms apart give the reader thread time to process the peer's go-away before
  // open is expected to fail.
  for (int i = 0; i < 100 && o; ++i) {  // the go-away may still be on its way
    std::this_thread::sleep_for(5ms);
    o = p.session->open(p.ctx);
  }
  ASSERT_FALSE(o);
  EXPECT_TRUE(is(o.error(), kErrRemoteGoAway));
  // Stream 2 still receives data after both go-aways.
  p.send({FrameType::Data, 0, 2, 3}, {1, 2, 3});
  std::uint8_t b[3];
  EXPECT_TRUE((*s)->read(p.ctx, b));
}

TEST(YamuxSession, SilentPeerFailsKeepAliveAndUnansweredOpenTimesOut) {
  {
    FakeClock clock;
    Config c = fastConfig();
    c.clock = &clock;
    RawPeer p(c);  // nobody answers pings on the raw end
    clock.advance(c.keepAliveInterval);
    auto ping = p.next(false);
    ASSERT_TRUE(ping) << ping.error().message();
    EXPECT_EQ(ping->type, FrameType::Ping);
    EXPECT_FALSE(p.session->isClosed());
    clock.advance(c.connectionWriteTimeout);
    auto err = p.session->wait(p.ctx);
    EXPECT_TRUE(is(err, kErrKeepAliveTimeout)) << err.message();
  }
  {
    FakeClock clock;
    Config c = fastConfig();
    c.enableKeepAlive = false;
    c.streamOpenTimeout = 100ms;
    c.clock = &clock;
    RawPeer p(c);
    auto s = p.session->open(p.ctx);
    ASSERT_TRUE(s);
    clock.advance(99ms);
    EXPECT_FALSE(p.session->isClosed());
    clock.advance(1ms);
    auto err = p.session->wait(p.ctx);
    EXPECT_TRUE(is(err, kErrOpenTimeout)) << err.message();
    std::uint8_t b[4];
    auto n = (*s)->read(p.ctx, b);
    ASSERT_FALSE(n);
    EXPECT_TRUE(is(n.error(), kErrOpenTimeout));
  }
}

TEST(YamuxSession, WriteStuckInTheConnectionEndsTheSession) {
  // The peer grants a huge window and then stops reading after the first Data header, so the
  // socket buffers fill and the 8 MiB write stalls inside the transport. The write and wait() must
  // both return kErrConnectionWriteTimeout.
  FakeClock clock;
  Config c;
  c.enableKeepAlive = false;
  c.connectionWriteTimeout = 200ms;
  c.clock = &clock;
  RawPeer p(c);
  auto s = p.session->open(p.ctx);
  ASSERT_TRUE(s);
  // The peer grants a huge window but, once the data has started, reads
  // nothing more, while time passes.
  p.send({FrameType::WindowUpdate, kFlagACK, (*s)->id(), 0x7fffffff});
  while ((*s)->sendWindow() <= kInitialWindow && !p.ctx.done()) std::this_thread::sleep_for(1ms);
  Status st;
  std::thread writer([&] { st = (*s)->write(p.ctx, pattern(8 * 1024 * 1024)); });
  HeaderBytes hb;
  // Header-sized chunks are read until the first Data header; after that the raw side reads
  // nothing more, which is what stalls the write.
  do {
    ASSERT_TRUE(p.raw->readFull(p.ctx, hb));
  } while (decodeHeader(hb)->type != FrameType::Data);
  // 199 ms is just under the 200 ms time-out, which counts from the last completed transport
  // write, so the session must still be up.
  clock.advance(199ms);
  EXPECT_FALSE(p.session->isClosed());
  // Pieces the kernel still took after the advance moved the limit on: step
  // the clock until the write stops moving and its time-out ends the session.
  for (int i = 0; i < 60000 && !p.session->isClosed(); ++i) {
    clock.advance(1ms);
    if (!p.session->isClosed()) std::this_thread::sleep_for(100us);
  }
  writer.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), kErrConnectionWriteTimeout)) << st.error().message();
  EXPECT_TRUE(is(p.session->wait(p.ctx), kErrConnectionWriteTimeout));
}

// A connection that carries bytes at a fixed rate of the fake clock: a slow
// uplink. Time passes only while it sends.
struct ThrottledStream final : net::ByteStream {
  std::unique_ptr<net::ByteStream> inner;
  FakeClock& clock;
  double bytesPerSecond;
  std::atomic<std::size_t> largestWrite{0};  // written by the session's threads
  ThrottledStream(std::unique_ptr<net::ByteStream> in, FakeClock& c, double rate)
      : inner(std::move(in)), clock(c), bytesPerSecond(rate) {}
  Result<std::size_t> readSome(const Context& c, net::MutableBytes b) override { return inner->readSome(c, b); }
  Status writev(const Context& c, std::span<const net::Bytes> parts) override {
    std::size_t total = 0;
    for (auto p : parts) {
      total += p.size();
      for (std::size_t off = 0; off < p.size(); off += 4096) {
        auto piece = p.subspan(off, std::min<std::size_t>(4096, p.size() - off));
        clock.advance(std::chrono::duration_cast<Duration>(
            std::chrono::duration<double>(static_cast<double>(piece.size()) / bytesPerSecond)));
        if (c.done()) return fail(c.err());
        CALVEX_TRY(inner->writeAll(c, piece));
      }
    }
    // Atomic maximum: compare_exchange_weak reloads prev when another thread changed it. The loop
    // stops once the store succeeds or prev is already at least total.
    for (auto prev = largestWrite.load(); prev < total && !largestWrite.compare_exchange_weak(prev, total);) {
    }
    return ok();
  }
  void close() override { inner->close(); }
};

// Many streams sending at once over a link slower than the write time-out
// allows for a whole queue: the link is slow but alive, so the session must
// stay up and every byte arrive.
TEST(YamuxSession, SlowButMovingConnectionKeepsTheSession) {
  // 16 streams of 256 KiB make 4 MiB, about 2 s of fake time at 2 MiB/s and far beyond the 300 ms
  // write time-out. The session must still stay up, because each transport write completes within
  // the time-out. Only the client uses the fake clock; the server keeps the real one, so its
  // time-outs are not moved by the throttle.
  auto sp = net::socketPair();
  ASSERT_TRUE(sp);
  FakeClock clock;
  Config c;
  c.enableKeepAlive = false;
  c.connectionWriteTimeout = 300ms;
  c.clock = &clock;
  // At this rate one 300 ms write time-out moves about 629146 bytes. The final check requires
  // every single writev to stay under half of that, about 314573 bytes.
  constexpr double kRate = 2 * 1024 * 1024;  // the whole 1 MiB queue would take 500 ms
  auto throttled = std::make_unique<ThrottledStream>(std::move(sp->first), clock, kRate);
  ThrottledStream& link = *throttled;
  auto client = *Session::client(std::move(throttled), c);
  Config real;
  real.enableKeepAlive = false;
  auto server = *Session::server(std::move(sp->second), real);
  auto ctx = withTimeout(Context(), 60s, realClock()).ctx;

  constexpr int kStreams = 16;
  constexpr std::size_t kPerStream = 256 * 1024, kPiece = 8 * 1024;
  std::atomic<std::size_t> received = 0;
  std::thread sink([&] {
    std::vector<std::thread> readers;
    for (int i = 0; i < kStreams; ++i) {
      auto s = server->accept(ctx);
      if (!s) break;
      readers.emplace_back([&, s = *s] {
        auto got = readAll(*s, ctx);
        if (got) received += got->size();
      });
    }
    for (auto& r : readers) r.join();
  });
  std::vector<std::thread> writers;
  for (int i = 0; i < kStreams; ++i) {
    writers.emplace_back([&, i] {
      auto s = client->open(ctx);
      ASSERT_TRUE(s);
      auto data = pattern(kPerStream, static_cast<std::uint8_t>(i));
      for (std::size_t off = 0; off < data.size(); off += kPiece) {
        auto st = (*s)->write(ctx, std::span(data).subspan(off, kPiece));
        ASSERT_TRUE(st) << st.error().message();
      }
      EXPECT_TRUE((*s)->closeWrite());
    });
  }
  for (auto& w : writers) w.join();
  sink.join();
  EXPECT_FALSE(client->isClosed()) << client->wait(ctx).message();
  EXPECT_EQ(received.load(), kStreams * kPerStream);
  // What one transport write carries stays well within what the link moves
  // in one write time-out.
  EXPECT_LT(static_cast<double>(link.largestWrite.load()), kRate * 0.3 / 2);
}

TEST(YamuxSession, StreamWithoutPeerFinIsResetAfterCloseTimeout) {
  // Closing the accepted stream sends our FIN. With no FIN coming back, 50 ms later the session
  // must reset stream 2 and drop it from the table; the loop skips any frames sent before the RST.
  FakeClock clock;
  Config c;
  c.streamCloseTimeout = 50ms;
  c.clock = &clock;
  RawPeer p(c);
  p.send({FrameType::WindowUpdate, kFlagSYN, 2, 0});
  auto s = p.session->accept(p.ctx);
  ASSERT_TRUE(s);
  (*s)->close();
  clock.advance(50ms);
  Header h;
  do {
    auto r = p.next();
    ASSERT_TRUE(r);
    h = *r;
  } while (!(h.flags & kFlagRST));
  EXPECT_EQ(h.streamId, 2u);
  EXPECT_EQ(p.session->numStreams(), 0u);
}

TEST(YamuxConfig, RejectsBadSettings) {
  // A maxStreamWindow below the 256 KiB minimum and an acceptBacklog of 0 are each rejected, while
  // the default Config passes.
  Config c;
  EXPECT_TRUE(validateConfig(c));
  c.maxStreamWindow = 1000;
  EXPECT_FALSE(validateConfig(c));
  c = Config{};
  c.acceptBacklog = 0;
  EXPECT_FALSE(validateConfig(c));
}

#ifndef NDEBUG
// The order check the session's locks take part in (see lock_order.h).
TEST(YamuxLockOrder, LockTakenOutOfOrderOrHeldAcrossIoStopsTheProgram) {
  // Taking the session, stream and write locks in that order is allowed and leaves nothing held
  // once they are released. Each death block takes the stream lock first. Taking the session lock
  // under it, or calling checkNoLocksHeld under it, must stop the program with a message naming
  // the lock and the label passed.
  OrderedMutex<LockLevel::Session> session;
  OrderedMutex<LockLevel::Stream> stream;
  OrderedMutex<LockLevel::Write> write;
  {
    std::lock_guard a(session);
    std::lock_guard b(stream);
    std::lock_guard c(write);
  }
  lockorder::checkNoLocksHeld("test");
  // Threads of earlier tests (timers, sessions ending) may hold locks at a
  // fork; the child is a fresh run of this program instead.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        std::lock_guard s(stream);
        std::lock_guard bad(session);
      },
      "taking the session lock while holding the stream lock");
  EXPECT_DEATH(
      {
        std::lock_guard s(stream);
        lockorder::checkNoLocksHeld("waiting to write");
      },
      "waiting to write while holding the stream lock");
}
#endif
