#include "packages/websocket/conn.h"

#include <gtest/gtest.h>

using namespace calvex;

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
