/*
 * Adapts the platform's host sensors to the reserve loop's Sensors interface: each reading is
 * forwarded unchanged to host, whose ownership the adapter shares, so it stays alive as long as
 * the loop's sensors do.
 */
#include "services/agent/internal/reserve/host_sensors.h"

namespace calvex::reserve {

namespace {

class HostSensorsAdapter final : public Sensors {
 public:
  explicit HostSensorsAdapter(std::shared_ptr<const platform::HostSensors> host)
      : host_(std::move(host)) {}
  std::optional<int64_t> FreeVRAMMB(const Context& ctx) override { return host_->FreeVRAMMB(ctx); }
  Duration IdleFor(const Context& ctx) override { return host_->IdleFor(ctx); }
  bool OnBattery(const Context& ctx) override { return host_->OnBattery(ctx); }

 private:
  std::shared_ptr<const platform::HostSensors> host_;
};

}  // namespace

std::shared_ptr<Sensors> NewHostSensors(std::shared_ptr<const platform::HostSensors> host) {
  return std::make_shared<HostSensorsAdapter>(std::move(host));
}

}  // namespace calvex::reserve
