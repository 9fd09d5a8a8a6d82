/*
 * Fetches the node's catalog and account records from the hub through one GET helper. The helper
 * sends the node credential as a bearer token, bounds the request with the hub timeout and decodes
 * a 200 JSON body into the record type. A transport failure, any other status or a decode error is
 * returned as the failure, and nothing is kept between calls.
 */
#include "services/agent/internal/hubapi/catalog.h"

#include "packages/core/clock.h"
#include "packages/protocol/hub_url.h"

namespace calvex::hubapi {
namespace {

template <class T>
Result<T> hubGet(const Context& parent, const http::Client& client, std::string_view hubURL,
                 std::string_view credential, std::string_view path, std::string_view what) {
  // The limit is derived from the caller's context, so whichever ends first stops the request.
  auto [ctx, cancel] = withTimeout(parent, kHubRequestTimeout, realClock());
  auto resp = client.Do(ctx, http::Request::get(protocol::hubBaseURL(hubURL) + std::string(path))
                                 .header("Authorization", fmt::format("Bearer {}", credential)));
  cancel();
  if (!resp) return fail(resp.error());
  // The body of a refused answer is dropped, so the error reads only like "hub catalog: status
  // 502".
  if (resp->status != 200) return fail(errorf("hub {}: status {}", what, resp->status));
  T v{};
  if (auto st = json::decodeInto(resp->body, v); !st) return fail(st.error());
  return v;
}

}  // namespace

Result<localapi::NodeCatalog> fetchNodeCatalog(const Context& ctx, const http::Client& client,
                                               std::string_view hubURL, std::string_view credential) {
  return hubGet<localapi::NodeCatalog>(ctx, client, hubURL, credential, kCatalogPath, "catalog");
}

Result<localapi::AccountInfo> fetchHubAccount(const Context& ctx, const http::Client& client,
                                              std::string_view hubURL, std::string_view credential) {
  return hubGet<localapi::AccountInfo>(ctx, client, hubURL, credential, kAccountPath, "account");
}

}  // namespace calvex::hubapi
