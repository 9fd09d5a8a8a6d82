// The agent's entry: subcommand dispatch, the global --data-dir option, the
// preparation each subcommand needs (configuration, logger, credential
// store, identity) and the mapping of outcomes to exit statuses:
//   0  the subcommand succeeded
//   1  it failed; "error: <text>" went to standard error
//   2  the subcommand was missing or unknown; the usage text went to
//      standard output
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "packages/core/result.h"
#include "services/agent/internal/config/config.h"
#include "services/agent/cmd/agent/enrollment.h"
#include "services/agent/internal/identity/identity.h"

namespace calvex::agent {

// The build's version (version.cpp, compiled into each program with its
// own version string).
extern const std::string_view kVersion;

inline constexpr std::string_view kUsage =
    "calvex — Calvex thin client\n"
    "\n"
    "Usage:\n"
    "  agent login            Add this machine via the browser (approve in the portal — no token)\n"
    "  agent enroll [token]   Register with a one-time token (for scripted/bulk setups)\n"
    "  agent run              Connect and maintain the tunnel (heartbeat)\n"
    "  agent status           Show enrollment/config status\n"
    "  agent ctl status       Live status from a running agent (JSON, for the GUI)\n"
    "  agent ctl models       This node's models ∩ central catalog (JSON, for the GUI)\n"
    "  agent ctl account      This node's earnings today + total (JSON, for the GUI)\n"
    "  agent ctl poll         status --json and the three above in one answer (JSON, for the GUI)\n"
    "  agent service <cmd>    Manage the background service: install|uninstall|start|stop|status\n"
    "  agent update           Check for and apply a signed update (CALVEX_UPDATE_URL)\n"
    "  agent version          Print version\n";

// What run says when not enrolled (recognisable as identity::kErrNotEnrolled).
inline constexpr std::string_view kMsgNotEnrolled = "not enrolled; run `agent enroll <token>` first";
// Logged (with "err") for each env file that exists but was not read.
inline constexpr std::string_view kMsgEnvFileIgnored = "env file ignored";

// Where a command writes, the process environment main() read, and how the
// configuration is loaded from it (tests swap these).
struct IO {
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  std::function<Status(config::Config&, const config::LoadOptions&)> loadConfig = config::Load;
  process::Environment environment{};
};

// The value of option name in args: "name value" or "name=value" (possibly
// empty), the first argument that yields one deciding; "" when absent. The
// option stays in args for the subcommand.
std::string flagValue(const std::vector<std::string>& args, std::string_view name);

// The whole program: argv without the program name; returns the exit status.
int Main(const std::vector<std::string>& args, const IO& io = IO());

// Everything after the subcommand is read: preparation and dispatch. Returns
// the exit status on success (0, or 2 after the usage text) or the failure.
Result<int> run(std::string_view sub, const std::vector<std::string>& args, const IO& io);

}  // namespace calvex::agent
