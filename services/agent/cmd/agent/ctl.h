// `agent ctl status|models|account`: one query to the running agent's local
// control API, printed as two-space indented JSON.
//
// `agent ctl poll`: everything the tray app asks on each poll in one
// process, which costs a fraction of starting four: one object with the
// enrollment on disk (as `status --json` prints it) under "enrollment" and
// the three answers under "status", "models" and "account". A part that
// could not be had is left out and its error text is under "errors" with
// the same key; the command succeeds even when no part could be had. When
// the live status times out, models and account are not asked (each would
// wait as long again) and carry its error.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "packages/core/result.h"
#include "services/agent/internal/config/config.h"

namespace calvex::agent {

inline constexpr std::string_view kCtlUsage = "usage: agent ctl status|models|account|poll";
inline constexpr std::string_view kCtlUnreachable = "could not reach a running agent (is `agent run` started?)";

// args: what follows "ctl"; only the first is looked at. enrollment gives
// the `status --json` text; only poll calls it.
Status runCtl(const std::vector<std::string>& args, const config::Config& cfg, std::FILE* out,
              const std::function<Result<std::string>()>& enrollment);

}  // namespace calvex::agent
