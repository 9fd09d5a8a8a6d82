// Where a node finds its engine manifest: the configured URL, or the default
// one on the hub the node is enrolled with,
//   <hub's http(s) origin>/dl/llama-server-<os>-<arch>-<accel>.json
// with the host's own platform and accelerator.
#pragma once

#include <string>
#include <string_view>

#include "packages/core/context.h"
#include "packages/core/result.h"
#include "packages/process/command.h"
#include "services/agent/internal/runtime/provision/provision.h"

namespace calvex::runtime {

inline constexpr const char* kAccelCUDA = "cuda";
inline constexpr const char* kAccelCPU = "cpu";

// "cuda" when the NVIDIA free-VRAM query answers, otherwise "cpu".
std::string engineAccel(const Context& ctx, process::CommandRunner& runner);

// The default manifest URL on the hub at hubURL (any of ws, wss, http,
// https; mapped as enrollment maps it). Errors are the hub URL's.
Result<std::string> EngineManifestURL(std::string_view hubURL, const EnginePlatform& host, std::string_view accel);

// The configured URL when not empty, else the default one for the host
// (which asks nvidia-smi, for up to its time limit).
Result<std::string> resolveEngineManifestURL(const Context& ctx, std::string_view configured,
                                             std::string_view hubURL, const EnginePlatform& host,
                                             process::CommandRunner& runner);

}  // namespace calvex::runtime
