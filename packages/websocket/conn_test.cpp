#include "packages/websocket/conn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio.hpp>
#include <boost/beast/websocket.hpp>
#include <thread>

#include <gtest/gtest.h>

#include "packages/core/clock_testing.h"

using namespace calvex;
using namespace std::chrono_literals;

// Dials that fail before any network traffic; connections are tested below
// against a server the test drives frame by frame, and against the
// reference peer in tests/yamux_interop.
TEST(WebSocketDial, RejectsUnusableUrls) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://127.0.0.1:1/x", "unsupported websocket url scheme"},
      {"ftp://host/", "unsupported websocket url scheme"},
      {"ws:///path", "has no host"},
      {"not a url", "invalid websocket url"},
      {"", "invalid websocket url"},
  };
  for (const auto& [url, want] : cases) {
    SCOPED_TRACE(url);
    auto c = websocket::dial(Context(), url);
    ASSERT_FALSE(c);
    EXPECT_NE(c.error().message().find(want), std::string::npos) << c.error().message();
  }
}

TEST(WebSocketDial, ContextBoundsTheDialAndMissingCaFileFails) {
  auto c = withCancel(Context());
  c.cancel();
  auto r = websocket::dial(c.ctx, "ws://127.0.0.1:9/x");
  ASSERT_FALSE(r);
  websocket::DialOptions o;
  o.caFile = "/nonexistent/ca.pem";
  r = websocket::dial(Context(), "wss://127.0.0.1:9/x", o);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("load CA file"), std::string::npos) << r.error().message();
}

// A server that completes the TCP handshake and then says nothing: neither
// the TLS handshake nor the HTTP upgrade ever finishes. The dial must give up
// after its own limit with a time-out error, not wait for the caller.
TEST(WebSocketDial, SilentServerFailsTheDialAfterItsTimeLimit) {
  int ln = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(ln, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(ln, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(ln, 8), 0);
  ASSERT_EQ(::getsockname(ln, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin_port);

  // A guard so the test ends even when the dial ignores its limit.
  auto guard = withTimeout(Context(), 20s, realClock());
  for (const char* scheme : {"ws", "wss"}) {
    SCOPED_TRACE(scheme);
    FakeClock clock;
    websocket::DialOptions o;
    o.timeout = 300ms;
    o.clock = &clock;
    std::thread timer([&] {
      if (clock.waitForTimerAt(guard.ctx, clock.steadyNow() + 300ms)) clock.advance(300ms);
    });
    auto r = websocket::dial(guard.ctx, fmt::format("{}://127.0.0.1:{}/control/v1/connect", scheme, port), o);
    timer.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), kErrTimeout)) << r.error().message();
    EXPECT_NE(r.error().message().find("300ms"), std::string::npos) << r.error().message();
    EXPECT_FALSE(guard.ctx.done());
  }
  ::close(ln);
}

namespace {

namespace asio = boost::asio;
namespace bws = boost::beast::websocket;

// One client's server on loopback, driven step by step by the test: it
// completes the upgrade, then writes raw frame bytes (cut wherever the test
// likes) and reads the client's frames raw, so the test sees exactly which
// replies the client wrote.
class StepServer {
 public:
  StepServer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {}
  std::string url() const { return fmt::format("ws://127.0.0.1:{}/x", acceptor_.local_endpoint().port()); }

  // Dials and accepts at once; the client connection or the test fails.
  std::unique_ptr<net::ByteStream> connect() {
    std::thread t([&] {
      acceptor_.accept(ws_.next_layer());
      ws_.accept();
    });
    auto c = websocket::dial(Context(), url());
    t.join();
    EXPECT_TRUE(c) << c.error().message();
    return c ? std::move(*c) : nullptr;
  }

  void send(const std::vector<std::uint8_t>& bytes) { asio::write(ws_.next_layer(), asio::buffer(bytes)); }

  struct Frame {
    int opcode = 0;
    std::vector<std::uint8_t> payload;
  };
  // The client's next frame, unmasked.
  Frame readFrame() {
    std::uint8_t h[2];
    asio::read(ws_.next_layer(), asio::buffer(h));
    std::uint64_t len = h[1] & 0x7f;
    if (len == 126 || len == 127) {
      std::uint8_t ext[8];
      const std::size_t n = len == 126 ? 2 : 8;
      asio::read(ws_.next_layer(), asio::buffer(ext, n));
      len = 0;
      for (std::size_t i = 0; i < n; ++i) len = len << 8 | ext[i];
    }
    std::uint8_t mask[4];
    asio::read(ws_.next_layer(), asio::buffer(mask));
    Frame f{h[0] & 0x0f, std::vector<std::uint8_t>(len)};
    asio::read(ws_.next_layer(), asio::buffer(f.payload));
    for (std::size_t i = 0; i < len; ++i) f.payload[i] ^= mask[i % 4];
    return f;
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  bws::stream<asio::ip::tcp::socket> ws_{io_};
};

// A server frame (unmasked) of the given opcode; payloads below 64 KiB.
std::vector<std::uint8_t> frame(std::uint8_t opcode, const std::string& payload) {
  std::vector<std::uint8_t> f{static_cast<std::uint8_t>(0x80 | opcode)};
  if (payload.size() < 126) {
    f.push_back(static_cast<std::uint8_t>(payload.size()));
  } else {
    f.insert(f.end(), {126, static_cast<std::uint8_t>(payload.size() >> 8), static_cast<std::uint8_t>(payload.size())});
  }
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}
constexpr std::uint8_t kBinary = 0x2, kClose = 0x8, kPing = 0x9, kPong = 0xA;

std::string readString(net::ByteStream& c, const Context& ctx, std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t got = 0; got < n;) {
    auto r = c.readSome(ctx, net::MutableBytes(reinterpret_cast<std::uint8_t*>(out.data()) + got, n - got));
    if (!r) {
      ADD_FAILURE() << r.error().message();
      return out.substr(0, got);
    }
    got += *r;
  }
  return out;
}

// A context cancelled once the reader has had time to block in readSome.
Cancelable cancelSoon(std::thread& t) {
  auto c = withCancel(Context());
  t = std::thread([cancel = c.cancel] {
    std::this_thread::sleep_for(50ms);
    cancel.cancel();
  });
  return c;
}

}  // namespace

