#include "services/agent/cmd/agent/run.h"

namespace calvex::agent {
namespace {

// Stands in while this build has no hub tunnel: never connects and says why
// in the status's last error, so nothing claims a connection that is not there.
class UnavailableLink final : public HubLink {
 public:
  calvex::Status Run(const Context& ctx) override {
    ctx.wait();
    return fail(ctx.err());
  }
  std::pair<bool, WallTime> Connected() const override { return {false, WallTime{}}; }
  std::string LastError() const override { return "the hub tunnel is not available yet in this build"; }
  int64_t Inflight() const override { return 0; }
  void SetReason(std::function<protocol::NodeReason()>) override {}
  void SetApplyConfig(std::function<void(const protocol::NodeConfig&)>) override {}
  void SetOnUpdate(std::function<void(const std::string&, bool)>) override {}
  void SetContribution(bool, int64_t) override {}
  void SetPendingRollback(protocol::RollbackInfo) override {}
};

}  // namespace

std::unique_ptr<HubLink> newHubLink(const config::Config&, std::shared_ptr<identity::Identity>,
                                    std::shared_ptr<platform::Inspector>, std::shared_ptr<runtime::Engine>,
                                    const telemetry::Logger&) {
  return std::make_unique<UnavailableLink>();
}

}  // namespace calvex::agent
