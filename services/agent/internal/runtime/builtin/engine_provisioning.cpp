/*
 * Starts background engine provisioning for a built-in engine that has found no llama-server,
 * filling the provisioner's options from the configuration and handing them to the engine, which
 * owns the task.
 */
#include "services/agent/internal/runtime/builtin/engine_provisioning.h"

#include "packages/core/pathutil.h"

namespace calvex::runtime {

void maybeProvisionEngine(BuiltinEngine& engine, const config::Config& cfg, const telemetry::Logger& log) {
  // A non-empty program path means a llama-server was already found, so nothing is provisioned.
  if (!engine.launcher().binPath().empty()) return;
  if (cfg.DataDir.empty()) return;  // nowhere to install it
  EngineProvisionerOptions o;
  o.publicKey = cfg.UpdatePubKey;
  o.manifestURL = cfg.EngineManifestURL;
  o.hubURL = cfg.HubURL;
  // The bundle is installed under the data directory, which is why an empty DataDir stops
  // everything above.
  o.engineDir = joinPath(cfg.DataDir, kEngineDirName);
  if (!cfg.TempDir.empty()) o.tempDir = cfg.TempDir;
  o.environment = cfg.Env;
  o.caFile = cfg.CAFile;
  o.clock = &engine.launcher().clock();
  o.log = log;
  engine.startEngineProvisioning(std::move(o));
}

}  // namespace calvex::runtime
