// `agent status` in text form: hub, data directory, enrollment, fingerprint
// and the machine's hardware, one labelled line each. Never contacts the hub.
#pragma once

#include <cstdio>

#include "packages/core/result.h"
#include "services/agent/internal/config/config.h"
#include "services/agent/internal/identity/identity.h"

namespace calvex::agent {

// Inspects the hardware of the machine (for cfg.DataDir's disk) and writes
// the status lines to out.
Status printStatus(const identity::Identity& id, const config::Config& cfg, std::FILE* out);

}  // namespace calvex::agent
