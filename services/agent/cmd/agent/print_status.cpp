/*
 * Builds a hardware inspector on a host command runner and the data directory. It then fills a
 * status header from the configuration and identity and returns writeStatus's result for both.
 */
#include "services/agent/cmd/agent/print_status.h"

#include "packages/process/command.h"
#include "services/agent/internal/platform/hardware.h"
#include "services/agent/internal/platform/hardware_status.h"

namespace calvex::agent {

Status printStatus(const identity::Identity& id, const config::Config& cfg, std::FILE* out) {
  // System tools run with the environment the configuration carries, cfg.Env.
  process::HostCommandRunner tools(cfg.Env);
  platform::HardwareInspector inspector(cfg.DataDir, tools);
  platform::StatusHeader header{
      .hubURL = cfg.HubURL,
      .dataDir = cfg.DataDir,
      .enrolled = id.IsEnrolled(),
      .nodeID = id.NodeID(),
      .fingerprint = id.Fingerprint(),
  };
  return platform::writeStatus(out, header, inspector, Context());
}

}  // namespace calvex::agent
