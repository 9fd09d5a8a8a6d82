/*
 * Schedules and runs agent updates. selfUpdateLoop waits for either its timer or a hub directive,
 * fetches a manifest and passes it to Updater::apply; after an install it drains jobs and calls
 * stop. commitOnHealthy polls the hub connection and commits the pending version once the
 * connection has lasted long enough. runUpdate is the one-shot command path. All three build the
 * Updater through updaterFor and take time from clockOf, so a supplied clock drives every wait.
 */
#include "services/agent/internal/update/schedule.h"

#include <algorithm>

#include "packages/core/duration.h"
#include "packages/http/client.h"
#include "services/agent/internal/service/service.h"
#include "services/agent/internal/update/apply_lock.h"
#include "services/agent/internal/update/commit.h"
#include "services/agent/internal/update/pending.h"
#include "services/agent/internal/update/version.h"

namespace calvex::update {

namespace {

// A null env.clock means the real clock.
const Clock& clockOf(const SelfUpdateEnv& env) { return env.clock ? *env.clock : realClock(); }

// dataDir and clock always come from here; a supplied environment or HTTP client is kept, and an
// empty environment falls back to cfg.Env.
Result<Updater> updaterFor(const config::Config& cfg, const SelfUpdateEnv& env) {
  UpdaterOptions o = env.updater;
  o.dataDir = cfg.DataDir;
  o.clock = &clockOf(env);
  if (o.environment.entries().empty()) o.environment = cfg.Env;
  if (!o.http) {
    http::Options h;  // no overall time limit: the context bounds each request
    h.caFile = cfg.CAFile;
    o.http = std::make_shared<http::Client>(h);
  }
  return NewUpdater(cfg.UpdatePubKey, env.version, *env.executable, std::move(o));
}

// Pauses contribution and waits until no job is in flight, at most limit.
void drainJobs(const Context& ctx, JobDrain* drain, Duration limit, const Clock& clock,
               const telemetry::Logger& log) {
  // With no drain the agent stops at once, without pausing contribution.
  if (!drain) return;
  drain->PauseContribution();
  SteadyTime until = clock.steadyNow() + limit;
  bool said = false;
  for (;;) {
    int64_t n = drain->Inflight();
    // The drain ends when no job runs or the limit passes; with the 3-minute limit and 1-second
    // poll, that is about 180 checks at most.
    if (n <= 0 || clock.steadyNow() >= until) return;
    // The draining message is logged only on the first pass that finds jobs.
    if (!said) {
      log.info(kMsgDraining, {{"inflight", n}, {"limit", formatDuration(limit)}});
      said = true;
    }
    // Each sleep ends at the sooner of the limit or the next poll; a false return ends the drain
    // early.
    if (!clock.sleepUntil(ctx, std::min(until, clock.steadyNow() + kDrainPoll))) return;
  }
}

}  // namespace

std::string versionedManifestURL(std::string_view url, std::string_view version) {
  if (url.ends_with(".json")) url.remove_suffix(5);
  return fmt::format("{}-{}.json", url, withoutLeadingV(version));
}

bool applySelfUpdate(const Context& parent, Updater& u, const std::string& manifestURL, const telemetry::Logger& log) {
  // cancel lives to the end of the function, so one 5-minute timeout covers both the fetch and the
  // apply.
  auto [ctx, cancel] = withTimeout(parent, kCheckTimeout, u.clock());
  auto m = FetchManifest(ctx, u.httpClient(), manifestURL);
  if (!m) {
    log.warn(kMsgCheckFailed, {{"err", m.error()}});
    return false;
  }
  // Only a strictly newer version goes on; an equal or older one is skipped without logging.
  if (compareVersions(m->Version, u.currentVersion()) <= 0) return false;
  auto r = u.apply(ctx, false, *m);
  if (!r) {
    log.warn(kMsgApplyFailed, {{"version", m->Version}, {"err", r.error()}});
    return false;
  }
  // apply succeeded but installed nothing, which is not logged.
  if (!*r) return false;
  log.info(kMsgInstalled, {{"version", m->Version}, {"previous", u.currentVersion()}});
  return true;
}

bool applyDirectedUpdate(const Context& parent, Updater& u, const std::string& manifestURL, const std::string& target,
                         const telemetry::Logger& log) {
  // The target comes from the hub and goes into a URL: only a plain
  // version may.
  if (!isVersionToken(target)) {
    log.warn(kMsgDirectedTargetRefused, {{"target", target}, {"err", "not a version"}});
    return false;
  }
  auto [ctx, cancel] = withTimeout(parent, kCheckTimeout, u.clock());
  std::string url = versionedManifestURL(manifestURL, target);
  auto m = FetchManifest(ctx, u.httpClient(), url);
  if (!m) {
    log.warn(kMsgDirectedFetchFailed, {{"url", http::redactURL(url)}, {"err", m.error()}});
    return false;
  }
  // Only the running version itself is skipped, so an older target goes on, unlike the forward
  // check.
  if (m->Version == u.currentVersion()) return false;
  auto r = u.apply(ctx, true, *m, target);
  if (!r) {
    log.warn(kMsgDirectedApplyFailed, {{"version", m->Version}, {"err", r.error()}});
    return false;
  }
  if (!*r) return false;
  log.info(kMsgDirectedInstalled, {{"version", m->Version}, {"previous", u.currentVersion()}});
  return true;
}

void selfUpdateLoop(const Context& ctx, const config::Config& cfg, const SelfUpdateEnv& env,
                    const std::function<void()>& stop, UpdateChannel& directives, JobDrain* drain,
                    Duration drainLimit) {
  const telemetry::Logger& log = env.log;
  const Clock& clock = clockOf(env);
  if (service::isBundled(env.managedEnv, env.executable)) {
    log.info(kMsgDisabledBundle);
    return;
  }
  if (cfg.UpdateURL.empty() || env.version.find("dev") != std::string::npos || !env.executable) return;
  auto u = updaterFor(cfg, env);
  if (!u) {
    log.warn(kMsgDisabled, {{"err", u.error()}});
    return;
  }
  if (!u->Enabled()) return;
  Duration interval = cfg.UpdateInterval > Duration::zero() ? cfg.UpdateInterval : kDefaultInterval;
  log.info(kMsgEnabled, {{"interval", formatDuration(interval)}, {"url", http::redactURL(cfg.UpdateURL)}});

  // The first check comes at the sooner of interval and 5 minutes: with the 6h default, 5 minutes
  // after start; with a 1-minute interval, after 1 minute.
  SteadyTime due = clock.steadyNow() + std::min(interval, kFirstCheckCap);
  // The wait ends at the timer or with the run; one per timer, so that a
  // stream of directives does not pile up timers.
  std::optional<Cancelable> wait;
  SteadyTime waitDue{};
  for (;;) {
    // The deadline context is rebuilt only when due moves, so directives that leave due unchanged
    // reuse the same timer.
    if (!wait || waitDue != due) {
      wait.emplace(withDeadline(ctx, due, clock));
      waitDue = due;
    }
    // A nullopt here is handled as the timer firing, after ruling out the end of the run below.
    std::optional<protocol::UpdateDirective> d = directives.take(wait->ctx);
    // This tells a run that has ended apart from a timer that has fired, since both end the wait.
    if (ctx.done()) return;
    bool installed = false;
    if (!d) {
      installed = applySelfUpdate(ctx, *u, cfg.UpdateURL, log);
      // Only a scheduled check moves due forward; the directive paths leave it, so the next
      // scheduled check keeps its time.
      if (!installed) due = clock.steadyNow() + interval;
    } else if (d->AllowDowngrade) {
      installed = applyDirectedUpdate(ctx, *u, cfg.UpdateURL, d->TargetVersion, log);
    } else {
      // Without leave to go back, a directive only asks for the ordinary
      // forward check, whatever its target.
      installed = applySelfUpdate(ctx, *u, cfg.UpdateURL, log);
    }
    if (installed) {
      log.info(kMsgApplied);
      // Jobs drain before stop, so work already in flight can finish before the run ends.
      drainJobs(ctx, drain, drainLimit, clock, log);
      stop();
      return;
    }
  }
}

void commitOnHealthy(const Context& ctx, const std::string& dataDir, const SelfUpdateEnv& env,
                     const HubConnection& hub, Duration probation) {
  const telemetry::Logger& log = env.log;
  const Clock& clock = clockOf(env);
  auto pending = ReadPending(dataDir);
  if (!pending || !env.executable) return;
  // Both sides lose one leading "v", so "v0.15.0" pending matches "0.15.0" running.
  if (withoutLeadingV(pending->Version) != withoutLeadingV(env.version)) {
    log.info(kMsgCommitNotOurs, {{"pending", pending->Version}, {"running", env.version}});
    return;
  }
  for (;;) {
    auto [connected, since] = hub.Connected();
    // since is the start of the current connection in wall time; a reconnect gives a newer since,
    // so probation starts over.
    if (connected && clock.now() - since >= probation) {
      auto r = Commit(dataDir, *env.executable, env.version);
      // Only kErrUpdateInProgress is retried; any other error ends the watcher, and a success that
      // committed nothing ends it without logging.
      if (!r && is(r.error(), kErrUpdateInProgress)) {
        // An update holds the files now; try again at the next poll.
      } else if (!r) {
        log.warn(kMsgCommitFailed, {{"err", r.error()}});
        return;
      } else {
        if (*r) log.info(kMsgCommitted, {{"version", env.version}});
        return;
      }
    }
    // A false return from sleep ends the watcher without committing.
    if (!clock.sleep(ctx, kProbationPoll)) return;
  }
}

Status runUpdate(const Context& parent, const config::Config& cfg, const SelfUpdateEnv& env, std::FILE* out) {
  // Each precondition is checked before any network work, and each gives its own message.
  if (service::isBundled(env.managedEnv, env.executable)) return fail(Error(std::string(kErrUpdateBundled)));
  if (cfg.UpdateURL.empty()) return fail(Error(std::string(kErrNoUpdateURL)));
  if (!env.executable) return fail(Error(std::string(kErrNoExecutable)));
  auto u = updaterFor(cfg, env);
  if (!u) return fail(u.error());
  if (!u->Enabled()) return fail(Error(std::string(kErrUpdatesDisabled)));
  auto [ctx, cancel] = withTimeout(parent, kCheckTimeout, clockOf(env));
  auto m = FetchManifest(ctx, u->httpClient(), cfg.UpdateURL);
  if (!m) return fail(m.error());
  // The manifest goes to apply without the compareVersions gate that applySelfUpdate uses.
  auto r = u->apply(ctx, false, *m);
  if (!r) return fail(r.error());
  env.log.info(kMsgCheckComplete, {{"available", m->Version}, {"current", env.version}});
  // The line is printed whenever apply succeeds, whether or not it installed anything; write and
  // flush errors are ignored.
  std::string line = fmt::format("update: latest={} current={}\n", m->Version, env.version);
  (void)std::fwrite(line.data(), 1, line.size(), out);
  (void)std::fflush(out);
  return ok();
}

}  // namespace calvex::update
