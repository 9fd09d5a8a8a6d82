/*
 * Produces the URL of the engine manifest. A non-empty configured value is used as given;
 * otherwise a per-platform path on the hub is formed, with the accelerator chosen by the NVIDIA
 * query.
 */
#include "services/agent/internal/runtime/provision/manifest_url.h"

#include <fmt/format.h>

#include "packages/protocol/hub_url.h"
#include "services/agent/internal/platform/nvidia.h"

namespace calvex::runtime {

std::string engineAccel(const Context& ctx, process::CommandRunner& runner) {
  return platform::NvidiaFreeVRAMMB(ctx, runner) ? kAccelCUDA : kAccelCPU;
}

Result<std::string> EngineManifestURL(std::string_view hubURL, const EnginePlatform& host, std::string_view accel) {
  // For example, os "linux", arch "amd64" and accel "cuda" give the path
  // "/dl/llama-server-linux-amd64-cuda.json" on the hub's HTTP origin.
  return protocol::toHTTP(hubURL, fmt::format("/dl/llama-server-{}-{}-{}.json", host.os, host.arch, accel));
}

Result<std::string> resolveEngineManifestURL(const Context& ctx, std::string_view configured,
                                             std::string_view hubURL, const EnginePlatform& host,
                                             process::CommandRunner& runner) {
  // A configured URL skips the NVIDIA query and its wait entirely.
  if (!configured.empty()) return std::string(configured);
  return EngineManifestURL(hubURL, host, engineAccel(ctx, runner));
}

}  // namespace calvex::runtime
