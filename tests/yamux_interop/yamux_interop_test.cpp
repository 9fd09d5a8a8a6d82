// Our yamux client against the reference server (tools/yamuxpeer), over the
// transports the hub link uses. Each stream we open names what the peer does
// with it (see the peer's commands.go).
#include <atomic>
#include <functional>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

#include "packages/net/fd_stream.h"
#include "packages/websocket/conn.h"
#include "packages/yamux/session.h"
#include "tests/yamux_interop/peer_process.h"

using namespace calvex;
using namespace calvex::yamux;
using namespace std::chrono_literals;
using calvex::testing::PeerProcess;

namespace {

// Byte i is i mod 251, e.g. v[250] = 250 and v[251] = 0. 251 divides no power of two, so data
// shifted by a window-sized or chunk-sized offset no longer matches.
std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i % 251);
  return v;
}

net::Bytes text(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// Reads until EOF (or at most max bytes).
Result<std::vector<std::uint8_t>> readAll(Stream& s, const Context& ctx, std::size_t max = SIZE_MAX) {
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> buf(65536);
  // Stops at max bytes or at the first error. EOF is the normal end and returns what was gathered;
  // any other error discards the data.
  while (out.size() < max) {
    // Asking for at most max - out.size() keeps the last read from going past max.
    auto n = s.read(ctx, net::MutableBytes(buf.data(), std::min(buf.size(), max - out.size())));
    if (!n) {
      if (is(n.error(), kErrEOF)) return out;
      return fail(n.error());
    }
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  return out;
}

// Reads one byte at a time so nothing after the newline is taken from the stream; the newline
// itself is dropped.
Result<std::string> readLine(Stream& s, const Context& ctx) {
  std::string line;
  std::uint8_t c;
  for (;;) {
    auto n = s.read(ctx, net::MutableBytes(&c, 1));
    if (!n) return fail(n.error());
    if (c == '\n') return line;
    line.push_back(static_cast<char>(c));
  }
}

// One transport under test: the arguments that make the peer serve it, and how to dial that peer.
struct Transport {
  const char* name;
  std::vector<std::string> peerArgs;
  // Dials the peer; certFile holds the peer's certificate for wss.
  std::function<Result<std::unique_ptr<net::ByteStream>>(const Context&, PeerProcess&, const std::string& certFile)>
      dial;
};

// The peer is told to require this exact header, and the ws/wss dials send it, so the two must
// stay identical.
const char* const kBearer = "Bearer interop-credential";

// Lets gtest print the parameter by its name.
void PrintTo(const Transport& t, std::ostream* os) { *os << t.name; }

std::vector<Transport> transports() {
  std::vector<Transport> t;
  t.push_back({"tcp", {"-transport", "tcp"},
               [](const Context& ctx, PeerProcess& p, const std::string&) -> Result<std::unique_ptr<net::ByteStream>> {
                 auto s = net::dialTcp(ctx, p.host(), p.port());
                 if (!s) return fail(s.error());
                 return std::unique_ptr<net::ByteStream>(std::move(*s));
               }});
  // ws and wss share peer arguments and dial code. scheme points to a string literal, so capturing
  // the pointer stays valid. caFile gets certFile_, which only startPeer fills, and only for wss.
  for (const char* scheme : {"ws", "wss"}) {
    t.push_back({scheme,
                 {"-transport", scheme, "-require-header", std::string("Authorization: ") + kBearer},
                 [scheme](const Context& ctx, PeerProcess& p, const std::string& certFile) {
                   websocket::DialOptions o;
                   o.headers = {{"Authorization", kBearer}};
                   o.caFile = certFile;
                   return websocket::dial(ctx, fmt::format("{}://{}/control/v1/connect", scheme, p.hostPort()), o);
                 }});
  }
  return t;
}

class YamuxInterop : public ::testing::TestWithParam<Transport> {
 protected:
  // Every blocking call in a test uses this 60 s deadline, so a hang fails the test instead of
  // stalling it.
  Context ctx = withTimeout(Context(), 60s, realClock()).ctx;

  std::string certFile_;

  // For wss, the pid plus a growing counter gives each peer its own certificate file. The extra
  // arguments go after the transport's own.
  std::unique_ptr<PeerProcess> startPeer(std::vector<std::string> extra = {}) {
    auto args = GetParam().peerArgs;
    if (std::string(GetParam().name) == "wss") {
      static int n = 0;
      certFile_ = fmt::format("{}/yamuxpeer-{}-{}.pem", ::testing::TempDir(), ::getpid(), n++);
      args.insert(args.end(), {"-cert-out", certFile_});
    }
    args.insert(args.end(), extra.begin(), extra.end());
    auto p = PeerProcess::start(YAMUXPEER_PATH, args);
    EXPECT_TRUE(p) << p.error().message();
    // Returns nullptr on failure so callers can ASSERT_TRUE on the result.
    return p ? std::move(*p) : nullptr;
  }
  // Uses the certFile_ set by the latest startPeer, so it must be called after the peer it dials
  // has started.
  std::shared_ptr<Session> connect(PeerProcess& p, Config cfg = {}) {
    auto conn = GetParam().dial(ctx, p, certFile_);
    EXPECT_TRUE(conn) << conn.error().message();
    if (!conn) return nullptr;
    auto s = Session::client(std::move(*conn), cfg);
    EXPECT_TRUE(s);
    return s ? *s : nullptr;
  }
  // The first line written on a new stream tells the peer what to do with it. The stream is
  // returned even when that write failed; only the expectation records it.
  std::shared_ptr<Stream> command(Session& s, const std::string& cmd) {
    auto st = s.open(ctx);
    EXPECT_TRUE(st) << st.error().message();
    if (!st) return nullptr;
    EXPECT_TRUE((*st)->write(ctx, text(cmd + "\n")));
    return *st;
  }
  // A session that notices a dead peer quickly.
  static Config watchful() {
    Config c;
    c.keepAliveInterval = 100ms;
    c.connectionWriteTimeout = 300ms;
    return c;
  }
};

}  // namespace

TEST_P(YamuxInterop, EchoFarBeyondTheWindowInBothDirections) {
  auto peer = startPeer();
  ASSERT_TRUE(peer);
  auto sess = connect(*peer);
  ASSERT_TRUE(sess);
  auto s = command(*sess, "echo");
  // 8 MiB + 3 is far beyond the stream window. Writing on another thread is required: the echo
  // cannot take more than a window until we read its replies, so one thread doing both would
  // block.
  auto data = pattern(8 * 1024 * 1024 + 3);
  std::thread writer([&] {
    EXPECT_TRUE(s->write(ctx, data));
    EXPECT_TRUE(s->closeWrite());  // half-close: the echo still comes back
  });
  auto got = readAll(*s, ctx);
  writer.join();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->size(), data.size());
  EXPECT_TRUE(*got == data);

  // A second stream on the same session, this time with data flowing from the server only.
  auto src = command(*sess, "source 5000000");
  got = readAll(*src, ctx);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(*got == pattern(5000000));
  src->close();
}

