// The hub requests behind the local control API's models and account
// answers: the node's catalog and its earnings, fetched with the node
// credential as bearer token below the hub's HTTP base (protocol::hubBaseURL).
// Each is one GET with an 8-second limit; nothing is cached here (see
// hub_cache.h).
#pragma once

#include <string>
#include <string_view>

#include "packages/core/context.h"
#include "packages/http/client.h"
#include "services/agent/internal/localapi/records.h"

namespace calvex::hubapi {

inline constexpr Duration kHubRequestTimeout = std::chrono::seconds(8);
inline constexpr std::string_view kCatalogPath = "/control/v1/catalog";
inline constexpr std::string_view kAccountPath = "/control/v1/account";

Result<localapi::NodeCatalog> fetchNodeCatalog(const Context& ctx, const http::Client& client,
                                               std::string_view hubURL, std::string_view credential);
Result<localapi::AccountInfo> fetchHubAccount(const Context& ctx, const http::Client& client,
                                              std::string_view hubURL, std::string_view credential);

}  // namespace calvex::hubapi
