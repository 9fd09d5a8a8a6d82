/*
 * Pure helpers that choose which sd-server program to run and build its command line, including
 * the text form of the guidance scale.
 */
#include "services/agent/internal/runtime/diffusion/command.h"

#include <sys/stat.h>

#include <charconv>
#include <system_error>

#include "packages/core/pathutil.h"

namespace calvex::runtime {

namespace {

// Only a regular file counts, so a directory named sd-server beside llama-server is passed over.
bool isFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string sdServerBin(const std::string& bin, const std::string& llamaServerPath) {
  if (!bin.empty()) return bin;
  if (std::string dir = dirOf(llamaServerPath); !dir.empty()) {
    // The root directory already ends in a slash: "/bin/llama-server" gives "/bin/sd-server",
    // while a llama-server at the root gives "/sd-server" rather than "//sd-server".
    std::string beside = (dir == "/" ? dir : dir + "/") + std::string(kSDServerName);
    if (isFile(beside)) return beside;
  }
  return std::string(kSDServerName);
}

std::string formatCfgScale(double cfgScale) {
  // Plain notation of the largest double takes 309 digits.
  char buf[400];
  // Fixed format with no precision gives the shortest digits that read back exactly, so 3.5 gives
  // "3.5" and 1e21 gives all 22 digits.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, cfgScale, std::chars_format::fixed);
  // If the conversion fails, the text "1" is returned.
  if (ec != std::errc()) return "1";
  return std::string(buf, end);
}

std::vector<std::string> buildDiffusionServerArgs(int port, const std::string& modelPath, const SharedAssets& assets,
                                                  int64_t steps, double cfgScale, const std::string& sampler) {
  return {"--listen-port",   std::to_string(port), "--diffusion-model", modelPath,
          "--t5xxl",         assets.t5xxl,         "--clip_l",          assets.clipL,
          "--vae",           assets.vae,           "--steps",           std::to_string(steps),
          "--cfg-scale",     formatCfgScale(cfgScale), "--sampling-method", sampler};
}

}  // namespace calvex::runtime
