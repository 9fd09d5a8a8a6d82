// `agent ctl status|models|account`: one query to the running agent's local
// control API, printed as two-space indented JSON.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "packages/core/result.h"
#include "services/agent/internal/config/config.h"

namespace calvex::agent {

inline constexpr std::string_view kCtlUsage = "usage: agent ctl status|models|account";
inline constexpr std::string_view kCtlUnreachable = "could not reach a running agent (is `agent run` started?)";

// args: what follows "ctl"; only the first is looked at.
Status runCtl(const std::vector<std::string>& args, const config::Config& cfg, std::FILE* out);

}  // namespace calvex::agent
