// Where the tray app finds the agent, and the hub and data directory it
// hands to every agent it starts; a few facts about the running program. Everything is resolved once at start from
// the app's environment, which main() reads; nothing here reads it itself.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packages/process/environment.h"

namespace calvex::menubar {

// The app's environment, read once by main().
using AppEnvironment = process::Environment;

// In a macOS app bundle the agent is the resource named "calvex".
inline constexpr std::string_view kAgentResourceName = "calvex";
// Elsewhere it is the program "agent" beside the app, or on the search path.
inline constexpr std::string_view kAgentProgramName = "agent";

// <bundle>/Contents/Resources/calvex, for an app executable at
// <bundle>/Contents/MacOS/<name>, when that file is executable.
std::optional<std::string> bundledAgentPath(std::string_view executablePath);
// "agent" in the executable's directory, else the first on pathList.
std::optional<std::string> agentBesideOrOnPath(std::string_view executablePath, std::string_view pathList);
// In a Linux bundle (<root>/bin/CalvexMenuBar beside <root>/calvex-bundle.json)
// the agent is <root>/bin/calvex, when that file is executable.
std::optional<std::string> linuxBundledAgentPath(std::string_view executablePath);
// This system's rule of the ones above: on Linux the bundle's agent first.
std::optional<std::string> findAgent(std::string_view executablePath, const AppEnvironment& env);

// The agent's data directory, as the agent itself defaults it on this
// system: macOS "~/Library/Application Support/calvex"; elsewhere
// "calvex" in XDG_CONFIG_HOME (when absolute) or ~/.config.
std::string macDataDir(std::string_view home);
std::string xdgDataDir(const AppEnvironment& env);
std::string appDataDir(const AppEnvironment& env);

// CALVEX_HUB_URL when set and not empty, otherwise the build's default hub.
std::string appHubURL(const AppEnvironment& env);

// The absolute path of the running program; empty when unknown.
std::string executablePath();

// How many threads the running program has now (0 when unknown).
int threadCount();

}  // namespace calvex::menubar
