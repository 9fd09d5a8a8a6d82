// The enrollment on disk as the short commands report it: the identity in
// the data directory's credential store and `status --json`'s text. Kept
// apart from the rest of the command line so that a program that only
// reports (the start-up floors of scripts/bench/ctl) links nothing else.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "packages/core/result.h"
#include "services/agent/internal/config/config.h"
#include "services/agent/internal/identity/identity.h"

namespace calvex::agent {

// This node's identity, created on first use.
Result<std::shared_ptr<identity::Identity>> loadIdentity(const config::Config& cfg);

// `status --json`: one two-space indented JSON object with "enrolled",
// "node_id", "hub_url", "engine" and "data_dir", then a newline.
std::string statusJSON(const identity::Identity& id, const config::Config& cfg);
Status printStatusJSON(const identity::Identity& id, const config::Config& cfg, std::FILE* out);

// `status --json`'s text for the configuration as loaded (loaded: how its
// loading went, whose failure is the answer's), the identity loaded here.
Result<std::string> statusJSONOnDisk(const Status& loaded, const config::Config& cfg);

}  // namespace calvex::agent
