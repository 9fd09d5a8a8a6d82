// The NVIDIA queries: which GPUs there are, how much VRAM is free, how much
// one process holds. All of them ask nvidia-smi, each call bounded by a time
// limit (5 s unless a test shortens it) so that callers on a heartbeat or
// reserve-loop tick are never held up longer. Safe from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packages/core/context.h"
#include "packages/process/command.h"
#include "packages/capability/capability.h"

namespace calvex::platform {

inline constexpr const char* kNvidiaSmi = "nvidia-smi";
inline constexpr Duration kNvidiaTimeout = std::chrono::seconds(5);

struct GPUDetection {
  std::vector<capability::GPU> gpus;
  std::string error;  // empty when detection worked or there is no NVIDIA tool
};

// Lists the NVIDIA GPUs. A missing nvidia-smi is the normal case on a Mac:
// no GPUs and no error.
GPUDetection nvidiaGPUs(const Context& ctx, process::CommandRunner& runner,
                        Duration limit = kNvidiaTimeout);

// Free VRAM summed over every GPU; nullopt when the query does not answer.
std::optional<int64_t> NvidiaFreeVRAMMB(const Context& ctx, process::CommandRunner& runner,
                                        Duration limit = kNvidiaTimeout);

// VRAM held by one process over every GPU; 0 when it holds none. nullopt
// when the query does not answer.
std::optional<int64_t> NvidiaProcessVRAMMB(const Context& ctx, process::CommandRunner& runner,
                                           pid_t pid, Duration limit = kNvidiaTimeout);

// Parsers of nvidia-smi's csv output (noheader, nounits).
std::vector<capability::GPU> parseGPUList(std::string_view out);
std::optional<int64_t> parseFreeVRAM(std::string_view out);
int64_t parseProcessVRAM(std::string_view out, pid_t pid);

// "5s", "250ms": how a time limit is named in messages.
std::string formatLimit(Duration d);

}  // namespace calvex::platform