// Writes of every size while the server pings every millisecond: small
// ones leave on the writer's own thread, large ones and bursts through the
// connection's queue, and the automatic pongs in between. Any pong or
// message cut into another would break the framing and end the session.
TEST_P(YamuxInterop, EchoWhileTheServerPingsConstantly) {
  // Only the WebSocket transports have pings.
  if (std::string(GetParam().name) == "tcp") GTEST_SKIP() << "WebSocket pings only";
  auto peer = startPeer({"-ws-ping", "1ms"});
  ASSERT_TRUE(peer);
  auto sess = connect(*peer);
  ASSERT_TRUE(sess);
  auto s = command(*sess, "echo");
  // Adding i to the size gives every piece a different length, e.g. i = 4 gives 70004 bytes.
  const std::size_t sizes[] = {1, 37, 200, 5000, 70000, 12};
  std::vector<std::uint8_t> sent;
  for (int i = 0; i < 3000; ++i) {
    auto piece = pattern(sizes[i % std::size(sizes)] + i);
    sent.insert(sent.end(), piece.begin(), piece.end());
  }
  std::thread writer([&] {
    std::size_t off = 0;
    for (int i = 0; i < 3000; ++i) {
      std::size_t n = sizes[i % std::size(sizes)] + i;
      ASSERT_TRUE(s->write(ctx, net::Bytes(sent).subspan(off, n)));
      off += n;
      if (i % 100 == 0) std::this_thread::sleep_for(2ms);  // let pings arrive on an idle connection
    }
    EXPECT_TRUE(s->closeWrite());
  });
  auto got = readAll(*s, ctx);
  writer.join();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->size(), sent.size());
  EXPECT_TRUE(*got == sent);
}

