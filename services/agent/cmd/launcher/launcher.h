// calvex-launcher: the supervisor a stand-alone agent's service runs instead
// of the agent when it lies beside it. It runs the agent ("run" and the
// arguments it was given) and restarts it whenever it exits while an update
// is pending, and it takes a bad update back: when the version named by
// "update-pending.json" has not been committed within maxStarts starts or
// probationLimit of running time, it puts "<agent>.lkg" back over the
// executable (atomically), writes "rollback-report.json" and starts the
// previous version, which reports the rollback to the hub.
//
//            +------------------- exit, update pending ------------------+
//            v                                                           |
//   [decide] --start--> [agent running] --probation time used up--> [stop agent]
//      |                      |                                          |
//      +--roll back--+        +--exit, nothing pending: exit with it     |
//      ^             |        +--SIGTERM/SIGINT: forwarded, exit with it |
//      |             v                                                   |
//      +------- [restore .lkg, report] <---------------------------------+
//
// Its own state (the pending version it counts for, starts, running time)
// is "launcher-state.json" in the data directory. Files it shares with the
// agent: the marker, the last-known-good copy and the rollback report; it
// takes the agent's apply lock while it restores.
//
// Run is called from one thread; signal() from another (the signal watcher).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packages/core/clock.h"
#include "packages/core/context.h"
#include "packages/core/result.h"
#include "packages/json/record.h"
#include "packages/process/environment.h"
#include "packages/process/process.h"
#include "packages/telemetry/logger.h"
#include "services/agent/internal/update/pending.h"

namespace calvex::launcher {

using namespace std::chrono_literals;

inline constexpr std::string_view kStateFile = "launcher-state.json";
inline constexpr int kMaxStarts = 3;
inline constexpr Duration kProbationLimit = 10min;
// How long a stopped agent gets to end before it is killed.
inline constexpr Duration kStopGrace = 30s;
// Between restarts of an agent that failed.
inline constexpr Duration kRestartPause = 1s;
// For asking the restored binary its version.
inline constexpr Duration kVersionLimit = 30s;

inline constexpr std::string_view kMsgStarting = "starting agent";
inline constexpr std::string_view kMsgExited = "agent exited";
inline constexpr std::string_view kMsgOutOfTime = "pending update not committed in time; stopping the agent";
inline constexpr std::string_view kMsgRolledBack = "rolled back to the last-known-good binary";
inline constexpr std::string_view kMsgRollbackFailed = "rollback failed";
inline constexpr std::string_view kMsgNoLastKnownGood = "no last-known-good binary to roll back to; keeping the update";
inline constexpr std::string_view kMsgStartFailed = "agent did not start";

// What the launcher counts for the pending version.
struct State {
  std::string Version;        // the pending version counted for
  int64_t Starts = 0;         // starts of it so far
  int64_t ProbationMS = 0;    // its running time so far, in milliseconds

  static auto jsonFields() {
    using json::field;
    return json::fields(field("version", &State::Version), field("starts", &State::Starts),
                        field("probation_ms", &State::ProbationMS));
  }
  bool operator==(const State&) const = default;
};

// The state in dataDir; an empty one when missing or broken.
State loadState(const std::string& dataDir);
// Decodes a state file's text (at most 64 KiB); nullopt when broken.
std::optional<State> decodeState(std::string_view text);

// What to do before a start.
struct Decision {
  bool rollBack = false;
  std::string reason;     // with rollBack
  State next;             // the state to keep when starting
  Duration budget{0};     // running time left for the pending version; 0: no limit
};
// pending: the marker now (nullopt: none). Counting starts over for a
// version other than the state's.
Decision decide(const std::optional<update::Pending>& pending, State state, int maxStarts, Duration limit);

struct Options {
  std::string agent;               // the agent's executable
  std::vector<std::string> args;   // its arguments: "run" and the rest
  std::string dataDir;
  int maxStarts = kMaxStarts;
  Duration probationLimit = kProbationLimit;
  Duration stopGrace = kStopGrace;
  Duration restartPause = kRestartPause;
  const Clock* clock = nullptr;    // nullptr: the real clock
  telemetry::Logger log;
  process::Environment environment{};  // what the agent's version check runs with
};

class Launcher {
 public:
  explicit Launcher(Options o);
  // Supervises the agent; returns the launcher's exit status: the agent's
  // own once it stopped on a forwarded signal, or stopped with nothing
  // pending (128 + the signal for an agent ended by one).
  int Run();
  // Forwards sig to the agent and makes Run end once the agent has.
  void signal(int sig);

  // Puts the last-known-good binary back for the pending update p, writes
  // the rollback report and clears the marker and the launcher's state.
  Status rollBack(const update::Pending& p, const std::string& reason);

 private:
  struct Ran {
    process::ExitStatus status;
    Duration took{0};
    bool started = false;
  };
  Ran runOnce(const std::optional<update::Pending>& pending, Duration budget);
  std::string versionOf(const std::string& path);
  void saveState(const State& s);
  void clearState();

  const Options o_;
  const Clock& clock_;
  Cancelable stop_;
  std::mutex mu_;  // guards child_ and stopSignal_
  process::Process* child_ = nullptr;
  int stopSignal_ = 0;
};

// The agent beside a launcher: the launcher's file name with its first
// "calvex-launcher" replaced by "calvex"; nullopt when the name has none.
std::optional<std::string> agentBeside(const std::string& launcherPath);

}  // namespace calvex::launcher
