// How a diffusion server child is started: which program, its command line
// and its environment. Pure functions; the children library spawns.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "services/agent/internal/runtime/diffusion/assets.h"

namespace calvex::runtime {

inline constexpr std::string_view kSDServerName = "sd-server";

// The program to run: bin when set; else "sd-server" in the directory of the
// llama-server program (llamaServerPath, empty when unknown) when that file
// exists; else the bare name, to be found on the search path at start.
std::string sdServerBin(const std::string& bin, const std::string& llamaServerPath);

// The guidance scale in plain decimal notation with the fewest digits that
// read back exactly: 1 -> "1", 3.5 -> "3.5", 1e-7 -> "0.0000001".
std::string formatCfgScale(double cfgScale);

// The child's arguments, in the order the server is given them.
std::vector<std::string> buildDiffusionServerArgs(int port, const std::string& modelPath, const SharedAssets& assets,
                                                  int64_t steps, double cfgScale, const std::string& sampler);

}  // namespace calvex::runtime