// With a large window the reference sends a 20 MB frame, which arrives over
// WebSocket as one message: beyond any default message size limit.
TEST_P(YamuxInterop, FramesLargerThanAnyMessageLimit) {
  auto peer = startPeer();
  ASSERT_TRUE(peer);
  Config cfg;
  // A 32 MiB window is what lets the reference put all 20,000,000 bytes into a single frame.
  cfg.maxStreamWindow = 32 * 1024 * 1024;
  auto sess = connect(*peer, cfg);
  ASSERT_TRUE(sess);
  auto s = command(*sess, "source 20000000");
  auto got = readAll(*s, ctx);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(*got == pattern(20000000));
}

TEST_P(YamuxInterop, StreamsOpenedByTheServer) {
  auto peer = startPeer();
  ASSERT_TRUE(peer);
  auto sess = connect(*peer);
  ASSERT_TRUE(sess);
  // Echo whatever the server opens, as job streams are handled.
  std::vector<std::thread> jobs;
  // Accepts on its own thread while the main thread sends the control command. Each job echoes
  // until EOF and then half-closes. jobs is only touched here until acceptor.join, so the later
  // loop reads it safely.
  std::thread acceptor([&] {
    for (int i = 0; i < 30; ++i) {
      auto st = sess->accept(ctx);
      ASSERT_TRUE(st) << st.error().message();
      jobs.emplace_back([this, st = *st] {
        std::vector<std::uint8_t> buf(65536);
        for (;;) {
          auto n = st->read(ctx, buf);
          if (!n) {
            EXPECT_TRUE(is(n.error(), kErrEOF)) << n.error().message();
            break;
          }
          ASSERT_TRUE(st->write(ctx, net::Bytes(buf.data(), *n)));
        }
        EXPECT_TRUE(st->closeWrite());
      });
    }
  });
  auto ctl = command(*sess, "open 30 700000");
  acceptor.join();
  for (auto& j : jobs) j.join();
  // The reply is read only after all 30 accepted streams have finished echoing.
  auto answer = readLine(*ctl, ctx);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(*answer, "ok");
}

TEST_P(YamuxInterop, TwoHundredConcurrentStreams) {
  auto peer = startPeer();
  ASSERT_TRUE(peer);
  auto sess = connect(*peer);
  ASSERT_TRUE(sess);
  std::atomic<int> good = 0;
  std::vector<std::thread> ts;
  for (int i = 0; i < 200; ++i) {
    // Each stream writes from an inner thread for the same window reason as the single echo test.
    // Sizes run from 20000 up to 318500 bytes (i = 199).
    ts.emplace_back([&, i] {
      auto s = command(*sess, "echo");
      if (!s) return;
      auto data = pattern(20000 + static_cast<std::size_t>(i) * 1500);
      std::thread w([&] {
        EXPECT_TRUE(s->write(ctx, data));
        EXPECT_TRUE(s->closeWrite());
      });
      auto got = readAll(*s, ctx);
      w.join();
      // Only a complete and exact echo counts, so anything short of 200 means a stream lost or
      // mixed data.
      if (got && *got == data) good++;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(good.load(), 200);
}

TEST_P(YamuxInterop, ResetByTheServerEndsReadsAndWrites) {
  auto peer = startPeer();
  ASSERT_TRUE(peer);
  auto sess = connect(*peer);
  ASSERT_TRUE(sess);
  // The peer resets the stream at once, so both directions must then fail with kErrStreamReset.
  auto s = command(*sess, "reset 0");
  std::uint8_t b[16];
  auto n = s->read(ctx, b);
  ASSERT_FALSE(n);
  EXPECT_TRUE(is(n.error(), kErrStreamReset)) << n.error().message();
  EXPECT_TRUE(is(s->write(ctx, text("x")).error(), kErrStreamReset));

  // Reset while we are blocked writing more than the window.
  auto w = command(*sess, "reset 300000");
  auto st = w->write(ctx, pattern(4 * 1024 * 1024));
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), kErrStreamReset)) << st.error().message();
  EXPECT_FALSE(sess->isClosed());
}

