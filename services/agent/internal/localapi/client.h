// Clients of the local control API, for `agent ctl`: one GET over the unix
// socket of a running agent, the answer decoded whatever its status. Each
// has a whole-request time limit, connecting included, and blocks the
// calling thread; a request that does not finish in time fails with an
// error of kind kErrTimeout.
#pragma once

#include <string>
#include <string_view>

#include "packages/core/clock.h"
#include "packages/core/context.h"
#include "packages/core/result.h"
#include "services/agent/internal/localapi/records.h"

namespace calvex::localapi {

inline constexpr Duration kStatusTimeout = std::chrono::seconds(3);
inline constexpr Duration kModelsTimeout = std::chrono::seconds(5);
inline constexpr Duration kAccountTimeout = std::chrono::seconds(5);

Result<localapi::Status> Fetch(const std::string& socketPath);
Result<NodeCatalog> FetchModels(const std::string& socketPath);
Result<AccountInfo> FetchAccount(const std::string& socketPath);

// The body of GET path on the socket, within limit measured on clock.
Result<std::string> getUnix(const std::string& socketPath, std::string_view path, Duration limit,
                            const Clock& clock = realClock());

}  // namespace calvex::localapi
