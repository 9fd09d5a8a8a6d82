#include "services/agent/internal/platform/sleep_inhibitor.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "packages/core/text.h"
#include "packages/core/wakeup.h"
#include "packages/process/process.h"

namespace calvex::platform {

namespace {

// Says the hold is granted, then waits for the end of standard input.
constexpr std::string_view kHolderScript = "echo held; exec cat";
// Of what the tool says when it fails, this much is kept for the error.
constexpr size_t kOutputLimit = 4096;

class ToolHold final : public SleepHold {
 public:
  ToolHold(process::Process proc, process::UniqueFd input, process::UniqueFd output)
      : proc_(std::move(proc)), input_(std::move(input)), output_(std::move(output)) {}
  ~ToolHold() override {
    // The end of input lets cat go; the kill makes the end certain and
    // prompt. Either way the tool ends and its hold with it.
    input_.reset();
    (void)proc_.signal(SIGKILL);
    (void)proc_.wait();
  }
  bool alive() const override {
    auto ended = proc_.tryWait();
    return ended && !ended->has_value();
  }

 private:
  mutable process::Process proc_;  // the tool; alive() reaps it once it ended
  process::UniqueFd input_;        // the holder's standard input; never written
  // Its standard output and error, kept open so that a late word from the
  // tool does not kill it.
  process::UniqueFd output_;
};

// The marker on a whole line of its own, whatever the tool said before it.
bool granted(std::string_view said) {
  size_t end = said.rfind('\n');
  if (end == std::string_view::npos) return false;
  for (std::string_view line : splitLines(said.substr(0, end + 1))) {
    if (trimSpace(line) == kHeldMarker) return true;
  }
  return false;
}

// Kills the holder (its whole group) and reaps it.
void discard(process::Process& proc) {
  (void)proc.signal(SIGKILL);
  (void)proc.wait();
}

}  // namespace

HolderTool logindHolder() {
  return {"systemd-inhibit", {"--what=sleep:idle", "--mode=block", "--who=Calvex node", "--why=serving inference jobs"}};
}

HolderTool powerAssertionHolder() { return {"caffeinate", {"-i"}}; }

std::unique_ptr<SleepInhibitor> defaultSleepInhibitor(const process::Environment& env) {
#if defined(__APPLE__)
  return std::make_unique<ToolSleepInhibitor>(powerAssertionHolder(), env);
#else
  return std::make_unique<ToolSleepInhibitor>(logindHolder(), env);
#endif
}

Result<std::unique_ptr<SleepHold>> ToolSleepInhibitor::hold(const Context& parent) {
  auto path = process::findProgram(tool_.name, env_.get("PATH"));
  if (!path) return fail(Error(kErrNoSleepControl, fmt::format("{}: {}", tool_.name, path.error().message())));

  Cancelable scoped = withTimeout(parent, limit_, clock_);
  const Context& ctx = scoped.ctx;
  auto wake = Wakeup::open();
  if (!wake) return fail(wake.error().wrap(tool_.name));
  auto input = process::makePipe();
  if (!input) return fail(input.error().wrap(tool_.name));
  auto output = process::makePipe();
  if (!output) return fail(output.error().wrap(tool_.name));

  process::SpawnOptions opts;
  opts.path = *path;
  opts.env = env_.entries();
  opts.argv0 = tool_.name;
  opts.args = tool_.args;
  opts.args.insert(opts.args.end(), {"sh", "-c", std::string(kHolderScript)});
  opts.stdinMode = process::Stdio::kFd;
  opts.stdinFd = input->read.get();
  opts.stdoutMode = process::Stdio::kFd;
  opts.stdoutFd = output->write.get();
  opts.stderrMode = process::Stdio::kFd;
  opts.stderrFd = output->write.get();
  opts.newProcessGroup = true;
  opts.dieWithParent = true;
  auto proc = process::Process::spawn(opts);
  if (!proc) return fail(proc.error().wrap(tool_.name));
  // Only the holder keeps these ends: its output ends when it does, and its
  // input when this process lets go or dies.
  input->read.reset();
  output->write.reset();

  auto reg = ctx.onCancel([w = &*wake] { w->signal(); });
  std::string said;
  for (;;) {
    if (granted(said)) {
      return std::unique_ptr<SleepHold>(
          std::make_unique<ToolHold>(std::move(*proc), std::move(input->write), std::move(output->read)));
    }
    pollfd fds[2] = {{wake->fd(), POLLIN, 0}, {output->read.get(), POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (ctx.done()) {
      discard(*proc);
      return fail(ctx.err().wrap(fmt::format("{}: waiting for the hold", tool_.name)));
    }
    if (r < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      discard(*proc);
      return fail(errnoError(e, tool_.name + ": poll"));
    }
    if (!fds[1].revents) continue;
    char buf[512];
    ssize_t n = ::read(output->read.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the tool ended without the hold
    if (said.size() < kOutputLimit) said.append(buf, std::min<size_t>(size_t(n), kOutputLimit - said.size()));
  }
  discard(*proc);
  std::string_view why = trimSpace(said);
  if (why.empty()) return fail(Error(kErrNoSleepControl, tool_.name + ": ended without taking the hold"));
  return fail(Error(kErrNoSleepControl, fmt::format("{}: {}", tool_.name, why)));
}

}  // namespace calvex::platform