TEST_P(YamuxInterop, GoAwayStopsNewStreamsOnly) {
  auto peer = startPeer();
  ASSERT_TRUE(peer);
  auto sess = connect(*peer);
  ASSERT_TRUE(sess);
  auto s = command(*sess, "goaway");
  auto line = readLine(*s, ctx);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "ok");  // the go-away frame came before this line
  auto o = sess->open(ctx);
  ASSERT_FALSE(o);
  EXPECT_TRUE(is(o.error(), kErrRemoteGoAway));
  // A stream opened before the go-away still works in both directions.
  ASSERT_TRUE(s->write(ctx, text("still here")));
  ASSERT_TRUE(s->closeWrite());
  auto got = readAll(*s, ctx);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(got->begin(), got->end()), "still here");
}

TEST_P(YamuxInterop, ServerThatNeverGrantsWindowBlocksTheWriterUntilItsContextEnds) {
  auto peer = startPeer();
  ASSERT_TRUE(peer);
  auto sess = connect(*peer);
  ASSERT_TRUE(sess);
  auto s = command(*sess, "nowindow");
  auto big = pattern(16 * 1024 * 1024);
  // A 500 ms sub-deadline: after one window the write waits for an update that never comes, so
  // only this deadline can end it.
  auto c = withTimeout(ctx, 500ms, realClock());
  auto st = s->write(c.ctx, big);
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), kErrDeadlineExceeded)) << st.error().message();
  // Writes are never buffered beyond the window; the session lives on.
  auto e = command(*sess, "echo");
  ASSERT_TRUE(e->write(ctx, text("ping")));
  ASSERT_TRUE(e->closeWrite());
  auto got = readAll(*e, ctx);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->size(), 4u);
}

// The peer disappears in different ways while we have a reader and a writer
// blocked; the session notices and both get an error.
TEST_P(YamuxInterop, VanishingPeerWakesBlockedReadersAndWriters) {
  // Each way gets its own peer and a watchful session.
  for (const char* how : {"vanish", "hangup"}) {
    SCOPED_TRACE(how);
    auto peer = startPeer({"-keepalive", "0"});
    ASSERT_TRUE(peer);
    auto sess = connect(*peer, watchful());
    ASSERT_TRUE(sess);
    auto r = command(*sess, "nowindow");
    auto w = command(*sess, "nowindow");
    std::atomic<int> failed = 0;
    std::thread reader([&] {
      std::uint8_t b[16];
      if (!r->read(ctx, b)) failed++;
    });
    std::thread writer([&] {
      if (!w->write(ctx, pattern(8 * 1024 * 1024))) failed++;
    });
    // The stream returned here is not used. wait returns the error that ended the session.
    command(*sess, how);
    auto err = sess->wait(ctx);
    reader.join();
    writer.join();
    EXPECT_EQ(failed.load(), 2);
    // The 60 s context is still live, so the session failure woke the reader and writer, not the
    // test deadline.
    EXPECT_FALSE(ctx.done());
    // The cause is only checked for "vanish"; after "hangup" any error is accepted.
    if (std::string(how) == "vanish") {
      EXPECT_TRUE(is(err, kErrKeepAliveTimeout) || is(err, kErrConnectionWriteTimeout)) << err.message();
    }
  }
}

