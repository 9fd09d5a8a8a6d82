/*
 * Assembles the registration record from one hardware inspection, the configuration and the given
 * models. Both budgets read the inspection's hardware before its OS and hardware are moved into
 * the record, so those moves must stay after the budget calls.
 */
#include "services/agent/internal/capacity/register.h"

#include "services/agent/internal/capacity/vram.h"

namespace calvex::capacity {

protocol::RegisterPayload RegisterPayload(const Context& ctx, const std::string& nodeID,
                                          const std::string& agentVersion, Inspector& inspector,
                                          std::vector<capability::Model> models,
                                          const config::Config& cfg) {
  platform::Inspection in = inspector.Inspect(ctx);
  protocol::RegisterPayload p;
  p.NodeID = nodeID;
  p.AgentVersion = agentVersion;
  p.ProtocolVersion = kProtocolVersion;
  p.Capacity.VRAMTotalMB = vramBudgetMB(cfg, in.hardware.GPUs);
  p.Capacity.VRAMReservedMB = cfg.VRAMReservedMB;
  p.Capacity.MaxLoadedModels = cfg.MaxLoadedModels;
  p.Capacity.AutoDownloadMB = cfg.AutoDownloadMB;
  p.Capacity.DiskBudgetMB = diskBudget(in.hardware, cfg);
  p.Capacity.Provisionable = true;
  // Concurrency is advertised as the number of models allowed to be loaded, e.g. 3 for
  // MaxLoadedModels 3.
  p.Limits.MaxConcurrency = cfg.MaxLoadedModels;
  p.Limits.MaxQueue = 0;
  p.OS = std::move(in.os);
  p.Hardware = std::move(in.hardware);
  // The region hint is left empty.
  p.Models = std::move(models);  // empty stays an empty list, never absent
  return p;
}

}  // namespace calvex::capacity