// The reader reads the socket on its own thread; a read cancelled while a
// message (or its header) is only partly there must leave the rest to the
// next read, byte for byte.
TEST(WebSocketConn, ReadsCancelledMidMessageResumeWhereTheyStopped) {
  StepServer srv;
  auto c = srv.connect();
  ASSERT_TRUE(c);
  auto ctx = Context();
  auto msg = frame(kBinary, "abcdef");
  // Half the payload: the read returns it and the next one waits for the rest.
  srv.send({msg.begin(), msg.begin() + 5});
  EXPECT_EQ(readString(*c, ctx, 3), "abc");
  std::thread t;
  auto cut = cancelSoon(t);
  std::uint8_t b[16];
  auto r = c->readSome(cut.ctx, net::MutableBytes(b, sizeof b));
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), kErrCanceled)) << r.error().message();
  // The rest of the payload, then the first byte only of the next header.
  auto next = frame(kBinary, std::string(300, 'x'));
  std::vector<std::uint8_t> rest(msg.begin() + 5, msg.end());
  rest.push_back(next[0]);
  srv.send(rest);
  EXPECT_EQ(readString(*c, ctx, 3), "def");
  auto cut2 = cancelSoon(t);
  r = c->readSome(cut2.ctx, net::MutableBytes(b, sizeof b));
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), kErrCanceled)) << r.error().message();
  srv.send({next.begin() + 1, next.end()});
  EXPECT_EQ(readString(*c, ctx, 300), std::string(300, 'x'));
}

// A ping is answered by whichever thread reads: here the reader itself,
// while it waits for data and when the ping comes in one packet with data.
// A close from the server is answered and ends reading with EOF.
TEST(WebSocketConn, PingsAndCloseFoundByTheReaderAreAnswered) {
  StepServer srv;
  auto c = srv.connect();
  ASSERT_TRUE(c);
  auto ctx = Context();
  std::string got;
  std::thread reader([&] { got = readString(*c, ctx, 2); });
  srv.send(frame(kPing, "p1"));
  auto pong = srv.readFrame();  // while the reader still waits for data
  EXPECT_EQ(pong.opcode, kPong);
  EXPECT_EQ(std::string(pong.payload.begin(), pong.payload.end()), "p1");
  auto both = frame(kPing, "p2");
  auto data = frame(kBinary, "ok");
  both.insert(both.end(), data.begin(), data.end());
  srv.send(both);
  reader.join();
  EXPECT_EQ(got, "ok");
  pong = srv.readFrame();
  EXPECT_EQ(pong.opcode, kPong);
  EXPECT_EQ(std::string(pong.payload.begin(), pong.payload.end()), "p2");

  srv.send(frame(kClose, std::string("\x03\xe8", 2)));
  std::uint8_t b[8];
  auto r = c->readSome(ctx, net::MutableBytes(b, sizeof b));
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), kErrEOF)) << r.error().message();
  EXPECT_EQ(srv.readFrame().opcode, kClose);
}

// While a large message of ours is still being sent, the connection's own
// thread reads for the reader; once it has gone, the reader reads again
// itself. Messages arriving across the switch keep their order.
TEST(WebSocketConn, ReadsKeepTheirOrderAcrossALargeSend) {
  StepServer srv;
  auto c = srv.connect();
  ASSERT_TRUE(c);
  auto ctx = Context();
  auto numbered = [](int i) { return frame(kBinary, fmt::format("{:04}", i)); };
  std::vector<std::uint8_t> big(16 << 20, 0x5a);  // more than the socket buffers hold
  ASSERT_TRUE(c->writev(ctx, std::array{net::Bytes(big)}));
  std::string got;
  std::thread reader([&] { got = readString(*c, ctx, 4 * 400); });
  for (int i = 0; i < 200; ++i) srv.send(numbered(i));
  auto f = srv.readFrame();  // the send completes once the server takes it
  EXPECT_EQ(f.payload.size(), big.size());
  for (int i = 200; i < 400; ++i) srv.send(numbered(i));
  reader.join();
  std::string want;
  for (int i = 0; i < 400; ++i) want += fmt::format("{:04}", i);
  EXPECT_EQ(got, want);
}
