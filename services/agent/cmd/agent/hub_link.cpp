/*
 * Adapts tunnel::Tunnel to the HubLink interface that the run uses, so the run code depends only
 * on HubLink. TunnelLink owns its tunnel and forwards each call to it unchanged. newHubLink moves
 * the caller's four callbacks into tunnel options and builds the tunnel with the program's version
 * string.
 */
#include "services/agent/cmd/agent/run.h"
#include "services/agent/internal/tunnel/tunnel.h"

namespace calvex::agent {
namespace {

// The Tunnel as the run sees it.
class TunnelLink final : public HubLink {
 public:
  // Every forwarding method dereferences t_, so it must be given a non-null tunnel.
  explicit TunnelLink(std::unique_ptr<tunnel::Tunnel> t) : t_(std::move(t)) {}
  calvex::Status Run(const Context& ctx) override { return t_->Run(ctx); }
  std::pair<bool, WallTime> Connected() const override { return t_->Connected(); }
  std::string LastError() const override { return t_->LastError(); }
  int64_t Inflight() const override { return t_->Inflight(); }
  void SetContribution(bool enabled, int64_t pausedUntil) override { t_->SetContribution(enabled, pausedUntil); }
  void SetPendingRollback(protocol::RollbackInfo info) override { t_->SetPendingRollback(std::move(info)); }
  void holdJobs() override { t_->holdJobs(); }
  void releaseJobs() override { t_->releaseJobs(); }

 private:
  std::unique_ptr<tunnel::Tunnel> t_;
};

}  // namespace

std::unique_ptr<HubLink> newHubLink(const config::Config& cfg, std::shared_ptr<identity::Identity> id,
                                    std::shared_ptr<platform::Inspector> insp,
                                    std::shared_ptr<runtime::Engine> engine, const telemetry::Logger& log,
                                    HubLinkCallbacks callbacks) {
  // Only these four callbacks are carried over; every other option keeps its default from
  // tunnel::Options.
  tunnel::Options o;
  o.reason = std::move(callbacks.reason);
  o.applyConfig = std::move(callbacks.applyConfig);
  o.onUpdate = std::move(callbacks.onUpdate);
  o.onInflight = std::move(callbacks.onInflight);
  return std::make_unique<TunnelLink>(tunnel::Tunnel::New(cfg, std::move(id), std::move(insp), std::move(engine), log,
                                                          std::string(kVersion), std::move(o)));
}

}  // namespace calvex::agent
