#include "packages/websocket/conn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "packages/core/clock_testing.h"

using namespace calvex;
using namespace std::chrono_literals;

// Dials that fail before any network traffic; connections themselves are
// tested against the reference peer in tests/yamux_interop.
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
