// Waiting for a freshly started server child to answer, written against
// small seams so that one loop serves every kind of child (llama-server,
// sd-server).
//
//   started ── child ended ──────────────────────────► forget; "exited during startup"
//      │
//      ├── each round's check fails ─────────────────► kill; its error
//      ▼
//   probe (cut after the probe limit)
//      ├── not yet: wait the gap (doubling up to the
//      │   longest), then again while the deadline
//      │   has not passed ─── deadline passed ───────► kill; "did not become ready"
//      │                  └── ctx ends ──────────────► kill; ctx's error
//      └── ready ── child ended meanwhile ───────────► forget; "exited during startup"
//               └── onReady check fails ─────────────► kill; its error
//               └── otherwise ───────────────────────► ready
//
// The port was free when it was picked, but the child binds it only later:
// whatever answers there may be another program's server that took the port
// in between. So a probe counts as ready only when the answer shows it is
// this child's (a llama-server lists the alias it was started with), and the
// child must still be running after it: a server that finds its port taken
// gives up and exits.
//
// waitUntilReady runs in the loading task and blocks; every wait goes
// through the Clock, and the seams are called from that task only.
#pragma once

#include <functional>
#include <string_view>

#include "packages/core/clock.h"
#include "packages/core/context.h"
#include "packages/core/result.h"

namespace calvex::runtime {

using namespace std::chrono_literals;

// A child that exited before it answered: it could not load its model.
inline const ErrorKind kErrExitedAtStart{"child exited during startup"};

inline constexpr Duration kReadyProbeLimit = 2s;

struct ReadinessSeams {
  // One probe; true when the server answers as ready (and as this child).
  // ctx ends after the probe limit (or with the caller's context), and the
  // probe must return promptly then.
  std::function<bool(const Context& ctx)> probe;
  // True once the child has ended by itself (and has been reaped).
  std::function<bool()> exited;
  // Kills the child and forgets its record; the child is reaped elsewhere.
  std::function<void()> kill;
  // Forgets the record of a child that ended by itself.
  std::function<void()> forget;
  // Optional: run before each probe (a VRAM gate); an error ends the wait.
  std::function<Status()> eachRound;
  // Optional: run once the server is ready (a residency check); an error
  // ends the wait.
  std::function<Status()> onReady;
};

struct ReadinessOptions {
  // Names the child in the messages: "<server> for <id> ...".
  std::string_view server;
  Duration timeout;
  Duration probeLimit = kReadyProbeLimit;
  // Pause after a probe that was not ready; it doubles after each up to
  // longestGap.
  Duration firstGap;
  Duration longestGap;
};

// Returns once the child for model id answers. Errors: "%s for %s exited
// during startup", "%s for %s did not become ready", ctx's error, and those of
// the optional checks; on each the child has been killed or forgotten.
Status waitUntilReady(const Context& ctx, std::string_view id, const ReadinessSeams& seams, const Clock& clock,
                      const ReadinessOptions& opts);

}  // namespace calvex::runtime