TEST_P(YamuxInterop, PeerStalledMidFrameNeverHangsReads) {
  auto peer = startPeer({"-keepalive", "0"});
  ASSERT_TRUE(peer);
  auto sess = connect(*peer, watchful());
  ASSERT_TRUE(sess);
  auto s = command(*sess, "stall 200000");
  // Half a frame arrived and the rest never will: the read gives up with
  // its context...
  std::vector<std::uint8_t> buf(300000);
  // The loop ends only on an error, here expected from this 200 ms deadline once the data that did
  // arrive has been read.
  auto c = withTimeout(ctx, 200ms, realClock());
  std::size_t got = 0;
  Error last;
  for (;;) {
    auto n = s->read(c.ctx, buf);
    if (!n) {
      last = n.error();
      break;
    }
    got += *n;
  }
  EXPECT_LT(got, 200000u);
  // ...or with the session, which the keep-alive ends.
  auto n = s->read(ctx, buf);
  ASSERT_FALSE(n);
  EXPECT_FALSE(is(n.error(), kErrEOF));
  EXPECT_TRUE(sess->isClosed());
  EXPECT_FALSE(ctx.done());
}

// Names the instances after the transport, e.g.
// Transports/YamuxInterop.EchoFarBeyondTheWindowInBothDirections/tcp.
INSTANTIATE_TEST_SUITE_P(Transports, YamuxInterop, ::testing::ValuesIn(transports()),
                         [](const auto& info) { return std::string(info.param.name); });

// What the hub link relies on from the WebSocket dial itself.
TEST(WebSocketInterop, DialChecksCredentialsCertificatesAndHostNames) {
  Context ctx = withTimeout(Context(), 30s, realClock()).ctx;
  auto cert = fmt::format("{}/yamuxpeer-{}-dial.pem", ::testing::TempDir(), ::getpid());
  auto otherCert = fmt::format("{}/yamuxpeer-{}-other.pem", ::testing::TempDir(), ::getpid());
  auto good = PeerProcess::start(YAMUXPEER_PATH, {"-transport", "wss", "-cert-out", cert, "-require-header",
                                                  std::string("Authorization: ") + kBearer});
  ASSERT_TRUE(good);
  auto wrongName = PeerProcess::start(YAMUXPEER_PATH, {"-transport", "wss", "-cert-out", otherCert,
                                                       "-cert-hosts", "hub.example.test"});
  ASSERT_TRUE(wrongName);
  auto url = [](PeerProcess& p, const std::string& host) {
    return fmt::format("wss://{}:{}/control/v1/connect", host, p.port());
  };
  // The fields are headers and then caFile.
  websocket::DialOptions trusted{{{"Authorization", kBearer}}, cert};
  struct Case {
    const char* name;
    std::string url;
    websocket::DialOptions opts;
    const char* wantErr;  // nullptr: the dial works
  };
  const std::vector<Case> cases = {
      {"by IP", url(**good, "127.0.0.1"), trusted, nullptr},
      {"by name", url(**good, "localhost"), trusted, nullptr},
      {"no credential", url(**good, "127.0.0.1"), {{}, cert}, "401"},
      {"untrusted certificate", url(**good, "127.0.0.1"), {{{"Authorization", kBearer}}, ""}, "certificate"},
      {"certificate for another host", url(**wrongName, "127.0.0.1"), {{}, otherCert}, "certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = websocket::dial(ctx, c.url, c.opts);
    if (!c.wantErr) {
      ASSERT_TRUE(conn) << conn.error().message();
      continue;
    }
    ASSERT_FALSE(conn);
    EXPECT_NE(conn.error().message().find(c.wantErr), std::string::npos) << conn.error().message();
  }
}
