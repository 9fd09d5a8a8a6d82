// The engine directory on disk: installed versions, the "current" link, and
// what interrupted installs leave behind.
//
//   <12 hex digits>/        one installed engine version, named by the start
//                           of its bundle's SHA-256; complete only when its
//                           stamp ".sha256" holds the full digest (written
//                           and flushed last, before the directory is moved
//                           into place)
//   current                 relative symbolic link to the active version
//   highest_version         the newest engine version ever installed here
//   .current-next           transient link while "current" is switched
//   .extract-<pid>-<rand>   transient extraction directory of process pid
//   <tmp>/calvex-engine-<pid>-<rand>.tar.gz   transient download of process pid
//
// Several agents may share one engine directory: every change is a rename of
// something complete, and leftovers are only swept when the process that
// made them is gone.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packages/core/result.h"

namespace calvex::runtime {

inline constexpr std::string_view kEngineProgram = "llama-server";
inline constexpr std::string_view kEngineCurrent = "current";
inline constexpr std::string_view kCurrentNext = ".current-next";
inline constexpr std::string_view kExtractPrefix = ".extract-";
inline constexpr std::string_view kDownloadPrefix = "calvex-engine-";
inline constexpr std::string_view kDownloadSuffix = ".tar.gz";
inline constexpr std::string_view kEngineStamp = ".sha256";
inline constexpr std::string_view kEngineHighestVersion = "highest_version";
// A version directory's name: this many leading characters of the digest.
inline constexpr size_t kEngineVersionNameLength = 12;

// The version directory's name for a digest.
std::string engineVersionName(std::string_view sha256);

// True when dir holds the program and a stamp naming exactly sha256.
bool engineInstalled(const std::string& dir, std::string_view sha256);

// Writes the stamp into dir and flushes it and dir.
Status writeEngineStamp(const std::string& dir, std::string_view sha256);

// Flushes a directory's entries to the device.
Status syncDir(const std::string& dir);

// The name "current" points at (its last path element); empty when there is
// no such link.
std::string currentEngine(const std::string& engineDir);

// Switches "current" to the version directory named name: a fresh
// ".current-next" link renamed over "current", then the directory flushed.
// Errors: "engine provision: link: %w".
Status linkCurrent(const std::string& engineDir, const std::string& name);

// Removes every version directory but those named in keep and the one
// "current" points at when it runs. Errors are ignored: a version left
// behind is removed next time.
void removeOldEngines(const std::string& engineDir, const std::vector<std::string>& keep);

// The recorded highest version; nullopt when none is recorded.
std::optional<std::string> highestEngineVersion(const std::string& engineDir);
// Records version when it is newer than the recorded one (or none is).
Status recordEngineVersion(const std::string& engineDir, std::string_view version);

// What an interrupted install leaves: ".current-next" and the extraction
// directories in engineDir and the downloads in tempDir of processes that no
// longer run (this process's own are kept). Returns the paths removed.
std::vector<std::string> sweepEngineLeftovers(const std::string& engineDir, const std::string& tempDir);

}  // namespace calvex::runtime
