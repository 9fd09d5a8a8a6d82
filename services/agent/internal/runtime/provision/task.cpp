/*
 * Runs engine provisioning on a background thread and publishes its progress. start launches run
 * once; run sweeps leftovers of dead processes, stops early when haveServer reports a server,
 * settles the manifest URL and the release key once, then repeats attempt with a growing backoff
 * until one succeeds or life_ is cancelled. The status lives under mu_: status() copies it and
 * update changes it and then reports the copy to onStatus. The destructor cancels life_ and joins
 * the thread.
 */
#include "services/agent/internal/runtime/provision/task.h"

#include "services/agent/internal/runtime/provision/engine_dir.h"
#include "services/agent/internal/runtime/provision/manifest_url.h"
#include "services/agent/internal/update/manifest.h"

namespace calvex::runtime {

EngineProvisioner::EngineProvisioner(EngineProvisionerOptions o)
    : o_(std::move(o)),
      ownHTTP_([this] {
        http::Options h = engineHTTPOptions();
        h.caFile = o_.caFile;
        return h;
      }()),
      life_(withCancel(Context())) {}

EngineProvisioner::~EngineProvisioner() {
  // Cancelling first lets a backoff sleep or a running ProvisionEngine return, so the join does
  // not wait out a whole attempt.
  life_.cancel();
  if (thread_.joinable()) thread_.join();
}

void EngineProvisioner::start() {
  // A second start does nothing while the thread exists.
  if (thread_.joinable()) return;
  thread_ = std::thread([this] { run(); });
}

EngineProvisionStatus EngineProvisioner::status() const {
  std::lock_guard lk(mu_);
  return status_;
}

void EngineProvisioner::update(const std::function<void(EngineProvisionStatus&)>& change) {
  EngineProvisionStatus now;
  {
    std::lock_guard lk(mu_);
    change(status_);
    now = status_;
  }
  // onStatus runs outside the lock on a copy, so the callback may call status() without
  // deadlocking.
  if (o_.onStatus) o_.onStatus(now);
}

void EngineProvisioner::markDone() {
  update([](EngineProvisionStatus& s) {
    s = EngineProvisionStatus{};
    s.Done = true;
  });
}

void EngineProvisioner::run() {
  const Context& ctx = life_.ctx;
  auto removed = sweepEngineLeftovers(o_.engineDir, o_.tempDir);
  if (!removed.empty()) o_.log.info(kMsgProvisionSwept, {{"paths", removed}});

  if (o_.haveServer && o_.haveServer()) return markDone();

  // What the agent's settings fix for its whole run: a failure here would
  // fail every attempt the same way, so it is said once.
  auto giveUp = [&](const Error& err) {
    o_.log.warn(kMsgProvisionOff, {{"err", err}});
    update([&](EngineProvisionStatus& s) { s.LastError = err.message(); });
  };
  process::HostCommandRunner own(o_.environment, *o_.clock);
  process::CommandRunner& runner = o_.runner ? *o_.runner : own;
  auto url = resolveEngineManifestURL(ctx, o_.manifestURL, o_.hubURL, o_.host, runner);
  if (!url) return giveUp(url.error().wrap("engine provision: manifest url"));
  o_.log.info(kMsgProvisioning, {{"manifest", *url}});
  if (o_.publicKey.empty()) return giveUp(Error(kErrNoReleaseKey).wrap("engine provision"));
  if (!update::decodePublicKey(o_.publicKey)) return giveUp(Error(kErrInvalidReleaseKey).wrap("engine provision"));

  Duration backoff = kProvisionFirstBackoff;
  for (;;) {
    if (attempt(*url, backoff)) return;
    // sleep returns false when ctx is cancelled, which ends the loop without another attempt.
    if (!o_.clock->sleep(ctx, backoff)) return;
    // Doubling stops once backoff reaches the limit, so the last value can be up to twice that
    // limit.
    if (backoff < kProvisionBackoffDoublingLimit) backoff *= 2;
  }
}

bool EngineProvisioner::attempt(const std::string& url, Duration backoff) {
  const Context& ctx = life_.ctx;
  // Checked again before every attempt, so a server found meanwhile ends the retries.
  if (o_.haveServer && o_.haveServer()) {
    markDone();
    return true;
  }
  ProvisionOptions po{
      .publicKey = o_.publicKey,
      .manifestURL = url,
      .engineDir = o_.engineDir,
      .tempDir = o_.tempDir,
      .host = o_.host,
      .pinnedVersion = o_.pinnedVersion,
      .http = o_.http ? o_.http : &ownHTTP_,
      .clock = o_.clock,
      .progress =
          [&](std::string_view phase, int64_t doneMB, int64_t totalMB) {
            update([&](EngineProvisionStatus& s) {
              s.Phase = std::string(phase);
              s.DoneMB = doneMB;
              s.TotalMB = totalMB;
            });
          },
  };
  auto actx = withTimeout(ctx, kProvisionAttemptTimeout, *o_.clock);
  auto bin = ProvisionEngine(actx.ctx, po);
  actx.cancel();
  // On shutdown the failure is neither logged nor recorded; returning true just stops the loop.
  if (ctx.done()) return true;  // the owner is going away
  if (bin) {
    o_.log.info(kMsgProvisioned, {{"bin", *bin}});
    markDone();
    return true;
  }
  o_.log.warn(kMsgProvisionRetry, {{"err", bin.error()}, {"backoff", backoff}});
  // Clears the progress of the failed attempt so the status does not show a stale download.
  update([&](EngineProvisionStatus& s) {
    s.Phase.clear();
    s.DoneMB = s.TotalMB = 0;
    s.LastError = bin.error().message();
  });
  return false;
}

}  // namespace calvex::runtime
