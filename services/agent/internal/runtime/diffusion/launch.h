// Starting one sd-server child for an image model and waiting until it
// answers, on the same start, readiness and stop path as every other server
// child (children library): its port comes from the launcher's port book, it
// is recorded in the pid registry as "sd-server", reaped by its exit watch,
// and stopped, supervised and killed like a llama-server child.
//
// The server loads its model before it listens, so a refused connection is
// "not yet" like a 503. It answers one fixed id to GET /v1/models whatever
// it serves, so the probe cannot tell our child from another program that
// took the port meanwhile; what tells them apart is that ours is still
// running after the first 200 (a server whose port is taken gives up and
// exits), which the readiness wait checks.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "packages/core/context.h"
#include "packages/core/result.h"
#include "packages/http/client.h"
#include "services/agent/internal/runtime/children/child.h"
#include "services/agent/internal/runtime/children/llama_server.h"
#include "services/agent/internal/runtime/diffusion/assets.h"
#include "services/agent/internal/runtime/diffusion/config.h"

namespace calvex::runtime {

// The overall limit of one request to a diffusion server (a generation).
inline constexpr Duration kDiffusionRequestLimit = std::chrono::seconds(300);

// One running sd-server child.
struct DiffusionServer : Child {
  std::string base;                     // http://127.0.0.1:<port>
  std::shared_ptr<http::Client> client; // probes and generations, 300 s limit each
};

// How the child is started besides the model and the assets.
struct DiffusionLaunch {
  // The program as sdServerBin gives it; a bare name is looked up on the
  // PATH of env.
  std::string program;
  // The children's environment ("KEY=value").
  std::vector<std::string> env;
  Duration readyTimeout = kDiffusionReadyTimeout;
  Duration probeGap = kDiffusionProbeGap;
};

// Starts sd-server for id on a port of the launcher's book with the model
// file modelPath and the shared assets, and waits until it answers. Errors:
// "start sd-server: %w" (program not found, spawn failure), "sd-server for
// %s exited during startup", "sd-server for %s did not become ready", and
// ctx's error; on each, nothing of the child is left running or recorded.
Result<std::shared_ptr<DiffusionServer>> startDiffusionServer(const Context& ctx, const ServerLauncher& launcher,
                                                              const std::string& id, const std::string& modelPath,
                                                              const SharedAssets& assets, const DiffusionConfig& cfg,
                                                              const DiffusionLaunch& how);

}  // namespace calvex::runtime
