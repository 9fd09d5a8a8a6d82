/*
 * Turns the configured hub URL into endpoint addresses. rewriteURL parses it with Boost.URL,
 * lowercases the scheme and maps it to the WebSocket or HTTP member of its pair, then sets the
 * path and drops the query; toWS and toHTTP only choose which member. hubBaseURL works on the
 * plain text without parsing, so the path and query stay.
 */
#include "packages/protocol/hub_url.h"

#include <cctype>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "packages/core/jsonstr.h"

namespace calvex::protocol {

namespace {

std::string quoted(std::string_view s) {
  std::string out;
  appendJSONString(out, s, false);
  return out;
}

Result<std::string> rewriteURL(std::string_view hubURL, std::string_view path, bool ws) {
  auto parsed = boost::urls::parse_uri_reference(hubURL);
  if (!parsed) {
    return fail(Error(fmt::format("invalid hub url {}: {}", quoted(hubURL), parsed.error().message())));
  }
  boost::urls::url u(*parsed);
  // Schemes are case-insensitive: "HTTPS://hub" is the https hub.
  std::string scheme(u.scheme());
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string mapped;
  if (scheme == "ws" || scheme == "http") {
    mapped = ws ? "ws" : "http";
  } else if (scheme == "wss" || scheme == "https") {
    mapped = ws ? "wss" : "https";
  } else {
    return fail(Error(fmt::format("unsupported hub url scheme {}", quoted(u.scheme()))));
  }
  u.set_scheme(mapped);
  u.set_path(path);
  u.remove_query();
  return std::string(u.buffer());
}

}  // namespace

Result<std::string> toWS(std::string_view hubURL, std::string_view path) { return rewriteURL(hubURL, path, true); }
Result<std::string> toHTTP(std::string_view hubURL, std::string_view path) {
  return rewriteURL(hubURL, path, false);
}

std::string hubBaseURL(std::string_view hubURL) {
  std::string s(hubURL);
  auto replaceFirst = [&s](std::string_view from, std::string_view to) {
    if (auto at = s.find(from); at != std::string::npos) s.replace(at, from.size(), to);
  };
  replaceFirst("wss://", "https://");
  replaceFirst("ws://", "http://");
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace calvex::protocol
