// Live readings of the host for the VRAM reserve loop: free VRAM, how long
// the owner has left keyboard and mouse alone, and whether the machine runs
// on battery. Each reading is taken fresh on every call.
//
// No reading fails: when a source does not answer, free VRAM is unknown
// (nullopt), idle is 0 (an owner at the keyboard, so the stricter reserve
// applies) and the machine is not on battery. Every outside program is
// bounded by a time limit (5 s unless a test shortens it), so one hung tool
// delays a reserve-loop tick but never stops the loop.
//
// DarwinHostSensors asks ioreg and pmset, LinuxHostSensors reads
// /sys/class/power_supply and asks systemd-logind through loginctl; both
// run their programs through a command runner, so tests put fakes first on
// PATH, and both compile on every system. defaultHostSensors() picks the
// one for the system the agent was built for. Stateless apart from their
// settings; safe to call from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packages/core/clock.h"
#include "packages/core/context.h"
#include "packages/process/command.h"

namespace calvex::platform {

inline constexpr Duration kSensorTimeout = std::chrono::seconds(5);

class HostSensors {
 public:
  virtual ~HostSensors() = default;
  // Free VRAM summed over every NVIDIA GPU; nullopt when nvidia-smi does not
  // answer (always on a Mac).
  std::optional<int64_t> FreeVRAMMB(const Context& ctx) const;
  // Time since the owner's last input; 0 when it cannot be told.
  virtual Duration IdleFor(const Context& ctx) const = 0;
  // True only when the machine is known to run on battery.
  virtual bool OnBattery(const Context& ctx) const = 0;

 protected:
  HostSensors(process::CommandRunner& runner, Duration limit) : runner_(runner), limit_(limit) {}
  process::CommandRunner& runner_;
  Duration limit_;
};

// macOS: idle from "ioreg -c IOHIDSystem -d 4 -r" (HIDIdleTime), power
// source from "pmset -g batt".
class DarwinHostSensors final : public HostSensors {
 public:
  explicit DarwinHostSensors(process::CommandRunner& runner, Duration limit = kSensorTimeout)
      : HostSensors(runner, limit) {}
  Duration IdleFor(const Context& ctx) const override;
  bool OnBattery(const Context& ctx) const override;
};

// Linux. Battery: on battery when a system battery discharges and no mains
// or USB supply is online. Idle: the sessions at a local seat, as
// systemd-logind sees them; the owner is idle for the shortest time any of
// them has been idle, and a session without an idle hint counts as in use.
// With no local seat session (a headless box reached over SSH, a container)
// or no logind at all, nobody sits at a keyboard we can see: idle is the
// time since boot.
struct LinuxSensorPaths {
  std::string powerSupplyDir = "/sys/class/power_supply";
  std::string procDir = "/proc";  // uptime
};

class LinuxHostSensors final : public HostSensors {
 public:
  // clock: "now" for the idle hints' timestamps (CLOCK_MONOTONIC, which the
  // real clock's steady time is on Linux, and wall time).
  LinuxHostSensors(process::CommandRunner& runner, const Clock& clock, LinuxSensorPaths paths = {},
                   Duration limit = kSensorTimeout)
      : HostSensors(runner, limit), clock_(clock), paths_(std::move(paths)) {}
  Duration IdleFor(const Context& ctx) const override;
  bool OnBattery(const Context& ctx) const override;

 private:
  Duration sinceBoot() const;
  const Clock& clock_;
  LinuxSensorPaths paths_;
};

// runner (for the tools the sensors run) must outlive the sensors.
std::unique_ptr<HostSensors> defaultHostSensors(process::CommandRunner& runner);

// ---- Parsers of the tools' and the kernel's text (outside bytes) ----

// The first "HIDIdleTime" = <digits> of ioreg's output, as nanoseconds;
// nullopt when there is none or it does not fit 64 bits.
std::optional<Duration> parseHIDIdleTime(std::string_view ioregOut);
// pmset -g batt names the battery as the power source.
bool pmsetOnBattery(std::string_view pmsetOut);

// One entry of /sys/class/power_supply; each field is its file's trimmed
// content, empty when the file is missing.
struct PowerSupply {
  std::string type{};    // "Battery", "Mains", "USB", "UPS", ...
  std::string status{};  // batteries: "Charging", "Discharging", "Full", ...
  std::string online{};  // mains and USB: "1" when connected
  std::string scope{};   // "Device" for a peripheral's own battery
};
bool onBatteryPower(const std::vector<PowerSupply>& supplies);

// One session as "loginctl show-session" describes it.
struct LoginSession {
  std::string id{};
  std::string seat{};
  bool remote = false;
  bool idleHint = false;
  int64_t idleSinceUs = 0;           // IdleSinceHint, CLOCK_REALTIME
  int64_t idleSinceMonotonicUs = 0;  // IdleSinceHintMonotonic
};
// The session ids of "loginctl list-sessions --no-legend": the first word
// of each line; words that cannot be a session id are skipped.
std::vector<std::string> parseSessionIds(std::string_view listOut);
// The "Key=value" blocks of "loginctl show-session id...", one per session,
// separated by empty lines.
std::vector<LoginSession> parseShowSessions(std::string_view showOut);
// The owner's idle time over the sessions at a local seat; nullopt when no
// session sits at one.
std::optional<Duration> seatIdle(const std::vector<LoginSession>& sessions, SteadyTime monotonicNow,
                                 WallTime wallNow);
// The first figure of /proc/uptime ("350735.47 234388.90"), seconds.
std::optional<Duration> parseUptime(std::string_view uptime);

}  // namespace calvex::platform
