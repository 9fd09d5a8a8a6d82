/*
 * Checks that toHTTP maps ws/wss hub URLs to http/https (keeping user, host and port) and replaces
 * path and query with the given path, rejecting other or missing schemes, and that hubBaseURL maps
 * schemes and strips trailing slashes.
 */
#include "packages/protocol/hub_url.h"

#include <gtest/gtest.h>

namespace calvex::protocol {
namespace {

TEST(HubHTTPURL, MapsTheSchemeAndReplacesPathAndQuery) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"wss://u@hub.example:8443/a/b?x=1", "https://u@hub.example:8443/p"},
      {"ws://127.0.0.1:1", "http://127.0.0.1:1/p"},
      {"https://h", "https://h/p"},
      {"http://h/", "http://h/p"},
      {"ftp://h", "unsupported hub url scheme \"ftp\""},
      {"no scheme", "invalid hub url \"no scheme\": "},
  };
  for (auto& c : cases) {
    auto r = toHTTP(c.in, "/p");
    std::string got = r ? *r : r.error().message();
    // Matched by prefix because the invalid-URL message carries further parser text after the
    // colon.
    EXPECT_TRUE(got.starts_with(c.want)) << c.in << " -> " << got;
  }
}

TEST(HubBaseURL, MapsSchemesAndDropsTrailingSlashes) {
  EXPECT_EQ(hubBaseURL("wss://h:1/x//"), "https://h:1/x");
  EXPECT_EQ(hubBaseURL("ws://h/"), "http://h");
  EXPECT_EQ(hubBaseURL("https://h"), "https://h");
}

}  // namespace
}  // namespace calvex::protocol
