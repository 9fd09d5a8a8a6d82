/*
 * Implements the child record's request counting and answer times, the environment a server child
 * starts with, its spawn, and the detached thread that reaps it. spawnChild starts the process and
 * then watchExit. If the watch cannot start, the process goes to killUnwatched so it still gets
 * reaped. Within this file only the watch thread and killUnwatched wait on a process; others look
 * at done. A mutex guards the counters and exit text, while lastAnswer_ is an atomic updated
 * without it.
 */
#include "services/agent/internal/runtime/children/child.h"

#include <unistd.h>

#include <system_error>
#include <thread>
#include <vector>

#include "packages/core/pathutil.h"

namespace calvex::runtime {

namespace {

constexpr std::string_view kLdLibraryPath = "LD_LIBRARY_PATH";

}  // namespace

// Every entry but LD_LIBRARY_PATH is copied unchanged, and the path is rebuilt with the program's
// directory first, then the non-empty elements of each LD_LIBRARY_PATH entry in order. For
// example, "/opt/ls/llama-server" with {"PATH=/bin","LD_LIBRARY_PATH=/a::/b"} gives
// {"PATH=/bin","LD_LIBRARY_PATH=/opt/ls:/a:/b"}.
std::vector<std::string> serverEnvironment(const std::string& program, const std::vector<std::string>& env) {
  std::vector<std::string> elems;
  if (std::string d = dirOf(program); !d.empty()) elems.push_back(std::move(d));
  std::vector<std::string> out;
  out.reserve(env.size() + 1);
  const std::string prefix = std::string(kLdLibraryPath) + "=";
  for (const auto& kv : env) {
    if (!kv.starts_with(prefix)) {
      out.push_back(kv);
      continue;
    }
    std::string_view rest = std::string_view(kv).substr(prefix.size());
    // Empty pieces, as from "a::b" or a trailing colon, are skipped.
    while (!rest.empty()) {
      size_t colon = rest.find(':');
      std::string_view e = rest.substr(0, colon);
      if (!e.empty()) elems.emplace_back(e);
      // With no colon left, the whole remainder is consumed and the loop ends.
      rest.remove_prefix(colon == std::string_view::npos ? rest.size() : colon + 1);
    }
  }
  // With no directory and no elements, no LD_LIBRARY_PATH entry is written at all.
  if (!elems.empty()) {
    std::string v = prefix;
    for (size_t i = 0; i < elems.size(); ++i) v += (i ? ":" : "") + elems[i];
    out.push_back(std::move(v));
  }
  return out;
}


using namespace std::chrono_literals;

std::string Child::exitText() const {
  std::lock_guard lk(mu_);
  return exitText_;
}

// A moved-from Request holds null and leaves the count alone.
Child::Request::~Request() {
  if (!c_) return;
  std::lock_guard lk(c_->mu_);
  --c_->requests_;
}

// requests_ falls again when the Request is destroyed, but begun_ only grows, so a waiter still
// sees a request that has already ended; the notify comes after the lock is released.
Child::Request Child::beginRequest() {
  {
    std::lock_guard lk(mu_);
    ++requests_;
    ++begun_;
  }
  requested_.notify_all();
  return Request(this);
}

int64_t Child::requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

// Keeps the latest time: a failed exchange reloads seen, and the loop stops once the value is
// already at or past t, so an older note never moves it back.
void Child::noteAnswer(SteadyTime t) {
  SteadyTime seen = lastAnswer_.load();
  while (seen < t && !lastAnswer_.compare_exchange_weak(seen, t)) {
  }
}

// seen is the caller's cursor, set to the current count on return, so several requests between
// calls wake the caller only once.
bool Child::waitForRequest(const Context& ctx, uint64_t& seen) {
  std::unique_lock lk(mu_);
  if (!waitUntil(ctx, requested_, lk, [&] { return begun_ != seen; })) return false;
  seen = begun_;
  return true;
}

// The thread holds a shared_ptr, so the Child outlives every other holder. exitText_ is written
// under the lock before done is raised, so whoever sees done can read how the process ended.
Status watchExit(const std::shared_ptr<Child>& child) {
  try {
    std::thread([child] {
      auto st = child->cmd.wait();
      {
        std::lock_guard lk(child->mu_);
        child->exitText_ = st ? st->describe() : st.error().message();
      }
      child->done.raise();
    }).detach();
  } catch (const std::system_error& e) {
    // std::thread throws system_error when no thread can be started.
    return fail(errorf("watch {} for {}: {}", child->server, child->id, e.what()));
  }
  return ok();
}

namespace {

// Children killed without a watch that had not ended when last looked at.
// Never destroyed: a Process that goes waits for its child.
struct Unreaped {
  std::mutex mu;
  std::vector<process::Process> procs;
};
Unreaped& leftUnreaped() {
  static auto* u = new Unreaped();
  return *u;
}

}  // namespace

// Each call first drops earlier leftovers whose tryWait fails or reports an exit.
void killUnwatched(process::Process proc, const Clock& clock, Duration limit) {
  auto& u = leftUnreaped();
  {
    std::lock_guard lk(u.mu);
    std::erase_if(u.procs, [](process::Process& p) {
      auto st = p.tryWait();
      return !st || st->has_value();
    });
  }
  // A process with no pid was never started and has nothing to signal.
  if (proc.pid() <= 0) return;
  (void)proc.signal(SIGKILL);
  const SteadyTime deadline = clock.steadyNow() + limit;
  for (;;) {
    auto st = proc.tryWait();
    if (!st || st->has_value()) return;
    const SteadyTime now = clock.steadyNow();
    // Polls every 10 ms until the deadline, so a 5 s limit means at most about 500 polls; a sleep
    // that fails also ends the wait.
    if (now >= deadline || !clock.sleepUntil(Context(), std::min(now + 10ms, deadline))) break;
  }
  // A process still running is kept, so a later call can reap it.
  std::lock_guard lk(u.mu);
  u.procs.push_back(std::move(proc));
}

// The child's stdout goes to the agent's stderr descriptor. The pid is recorded only once the
// watch runs, so a failed start leaves no registry entry.
Status spawnChild(const std::shared_ptr<Child>& child, ChildCommand cmd, const PidRegistry& pids,
                  const Clock& clock) {
  auto proc = process::Process::spawn({.path = std::move(cmd.program),
                                       .args = std::move(cmd.args),
                                       .env = std::move(cmd.env),
                                       .stdinMode = process::Stdio::kNull,
                                       .stdoutMode = process::Stdio::kFd,
                                       .stderrMode = process::Stdio::kInherit,
                                       .stdoutFd = STDERR_FILENO,
                                       .newProcessGroup = true,
                                       .dieWithParent = true});
  if (!proc) return fail(proc.error().wrap(fmt::format("start {}", child->server)));
  child->cmd = std::move(*proc);
  if (auto watched = watchExit(child); !watched) {
    killUnwatched(std::move(child->cmd), clock, kUnwatchedKillLimit);
    return fail(watched.error().wrap(fmt::format("start {}", child->server)));
  }
  pids.record(child->cmd.pid(), child->id, child->port, child->server);
  return ok();
}

}  // namespace calvex::runtime
