#include "services/agent/internal/runtime/diffusion/command.h"

#include <sys/stat.h>

#include <charconv>
#include <system_error>

namespace calvex::runtime {

namespace {

constexpr std::string_view kLdLibraryPath = "LD_LIBRARY_PATH=";

std::string dirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool isFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string sdServerBin(const std::string& bin, const std::string& llamaServerPath) {
  if (!bin.empty()) return bin;
  if (std::string dir = dirOf(llamaServerPath); !dir.empty()) {
    std::string beside = (dir == "/" ? dir : dir + "/") + std::string(kSDServerName);
    if (isFile(beside)) return beside;
  }
  return std::string(kSDServerName);
}

std::string formatCfgScale(double cfgScale) {
  // Plain notation of the largest double takes 309 digits.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, cfgScale, std::chars_format::fixed);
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

std::vector<std::string> diffusionServerEnvironment(const std::string& program, const std::vector<std::string>& env) {
  std::vector<std::string> elems;
  if (std::string d = dirOf(program); !d.empty()) elems.push_back(std::move(d));
  std::vector<std::string> out;
  out.reserve(env.size() + 1);
  for (const auto& kv : env) {
    if (!kv.starts_with(kLdLibraryPath)) {
      out.push_back(kv);
      continue;
    }
    std::string_view rest = std::string_view(kv).substr(kLdLibraryPath.size());
    while (!rest.empty()) {
      size_t colon = rest.find(':');
      std::string_view e = rest.substr(0, colon);
      if (!e.empty()) elems.emplace_back(e);
      rest.remove_prefix(colon == std::string_view::npos ? rest.size() : colon + 1);
    }
  }
  if (!elems.empty()) {
    std::string v(kLdLibraryPath);
    for (size_t i = 0; i < elems.size(); ++i) {
      if (i) v += ':';
      v += elems[i];
    }
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace calvex::runtime
