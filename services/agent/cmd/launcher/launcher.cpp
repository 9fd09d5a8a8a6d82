/*
 * Run loops: it reads the pending-update marker and the launcher's state, asks decide whether to
 * start or roll back, and saves the counted start before runOnce. It then adds the run's time to
 * the state and loops while a marker remains. runOnce waits for the child on a separate thread
 * while the caller sleeps against the probation budget. signal and runOnce share child_ and
 * stopSignal_ under mu_, so a signal that comes before the child is registered still reaches it.
 */
#include "services/agent/cmd/launcher/launcher.h"

#include <csignal>
#include <thread>

#include "packages/core/duration.h"
#include "packages/core/files.h"
#include "packages/core/pathutil.h"
#include "packages/process/command.h"
#include "services/agent/internal/update/apply_lock.h"
#include "services/agent/internal/update/fsops.h"
#include "services/agent/internal/update/rollback_report.h"
#include "services/agent/internal/update/updater.h"
#include "services/agent/internal/update/version.h"

namespace calvex::launcher {

namespace {

// 64 << 10 is 65536 bytes, the 64 KiB cap used both when reading the file and when decoding text.
constexpr size_t kMaxStateBytes = 64 << 10;
// The restored binary is written here before it is renamed over the agent.
constexpr std::string_view kRestoreSuffix = ".restore";

int64_t millis(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// Shell-style exit code: an agent killed by signal 15 gives 143, a negative code becomes 1,
// otherwise the agent's own code.
int exitCode(const process::ExitStatus& s) {
  if (s.signal != 0) return 128 + s.signal;
  return s.code < 0 ? 1 : s.code;
}

}  // namespace

std::optional<State> decodeState(std::string_view text) {
  if (text.size() > kMaxStateBytes) return std::nullopt;
  auto s = json::decode<State>(text);
  if (!s) return std::nullopt;
  return *s;
}

// A missing, unreadable, oversized or undecodable file gives an empty State, so counting starts
// over.
State loadState(const std::string& dataDir) {
  auto text = readFileLimited(joinPath(dataDir, kStateFile), kMaxStateBytes);
  if (!text) return {};
  return decodeState(*text).value_or(State{});
}

Decision decide(const std::optional<update::Pending>& pending, State state, int maxStarts, Duration limit) {
  Decision d;
  if (!pending) return d;  // nothing on probation: start without a limit
  // A state left from another version is discarded: state {0.13.0, 3, 600000} with 0.15.0 pending
  // becomes {0.15.0, 0, 0}.
  if (state.Version != pending->Version) state = State{pending->Version, 0, 0};
  // A count or time from a damaged file must not wrap around.
  state.Starts = std::max<int64_t>(state.Starts, 0);
  state.ProbationMS = std::max<int64_t>(state.ProbationMS, 0);
  // Starts counts starts already made: with maxStarts 3 and Starts 3, a fourth start is refused
  // and the update rolled back.
  if (state.Starts >= maxStarts) {
    d.rollBack = true;
    d.reason = fmt::format("update {} not committed after {} starts", pending->Version, state.Starts);
    return d;
  }
  if (state.ProbationMS >= millis(limit)) {
    d.rollBack = true;
    d.reason = fmt::format("update {} not committed within {}", pending->Version, formatDuration(limit));
    return d;
  }
  // The coming start is counted before it runs; with ProbationMS 60000 and a 10-minute limit the
  // budget is 600000 - 60000 ms, 9 minutes.
  state.Starts++;
  d.next = state;
  d.budget = limit - std::chrono::milliseconds(state.ProbationMS);
  return d;
}

// Only the part after the last slash is rewritten, so a directory named calvex-launcher is left as
// it is and, with no match in the file name, gives nullopt.
std::optional<std::string> agentBeside(const std::string& launcherPath) {
  size_t slash = launcherPath.rfind('/');
  std::string dir = slash == std::string::npos ? "" : launcherPath.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? launcherPath : launcherPath.substr(slash + 1);
  size_t at = base.find("calvex-launcher");
  if (at == std::string::npos) return std::nullopt;
  return dir + base.replace(at, std::string_view("calvex-launcher").size(), "calvex");
}

Launcher::Launcher(Options o)
    : o_(std::move(o)), clock_(o_.clock ? *o_.clock : realClock()), stop_(withCancel(Context())) {}

void Launcher::signal(int sig) {
  std::lock_guard lk(mu_);
  // Only the first signal is kept; it is sent to a running child now or, through runOnce, to one
  // started later, and stop_ ends Run's waits.
  if (stopSignal_ == 0) stopSignal_ = sig;
  if (child_) (void)child_->signal(sig);
  stop_.cancel();
}

void Launcher::saveState(const State& s) {
  (void)writeFileAtomic(joinPath(o_.dataDir, kStateFile), json::encode(s), 0600, ".tmp");
}

void Launcher::clearState() { (void)update::removeFile(joinPath(o_.dataDir, kStateFile)); }

std::string Launcher::versionOf(const std::string& path) {
  auto [ctx, cancel] = withTimeout(Context(), kVersionLimit, clock_);
  process::HostCommandRunner runner(o_.environment, clock_);
  auto out = process::output(runner, ctx, {.name = path, .args = {"version"}});
  if (!out) return "";
  std::string_view v = *out;
  size_t start = v.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return "";
  v.remove_prefix(start);
  return std::string(v.substr(0, v.find_first_of(" \t\r\n")));
}

Status Launcher::rollBack(const update::Pending& p, const std::string& reason) {
  const std::string lkg = o_.agent + std::string(update::kLastKnownGoodSuffix);
  // With no .lkg copy, clearing the marker makes the next loop start the update with no limit
  // instead of retrying the rollback.
  if (!fileExists(lkg)) {
    // Nothing to go back to: the update stays, and is no longer counted.
    o_.log.error(kMsgNoLastKnownGood, {{"version", p.Version}, {"reason", reason}});
    (void)update::ClearPending(o_.dataDir);
    clearState();
    return ok();
  }
  // `agent update` may be working on the same files: wait for its lock.
  std::optional<update::ApplyLock> lock;
  // Retries each second while an update holds the lock; any other error, or stop_ being cancelled,
  // fails the rollback.
  for (;;) {
    auto l = update::ApplyLock::acquire(o_.dataDir);
    if (l) {
      lock.emplace(std::move(*l));
      break;
    }
    if (!is(l.error(), update::kErrUpdateInProgress)) return fail(l.error());
    if (!clock_.sleep(stop_.ctx, 1s)) return fail(stop_.ctx.err());
  }
  CALVEX_TRY(update::replaceFileWithCopy(lkg, o_.agent, o_.agent + std::string(kRestoreSuffix), 0755));
  std::string to = versionOf(o_.agent);
  // The restored binary names the version rolled back to; the marker's previous version stands in
  // when it answers nothing.
  if (to.empty()) to = p.PreviousVersion;
  int64_t ts = std::chrono::duration_cast<std::chrono::seconds>(clock_.now().time_since_epoch()).count();
  if (auto st = update::WriteRollbackReport(o_.dataDir, {p.Version, to, reason, ts}); !st) {
    o_.log.error(kMsgRollbackFailed, {{"err", st.error().wrap("write rollback report")}});
  }
  (void)update::ClearPending(o_.dataDir);
  clearState();
  o_.log.warn(kMsgRolledBack, {{"from", p.Version}, {"to", to}, {"reason", reason}});
  return ok();
}

Launcher::Ran Launcher::runOnce(const std::optional<update::Pending>& pending, Duration budget) {
  Ran ran;
  process::SpawnOptions so;
  so.path = o_.agent;
  so.args = o_.args;
  so.dieWithParent = true;
  auto child = process::Process::spawn(so);
  if (!child) {
    o_.log.error(kMsgStartFailed, {{"agent", o_.agent}, {"err", child.error()}});
    ran.status.code = 127;
    return ran;
  }
  ran.started = true;
  {
    std::lock_guard lk(mu_);
    child_ = &*child;
    if (stopSignal_ != 0) (void)child->signal(stopSignal_);
  }
  const SteadyTime start = clock_.steadyNow();
  Cancelable exited = withCancel(Context());
  process::ExitStatus status;
  // The waiter cancels exited when the child ends, so sleeps on exited.ctx return early.
  std::thread waiter([&] {
    if (auto st = child->wait()) status = *st;
    exited.cancel();
  });
  // A zero budget means no limit. Otherwise a true return is taken as the budget running out
  // before the child exited.
  if (budget > Duration::zero() && clock_.sleepUntil(exited.ctx, start + budget)) {
    // Out of probation time, unless the agent committed meanwhile.
    auto now = update::ReadPending(o_.dataDir);
    // The marker is read again: if the agent committed, or another version is now pending, it
    // keeps running.
    if (pending && now && now->Version == pending->Version) {
      o_.log.warn(kMsgOutOfTime, {{"version", pending->Version}, {"limit", formatDuration(o_.probationLimit)}});
      {
        std::lock_guard lk(mu_);
        (void)child->signal(SIGTERM);
      }
      if (clock_.sleep(exited.ctx, o_.stopGrace)) {
        std::lock_guard lk(mu_);
        (void)child->signal(SIGKILL);
      }
    }
  }
  exited.ctx.wait();
  waiter.join();
  {
    std::lock_guard lk(mu_);
    child_ = nullptr;
  }
  ran.status = status;
  ran.took = clock_.steadyNow() - start;
  return ran;
}

int Launcher::Run() {
  for (;;) {
    if (stop_.ctx.done()) return 0;
    auto pending = update::ReadPending(o_.dataDir);
    Decision d = decide(pending, loadState(o_.dataDir), o_.maxStarts, o_.probationLimit);
    if (d.rollBack) {
      // A failed rollback is logged and the agent starts as it is, with no start counted and no
      // budget; the next loop decides again.
      if (auto st = rollBack(*pending, d.reason); !st) {
        o_.log.error(kMsgRollbackFailed, {{"err", st.error()}});
        if (stop_.ctx.done()) return 0;
        // Start the agent as it is, and try again after its next exit.
        d = Decision{};
        if (!clock_.sleep(stop_.ctx, o_.restartPause)) return 0;
      } else {
        continue;
      }
    }
    if (pending && !d.rollBack && d.next.Starts > 0) {
      saveState(d.next);
    } else if (!pending) {
      clearState();
    }
    o_.log.info(kMsgStarting, {{"agent", o_.agent}, {"pending", pending ? pending->Version : std::string()},
                               {"start", d.next.Starts}});
    Ran ran = runOnce(pending, d.budget);
    o_.log.info(kMsgExited, {{"status", ran.status.describe()}});

    int stopSignal;
    {
      std::lock_guard lk(mu_);
      stopSignal = stopSignal_;
    }
    if (stopSignal != 0) return exitCode(ran.status);

    if (pending && d.next.Starts > 0) {
      // The state is read again, and the time is added only if it still counts for the same
      // version.
      State after = loadState(o_.dataDir);
      if (after.Version == pending->Version) {
        after.ProbationMS += millis(ran.took);
        saveState(after);
      }
    }
    // A marker gone after the run means the agent committed, so the launcher exits with the
    // agent's status.
    if (!update::ReadPending(o_.dataDir)) {
      // Committed, or nothing was pending: nothing left to count.
      clearState();
      return exitCode(ran.status);
    }
    // An update is pending: a new one just installed, or one still on
    // probation. Start again (at once after a clean stop).
    if (!ran.status.success() && !clock_.sleep(stop_.ctx, o_.restartPause)) return exitCode(ran.status);
  }
}

}  // namespace calvex::launcher
