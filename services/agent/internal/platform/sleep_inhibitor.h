// Holding off idle sleep while the node works: a hold taken when the first
// job starts and let go when the last one ends, so that a machine does not
// fall asleep mid-job and is not kept awake otherwise.
//
// A hold lives in a holder process that the system's power manager watches:
// on Linux "systemd-inhibit --what=sleep:idle --mode=block" (a logind block
// inhibitor, dropped when its descriptor closes, that is when the tool ends),
// on macOS "caffeinate -i" (an IOPMAssertion of type
// PreventUserIdleSystemSleep, dropped when its process ends). Under the tool
// runs "sh -c 'echo held; exec cat'": "held" tells that the system granted
// the hold, and cat waits for the end of its standard input, a pipe only this
// process writes to. So the hold ends when the SleepHold is destroyed and
// also when this process dies in any way, SIGKILL included: the kernel closes
// the pipe, cat ends, the tool ends and the power manager drops the hold (on
// Linux the kernel also kills the tool with its parent).
//
// Both kinds run their tool by name from the search path, so tests put fakes
// first on PATH, and both compile on every system; defaultSleepInhibitor()
// picks the one for the system the agent was built for.
#pragma once

#include "packages/process/environment.h"

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "packages/core/clock.h"
#include "packages/core/context.h"
#include "packages/core/result.h"

namespace calvex::platform {

// The system has nothing to hold sleep off with: no tool, or no power or
// login manager behind it.
inline const ErrorKind kErrNoSleepControl{"no login manager to hold off sleep"};

// How long taking a hold may take before it is given up.
inline constexpr Duration kHoldLimit = std::chrono::seconds(10);

// What the holder prints once the system granted the hold.
inline constexpr std::string_view kHeldMarker = "held";

// One hold on idle sleep; destroying it lets go (the holder is killed and
// reaped). Used from one thread at a time.
class SleepHold {
 public:
  virtual ~SleepHold() = default;
  // False once the holder ended on its own (killed by someone, the power
  // manager gone): the hold is no more.
  virtual bool alive() const = 0;
};

class SleepInhibitor {
 public:
  virtual ~SleepInhibitor() = default;
  // Takes a hold. Blocks until the system granted it, refused it, ctx ended
  // or kHoldLimit passed. kErrNoSleepControl when the tool is missing or
  // ended without taking the hold (its output in the text).
  virtual Result<std::unique_ptr<SleepHold>> hold(const Context& ctx) = 0;
};

// The program that holds and its options; the holder command follows them.
struct HolderTool {
  std::string name;
  std::vector<std::string> args;
};

// systemd-inhibit with a "sleep:idle" block inhibitor.
HolderTool logindHolder();
// caffeinate -i: PreventUserIdleSystemSleep.
HolderTool powerAssertionHolder();

// Holds through a holder tool as described above, looked up on env's PATH
// and run with env. clock bounds the wait for the grant. Safe to call from
// any thread.
class ToolSleepInhibitor final : public SleepInhibitor {
 public:
  ToolSleepInhibitor(HolderTool tool, process::Environment env, const Clock& clock = realClock(),
                     Duration limit = kHoldLimit)
      : tool_(std::move(tool)), env_(std::move(env)), clock_(clock), limit_(limit) {}
  Result<std::unique_ptr<SleepHold>> hold(const Context& ctx) override;

 private:
  HolderTool tool_;
  const process::Environment env_;
  const Clock& clock_;
  Duration limit_;
};

// The one for the system the agent was built for, running its tool with env.
std::unique_ptr<SleepInhibitor> defaultSleepInhibitor(const process::Environment& env);

}  // namespace calvex::platform
