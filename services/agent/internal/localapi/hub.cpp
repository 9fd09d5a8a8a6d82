/*
 * Fetches the node's catalog and account from the hub. `hubGet` turns the hub URL into its HTTP
 * base and sends one GET with the credential as bearer token, under a timeout that is a child of
 * the caller's context. It accepts only status 200 and decodes the JSON body into the record type.
 */
#include "services/agent/internal/localapi/hub.h"

namespace calvex::localapi {
namespace {

// Replaces only the first match, wherever it is, not just at the start.
void replaceFirst(std::string& s, std::string_view from, std::string_view to) {
  auto at = s.find(from);
  if (at != std::string::npos) s.replace(at, from.size(), to);
}

template <class T>
Result<T> hubGet(const Context& parent, const http::Client& client, std::string_view hubURL,
                 std::string_view credential, std::string_view path, std::string_view what) {
  auto [ctx, cancel] = withTimeout(parent, kHubRequestTimeout, realClock());
  auto resp = client.Do(ctx, http::Request::get(hubBaseURL(hubURL) + std::string(path))
                                 .header("Authorization", fmt::format("Bearer {}", credential)));
  // The timeout is released as soon as `Do` returns, whether it succeeded or not.
  cancel();
  if (!resp) return fail(resp.error());
  // Any status other than 200 is an error carrying the status; the body is dropped.
  if (resp->status != 200) return fail(errorf("hub {}: status {}", what, resp->status));
  T v{};
  if (auto st = json::decodeInto(resp->body, v); !st) return fail(st.error());
  return v;
}

}  // namespace

std::string hubBaseURL(std::string_view hubURL) {
  std::string s(hubURL);
  replaceFirst(s, "wss://", "https://");
  replaceFirst(s, "ws://", "http://");
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

Result<NodeCatalog> fetchNodeCatalog(const Context& ctx, const http::Client& client, std::string_view hubURL,
                                     std::string_view credential) {
  return hubGet<NodeCatalog>(ctx, client, hubURL, credential, kCatalogPath, "catalog");
}

Result<AccountInfo> fetchHubAccount(const Context& ctx, const http::Client& client, std::string_view hubURL,
                                 std::string_view credential) {
  return hubGet<AccountInfo>(ctx, client, hubURL, credential, kAccountPath, "account");
}

}  // namespace calvex::localapi
