/*
 * Resolves the agent program's path, the data directory and the hub URL from a given executable
 * path and environment, plus two facts about the running process. findAgent chooses at compile
 * time: on macOS only the bundle resource; elsewhere a Linux bundle's agent, then "agent" beside
 * the executable, then a PATH search. The environment comes in as a parameter and is never read
 * here directly.
 */
#include "menubar/core/locate.h"

#include <dirent.h>
#include <unistd.h>

#include <filesystem>

#include "packages/bundlecore/linux_bundle.h"
#include "packages/core/pathutil.h"
#include "packages/process/process.h"

#ifndef CALVEX_DEFAULT_HUB_URL
// Without a build-time value the default hub is empty, so appHubURL returns "" when CALVEX_HUB_URL
// is unset.
#define CALVEX_DEFAULT_HUB_URL ""
#endif

namespace calvex::menubar {

namespace {
// Errors from the filesystem read as false; a directory with its execute bit set fails the
// regular-file test.
bool isExecutableFile(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}
// "/a/b" gives "/a", "/a" gives "/", and "b" gives ".".
std::string dirOf(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return slash == 0 ? "/" : std::string(path.substr(0, slash));
}
}  // namespace

std::optional<std::string> bundledAgentPath(std::string_view exe) {
  // <bundle>/Contents/MacOS/<name> → <bundle>/Contents/Resources/calvex
  std::string contents = dirOf(dirOf(exe));
  std::string path = joinPath(joinPath(contents, "Resources"), kAgentResourceName);
  // An empty exe would resolve to the relative "./Resources/calvex", so it is rejected even if
  // that file exists.
  if (exe.empty() || !isExecutableFile(path)) return std::nullopt;
  return path;
}

std::optional<std::string> agentBesideOrOnPath(std::string_view exe, std::string_view pathList) {
  if (!exe.empty()) {
    std::string beside = joinPath(dirOf(exe), kAgentProgramName);
    if (isExecutableFile(beside)) return beside;
  }
  auto found = process::findProgram(kAgentProgramName, pathList);
  if (!found) return std::nullopt;
  // Absolute, so that it is run as a path and not looked up again.
  std::error_code ec;
  auto abs = std::filesystem::absolute(*found, ec);
  // If absolute() fails, the path as found is returned.
  return ec ? *found : abs.string();
}

std::optional<std::string> linuxBundledAgentPath(std::string_view exe) {
  auto root = bundleupdate::linuxBundleRoot(std::string(exe));
  if (!root) return std::nullopt;
  std::string path = joinPath(*root, bundleupdate::kBundleAgentPath);
  if (!isExecutableFile(path)) return std::nullopt;
  return path;
}

std::optional<std::string> findAgent(std::string_view exe, const AppEnvironment& env) {
#if defined(__APPLE__)
  (void)env;
  return bundledAgentPath(exe);
#else
  if (auto inBundle = linuxBundledAgentPath(exe)) return inBundle;
  return agentBesideOrOnPath(exe, env.get("PATH"));
#endif
}

std::string macDataDir(std::string_view home) {
  return joinPath(joinPath(home, "Library/Application Support"), "calvex");
}

std::string xdgDataDir(const AppEnvironment& env) {
  // The agent's own rule, including its fallbacks: a relative
  // XDG_CONFIG_HOME or no home at all lead to the temporary directory.
  std::string base;
  // A relative XDG_CONFIG_HOME leaves base empty and does not fall back to HOME; it goes on to
  // TMPDIR.
  std::string xdg = env.get("XDG_CONFIG_HOME");
  if (!xdg.empty()) {
    if (isAbsPath(xdg)) base = xdg;
  } else if (std::string home = env.get("HOME"); !home.empty()) {
    base = joinPath(home, ".config");
  }
  if (base.empty()) base = env.get("TMPDIR");
  // For example XDG_CONFIG_HOME="cfg" with TMPDIR unset gives "/tmp/calvex".
  if (base.empty()) base = "/tmp";
  return joinPath(base, "calvex");
}

std::string appDataDir(const AppEnvironment& env) {
#if defined(__APPLE__)
  return macDataDir(env.get("HOME"));
#else
  return xdgDataDir(env);
#endif
}

std::string appHubURL(const AppEnvironment& env) {
  std::string v = env.get("CALVEX_HUB_URL");
  // An empty value is treated the same as an unset one.
  return v.empty() ? std::string(CALVEX_DEFAULT_HUB_URL) : v;
}

std::string executablePath() { return process::executablePath().value_or(""); }

int threadCount() {
  int n = 0;
  // Each thread has an entry under /proc/self/task; skipping names that start with '.' drops "."
  // and "..". Where the directory cannot be opened the count stays 0.
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

}  // namespace calvex::menubar
