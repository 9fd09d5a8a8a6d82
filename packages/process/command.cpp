#include "packages/process/command.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "packages/core/wakeup.h"

namespace calvex::process {

namespace {

// Reads what is there into buf up to limit; the rest is dropped. Returns
// false at end of stream or on a read error.
bool drain(int fd, std::string& buf, size_t limit, bool& truncated) {
  char chunk[16384];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    if (n == 0) return false;
    size_t room = limit > buf.size() ? limit - buf.size() : 0;
    size_t keep = std::min(room, static_cast<size_t>(n));
    buf.append(chunk, keep);
    if (keep < static_cast<size_t>(n)) truncated = true;
    return true;  // one read per readiness, then back to poll
  }
}

int pollTimeoutMs(const Context& ctx, int cap) {
  auto left = ctx.remaining();
  if (!left) return cap;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(*left).count();
  if (ms < 0) ms = 0;
  if (cap >= 0 && ms > cap) ms = cap;
  return static_cast<int>(ms);
}

}  // namespace

Result<CommandOutput> HostCommandRunner::run(const Context& parent, const Command& cmd) {
  const Environment env = cmd.env ? Environment(*cmd.env) : env_;
  auto path = findProgram(cmd.name, env.get("PATH"));
  if (!path) return fail(path.error());

  Cancelable scoped = cmd.timeout ? withTimeout(parent, *cmd.timeout, clock_) : withCancel(parent);
  const Context& ctx = scoped.ctx;
  if (ctx.done()) return fail(ctx.err());

  // Cancellation wakes the poll below.
  auto wake = Wakeup::open();
  if (!wake) return fail(wake.error().wrap(cmd.name));

  SpawnOptions opts;
  opts.path = *path;
  opts.argv0 = cmd.name;
  opts.args = cmd.args;
  opts.env = env.entries();
  opts.stdinMode = Stdio::kNull;
  opts.stdoutMode = Stdio::kPipe;
  opts.stderrMode = Stdio::kPipe;
  opts.newProcessGroup = true;
  auto proc = Process::spawn(opts);
  if (!proc) return fail(proc.error());
  UniqueFd out = proc->takeStdout();
  UniqueFd err = proc->takeStderr();

  auto reg = ctx.onCancel([w = &*wake] { w->signal(); });

  CommandOutput res;
  // Deadline passed or cancelled while the program runs: kill its group and
  // reap it, then report why.
  auto abort = [&]() -> Result<CommandOutput> {
    (void)proc->signal(SIGKILL);
    out.reset();
    err.reset();
    (void)proc->wait();
    return fail(ctx.err());
  };

  while (out || err) {
    pollfd fds[3];
    int n = 0;
    fds[n++] = {wake->fd(), POLLIN, 0};
    int outIdx = -1, errIdx = -1;
    if (out) { outIdx = n; fds[n++] = {out.get(), POLLIN, 0}; }
    if (err) { errIdx = n; fds[n++] = {err.get(), POLLIN, 0}; }
    int r = ::poll(fds, static_cast<nfds_t>(n), pollTimeoutMs(ctx, -1));
    if (r < 0 && errno != EINTR) {
      int e = errno;
      (void)proc->signal(SIGKILL);
      (void)proc->wait();
      return fail(errnoError(e, cmd.name + ": poll"));
    }
    if (ctx.done()) return abort();
    if (r <= 0) continue;
    if (outIdx >= 0 && fds[outIdx].revents) {
      if (!drain(out.get(), res.out, cmd.maxOutput, res.outTruncated)) out.reset();
    }
    if (errIdx >= 0 && fds[errIdx].revents) {
      if (!drain(err.get(), res.err, cmd.maxOutput, res.errTruncated)) err.reset();
    }
  }

  // Both streams closed: the program has ended or is about to. Something it
  // started may hold on; keep honouring the deadline while waiting.
  int pauseMs = 0;
  for (;;) {
    auto st = proc->tryWait();
    if (!st) return fail(st.error());
    if (*st) {
      res.status = **st;
      return res;
    }
    if (ctx.done()) return abort();
    pollfd w{wake->fd(), POLLIN, 0};
    pauseMs = std::min(pauseMs * 2 + 1, 50);
    ::poll(&w, 1, pollTimeoutMs(ctx, pauseMs));
    if (ctx.done()) return abort();
  }
}

Result<std::string> output(CommandRunner& runner, const Context& ctx, const Command& cmd) {
  auto r = runner.run(ctx, cmd);
  if (!r) return fail(r.error());
  if (!r->status.success()) {
    return fail(Error::withDetail(ExitError{r->status, r->err}, r->status.describe()));
  }
  return std::move(r->out);
}

}  // namespace calvex::process
