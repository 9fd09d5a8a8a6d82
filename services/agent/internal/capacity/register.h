// Registration: what the node tells the hub each time it connects: who it
// is, what the machine is, which models it offers and how much it can take.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "packages/core/context.h"
#include "services/agent/internal/capacity/disk_budget.h"
#include "packages/protocol/messages.h"
#include "services/agent/internal/platform/hardware.h"

namespace calvex::capacity {

inline constexpr int64_t kProtocolVersion = 22;

// What registration needs of the hardware inspector.
using Inspector = platform::Inspector;

// Builds the REGISTER record. Inspects the hardware, which may take the
// weekly disk measurement; the tunnel adds a pending rollback report itself.
protocol::RegisterPayload RegisterPayload(const Context& ctx, const std::string& nodeID,
                                          const std::string& agentVersion, Inspector& inspector,
                                          std::vector<capability::Model> models,
                                          const config::Config& cfg);

}  // namespace calvex::capacity
