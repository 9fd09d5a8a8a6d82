#include "services/agent/internal/localapi/server.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>

#include "packages/core/wakeup.h"
#include "services/agent/internal/localapi/connections.h"
#include "services/agent/internal/localapi/listener.h"

namespace calvex::localapi {

Server::Server(std::string socketPath, StatusProvider status, ModelsProvider models, AccountProvider account,
               ServerOptions opts)
    : path_(std::move(socketPath)),
      router_(std::move(status), std::move(models), std::move(account)),
      opts_(opts) {}

calvex::Status Server::Serve(const Context& ctx) {
  const Clock& clock = *opts_.clock;
  auto stop = Wakeup::open();
  if (!stop) return fail(stop.error().wrap("control socket"));
  auto listener = Listener::open(path_);
  if (!listener) return fail(listener.error());
  auto onStop = ctx.onCancel([w = &*stop] { w->signal(); });

  ExchangeLimits limits{opts_.headerTimeout, opts_.writeTimeout};
  auto conns = ConnectionSet::make(
      opts_.maxConnections,
      [this, limits, &clock](ConnectionSet::Connection& c) { serveConnection(c, router_, limits, clock); }, clock);
  if (!conns) return fail(conns.error().wrap("control socket"));
  ConnectionSet& set = **conns;

  calvex::Status result;
  Duration pause = Duration::zero();
  while (!ctx.done()) {
    // While the set is full, new connections wait in the listen queue.
    bool full = set.full();
    pollfd p[3] = {{stop->fd(), POLLIN, 0}, {set.finished(), POLLIN, 0}, {full ? -1 : listener->fd(), POLLIN, 0}};
    if (::poll(p, 3, -1) < 0) {
      if (errno == EINTR) continue;
      result = fail(errnoError(errno, "control socket poll"));
      break;
    }
    if (p[0].revents) break;
    if (p[1].revents) set.reap();
    if (p[2].revents & (POLLERR | POLLNVAL)) {
      result = fail(errorf("accept unix {}: listener failed", path_));
      break;
    }
    if (!(p[2].revents & POLLIN)) continue;
    auto a = listener->accept();
    if (a.kind == Listener::Accepted::kConnection) {
      pause = Duration::zero();
      (void)set.add(a.fd);  // without a thread to serve it, the client is dropped
    } else if (a.kind == Listener::Accepted::kTemporary) {
      // Out of descriptors and the like: the connection stays queued; try
      // again after a pause that grows while the failures go on.
      pause = std::clamp(pause * 2, kAcceptPauseMin, kAcceptPauseMax);
      clock.sleep(ctx, pause);
    } else if (a.kind == Listener::Accepted::kFatal) {
      result = fail(a.err);
      break;
    }
  }

  // Stop taking connections, then give requests under way the grace period.
  listener->close();
  onStop.reset();
  set.closeAll(opts_.shutdownGrace);
  return result;
}

}  // namespace calvex::localapi
