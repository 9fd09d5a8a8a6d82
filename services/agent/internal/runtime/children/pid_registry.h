// The record of the server children this agent started, and the sweeps that
// clean up after an agent that crashed or was replaced.
//
// Every child server is written down as "<pid>.json" in the registry
// directory when it starts and deleted when the agent stops it, kills it or
// sees it exit. When the built-in engine is created, before it starts
// anything, reapStrays kills the processes named by records an earlier run
// left behind (only when the process still looks like our server for that
// model, so a reused pid is never hit), and reapForeign kills any
// llama-server on the machine with a command-line argument inside this
// node's model or engine directories (children of older agents that kept no
// record). Inside means the argument is the directory or a path below it,
// both as absolute paths: "/srv/models" is not inside "/srv/models-old", and
// a folder merely named like ours elsewhere is not ours.
//
// The registry is best effort: no operation fails a start or a stop. Records
// are touched from the loading, stopping and supervising tasks; each process
// has its own file, so no lock is needed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packages/json/record.h"
#include "packages/process/command.h"
#include "packages/telemetry/logger.h"

namespace calvex::runtime {

inline constexpr std::string_view kPidRegistryDir = "engine-pids";
inline constexpr std::string_view kServerMarker = "llama-server";
inline constexpr std::string_view kDiffusionServerMarker = "sd-server";
inline constexpr size_t kForeignCmdlineLogChars = 140;

// One record file. "server" names the program when it is not llama-server;
// records without it (all that older agents wrote) are llama-server's.
struct PidEntry {
  int64_t pid = 0;
  std::string model;
  int64_t port = 0;
  std::string server;
  static auto jsonFields() {
    return json::fields(json::field("pid", &PidEntry::pid), json::field("model", &PidEntry::model),
                        json::field("port", &PidEntry::port),
                        json::field("server", &PidEntry::server, json::omitempty));
  }
};

// How the sweeps see the machine's processes; replaced in tests.
class ProcessTable {
 public:
  virtual ~ProcessTable() = default;
  // The command line of one process (arguments joined by spaces).
  virtual std::optional<std::string> cmdline(pid_t pid) = 0;
  // Every process with a non-empty command line.
  virtual std::map<pid_t, std::string> list() = 0;
  // Sends SIGKILL; true when it was delivered.
  virtual bool kill(pid_t pid) = 0;
  virtual pid_t self() = 0;
};

// /proc where it can be read (Linux), otherwise "ps" through runner.
class HostProcessTable final : public ProcessTable {
 public:
  explicit HostProcessTable(process::CommandRunner& runner, std::string procDir = "/proc")
      : runner_(runner), procDir_(std::move(procDir)) {}
  std::optional<std::string> cmdline(pid_t pid) override;
  std::map<pid_t, std::string> list() override;
  bool kill(pid_t pid) override;
  pid_t self() override;

 private:
  process::CommandRunner& runner_;
  std::string procDir_;
};

// Parsers of the process listings (outside bytes: they come from /proc and ps).
std::string cmdlineFromProc(std::string_view raw);
std::map<pid_t, std::string> parsePsListing(std::string_view out);

// The form a directory takes in the foreign sweep: absolute (a relative one
// taken from cwd) and cleaned, without the trailing "/". Empty when dir is
// empty, when it is relative and cwd is not absolute, or when it is the
// root (every absolute path is inside it).
std::string sweepDir(std::string_view dir, std::string_view cwd);
// True when an argument of cmdline (arguments separated by spaces) is dir or
// a path below it; dir as sweepDir gives it.
bool argumentInside(std::string_view cmdline, std::string_view dir);

class PidRegistry {
 public:
  // dir empty: a registry that records nothing and sweeps nothing.
  PidRegistry(std::string dir, telemetry::Logger log, ProcessTable& procs)
      : dir_(std::move(dir)), log_(std::move(log)), procs_(procs) {}

  const std::string& dir() const { return dir_; }
  std::string path(pid_t pid) const;
  // server: the program's name, as its command line shows it.
  void record(pid_t pid, std::string_view model, int port, std::string_view server = kServerMarker) const;
  void forget(pid_t pid) const;
  // Kills what earlier runs recorded and deletes every record; returns how
  // many processes were killed.
  int reapStrays() const;
  // Kills every llama-server with an argument inside one of dirs (the models
  // and engine directories; relative ones are taken from cwd, empty ones
  // skipped); returns how many signals were delivered.
  int reapForeign(const std::vector<std::string>& dirs, std::string_view cwd) const;

 private:
  std::string dir_;
  telemetry::Logger log_;
  ProcessTable& procs_;
};

}  // namespace calvex::runtime
