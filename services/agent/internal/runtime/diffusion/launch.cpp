/*
 * Resolves the sd-server program, takes a port, spawns the child with its arguments and
 * environment, then waits in the shared readiness loop before returning the server. A failure to
 * resolve the program or take a port returns before anything is spawned. After spawning, the
 * readiness seams let waitUntilReady kill and unregister the child if it exits or never answers.
 */
#include "services/agent/internal/runtime/diffusion/launch.h"

#include <signal.h>

#include "packages/process/environment.h"
#include "services/agent/internal/runtime/children/readiness.h"
#include "services/agent/internal/runtime/diffusion/command.h"
#include "services/agent/internal/runtime/diffusion/server_http.h"

namespace calvex::runtime {

namespace {

// Gives the value of the first PATH entry in env, or empty when there is none, so the program is
// looked up on the children's PATH.
std::string pathOf(const std::vector<std::string>& env) {
  for (const auto& e : env) {
    if (e.starts_with("PATH=")) return e.substr(5);
  }
  return "";
}

}  // namespace

Result<std::shared_ptr<DiffusionServer>> startDiffusionServer(const Context& ctx, const ServerLauncher& launcher,
                                                              const std::string& id, const std::string& modelPath,
                                                              const SharedAssets& assets, const DiffusionConfig& cfg,
                                                              const DiffusionLaunch& how) {
  // The library path is led by the program's own directory, so a bare name
  // is resolved here rather than by the exec.
  auto program = process::findProgram(how.program, pathOf(how.env));
  if (!program) return fail(program.error().wrap(fmt::format("start {}", kSDServerName)));
  auto lease = launcher.ports()->take();
  // When no port can be leased, nothing has been spawned yet, so the error is returned unchanged.
  if (!lease) return fail(lease.error());

  auto server = std::make_shared<DiffusionServer>();
  server->id = id;
  server->port = lease->port();
  server->server = std::string(kSDServerName);
  // The server keeps nothing worth a graceful end.
  server->stopSignal = SIGKILL;
  server->lease = std::move(*lease);
  server->base = diffusionBaseURL(server->port);
  server->client = std::make_shared<http::Client>(http::Options::withTimeout(kDiffusionRequestLimit));
  launcher.logger().info("starting sd-server", {{"model", id}, {"port", server->port}});
  CALVEX_TRY(spawnChild(server,
                        {.program = *program,
                         .args = buildDiffusionServerArgs(server->port, modelPath, assets, cfg.steps, cfg.cfgScale,
                                                          cfg.sampler),
                         .env = serverEnvironment(*program, how.env)},
                        launcher.registry(), launcher.clock()));
  // The seams below capture locals and the server by reference, so they are valid only during the
  // waitUntilReady call that follows.
  const pid_t pid = server->cmd.pid();
  ReadinessSeams seams{
      .probe = [&](const Context& c) { return probeDiffusionServer(c, *server->client, server->base); },
      .exited = [&] { return server->done.raised(); },
      .kill = [&] { launcher.killAndForget(*server); },
      .forget = [&] { launcher.registry().forget(pid); },
      .eachRound = {},
      .onReady = {},
  };
  // firstGap and longestGap are the same value, so the probe interval stays fixed rather than
  // backing off.
  CALVEX_TRY(waitUntilReady(ctx, id, seams, launcher.clock(),
                            ReadinessOptions{.server = kSDServerName,
                                             .timeout = how.readyTimeout,
                                             .probeLimit = kReadyProbeLimit,
                                             .firstGap = how.probeGap,
                                             .longestGap = how.probeGap}));
  // A ready server is marked as both used and answered at the same steady instant.
  const SteadyTime now = launcher.clock().steadyNow();
  server->lastUsed = now;
  server->noteAnswer(now);
  return server;
}

}  // namespace calvex::runtime
