// Engine provisioning for the built-in engine: a node on which the engine
// finds no llama-server (no override, none beside the agent, none in the
// engine directory, none on the search path) installs a signed engine
// bundle by itself, in the background, retrying until it succeeds
// (provision/task.h). Nothing tells the engine when it is done: its next
// lookup finds "<data>/engine/current/llama-server".
#pragma once

#include "packages/telemetry/logger.h"
#include "services/agent/internal/config/config.h"
#include "services/agent/internal/runtime/builtin/builtin.h"

namespace calvex::runtime {

// Called once when the built-in engine is built, after stray reaping: when
// the engine finds no llama-server, starts the provisioning task, owned by
// the engine, with the release key, manifest URL, hub URL, data and
// temporary directories of cfg. Returns at once.
void maybeProvisionEngine(BuiltinEngine& engine, const config::Config& cfg, const telemetry::Logger& log);

}  // namespace calvex::runtime
