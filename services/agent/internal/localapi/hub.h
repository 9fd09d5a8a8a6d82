// The hub requests behind the models and account answers: the node's
// catalog and its earnings, fetched with the node credential as bearer
// token. Each is one GET with an 8-second limit; nothing is cached.
#pragma once

#include <string>
#include <string_view>

#include "packages/core/context.h"
#include "packages/http/client.h"
#include "services/agent/internal/localapi/records.h"

namespace calvex::localapi {

inline constexpr Duration kHubRequestTimeout = std::chrono::seconds(8);
inline constexpr std::string_view kCatalogPath = "/control/v1/catalog";
inline constexpr std::string_view kAccountPath = "/control/v1/account";

// The hub's HTTP base: "wss://" becomes "https://", then "ws://" becomes
// "http://", and trailing slashes go.
std::string hubBaseURL(std::string_view hubURL);

Result<NodeCatalog> fetchNodeCatalog(const Context& ctx, const http::Client& client, std::string_view hubURL,
                                     std::string_view credential);
Result<AccountInfo> fetchHubAccount(const Context& ctx, const http::Client& client, std::string_view hubURL,
                                 std::string_view credential);

}  // namespace calvex::localapi
