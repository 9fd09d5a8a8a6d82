/*
 * Implements the child-process registry, its two sweeps and the host process table they read.
 * HostProcessTable reads command lines from procDir_/<pid>/cmdline, turning the NUL-separated
 * arguments into a space-joined string, and runs ps when that cannot be read. PidRegistry writes
 * one JSON record per child. reapStrays and reapForeign ask a ProcessTable for command lines and
 * match them before sending SIGKILL, so a fake table can replace the host one. Failed writes,
 * reads and removals are skipped rather than returned as errors.
 */
#include "services/agent/internal/runtime/children/pid_registry.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <filesystem>

#include "packages/core/files.h"
#include "packages/core/pathutil.h"
#include "packages/core/text.h"
#include "packages/json/record.h"

namespace calvex::runtime {

namespace {

// A record file or a /proc cmdline larger than this is not one of ours.
constexpr size_t kRecordLimit = 64 << 10;
constexpr size_t kCmdlineLimit = 1 << 20;

// Accepts only a non-empty run of ASCII digits whose value is positive and fits pid_t. The digit
// loop rejects a sign, which from_chars would accept for a signed type. from_chars then catches
// overflow, and v <= 0 rejects "0" or "000". Entries such as "." or "self" in procDir_ fail here.
std::optional<pid_t> parsePid(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  pid_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v <= 0) return std::nullopt;
  return v;
}

}  // namespace

// /proc separates arguments with NUL and ends with one, so "a\0b\0" becomes "a b " with a trailing
// space.
std::string cmdlineFromProc(std::string_view raw) {
  std::string s(raw);
  for (char& c : s) {
    if (c == '\0') c = ' ';
  }
  return s;
}

// Builds a pid-to-command map from "pid command" lines. A line with fewer than two fields or a
// non-numeric first field is dropped, and a repeated pid keeps its last line. Runs of white space
// collapse, so "  12 a   b" gives {12, "a b"}.
std::map<pid_t, std::string> parsePsListing(std::string_view out) {
  std::map<pid_t, std::string> procs;
  while (!out.empty()) {
    size_t nl = out.find('\n');
    std::string_view line = out.substr(0, nl);
    // When no newline is left, the last line is the rest of out and the whole view is consumed,
    // which ends the loop.
    out.remove_prefix(nl == std::string_view::npos ? out.size() : nl + 1);
    // Fields split at white space; the command line is every field after the
    // pid joined by single spaces.
    std::vector<std::string_view> fields;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      size_t start = i;
      while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      if (i > start) fields.push_back(line.substr(start, i - start));
    }
    // A line holding only a pid has no command and is skipped.
    if (fields.size() < 2) continue;
    auto pid = parsePid(fields[0]);
    if (!pid) continue;
    std::string cmd;
    for (size_t f = 1; f < fields.size(); ++f) {
      if (f > 1) cmd += ' ';
      cmd += fields[f];
    }
    procs[*pid] = std::move(cmd);
  }
  return procs;
}

// /proc comes first. If readFileLimited gives nothing, "ps -p <pid> -o command=" runs with a 5 s
// timeout. The empty header name keeps ps from printing a header, and empty output means no such
// process. An existing but empty /proc cmdline returns "" rather than nullopt.
std::optional<std::string> HostProcessTable::cmdline(pid_t pid) {
  if (auto raw = readFileLimited(fmt::format("{}/{}/cmdline", procDir_, pid), kCmdlineLimit)) {
    return cmdlineFromProc(*raw);
  }
  auto out = process::output(runner_, Context(),
                             process::Command{.name = "ps",
                                              .args = {"-p", std::to_string(pid), "-o", "command="},
                                              .timeout = std::chrono::seconds(5)});
  if (!out) return std::nullopt;
  std::string_view t = trimSpace(*out);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// When procDir_ opens, only its numeric entries are read, and processes whose cmdline is empty or
// unreadable are left out. ps is never consulted in that case, even if nothing is found. Otherwise
// one "ps -axo pid=,command=" call lists everything, and a failed ps gives an empty map.
std::map<pid_t, std::string> HostProcessTable::list() {
  std::map<pid_t, std::string> procs;
  if (DIR* d = ::opendir(procDir_.c_str())) {
    while (dirent* e = ::readdir(d)) {
      auto pid = parsePid(e->d_name);
      if (!pid) continue;
      auto raw = readFileLimited(fmt::format("{}/{}/cmdline", procDir_, *pid), kCmdlineLimit);
      if (raw && !raw->empty()) procs[*pid] = cmdlineFromProc(*raw);
    }
    ::closedir(d);
    return procs;
  }
  auto out = process::output(runner_, Context(),
                             process::Command{.name = "ps",
                                              .args = {"-axo", "pid=,command="},
                                              .timeout = std::chrono::seconds(5)});
  if (!out) return procs;
  return parsePsListing(*out);
}

// True means kill(2) accepted the signal, not that the process has already ended.
bool HostProcessTable::kill(pid_t pid) { return ::kill(pid, SIGKILL) == 0; }

pid_t HostProcessTable::self() { return ::getpid(); }

// One file per pid: "<dir_>/<pid>.json".
std::string PidRegistry::path(pid_t pid) const { return fmt::format("{}/{}.json", dir_, pid); }

// Writes nothing when dir_ is empty or cannot be created. llama-server is stored as an empty
// server, which the omitempty field leaves out, so its records match those with no server field.
// Other servers keep their name.
void PidRegistry::record(pid_t pid, std::string_view model, int port, std::string_view server) const {
  if (dir_.empty()) return;
  if (!makeDirs(dir_, 0755)) return;
  PidEntry e{.pid = pid,
             .model = std::string(model),
             .port = port,
             .server = server == kServerMarker ? std::string() : std::string(server)};
  std::string text = json::encode(e);
  (void)writeFileAtomic(path(pid), text, 0644);
}

// unlink errors are ignored, so forgetting twice, or forgetting a pid never recorded, does
// nothing.
void PidRegistry::forget(pid_t pid) const {
  if (dir_.empty()) return;
  ::unlink(path(pid).c_str());
}

// Every plain ".json" and ".json.tmp" entry is deleted, whether or not a kill happened;
// directories and other names stay. A kill needs a record that parses, names llama-server or
// sd-server, has a pid in pid_t range, and whose process's current command line contains both that
// server name and the model.
int PidRegistry::reapStrays() const {
  if (dir_.empty()) return 0;
  // Error codes throughout: a directory that fails part way through is
  // swept as far as it could be read.
  std::error_code ec;
  // The error_code constructor and increment(ec) make a read failure end the loop instead of
  // throwing. Entries not yet reached stay for the next sweep.
  std::filesystem::directory_iterator it(dir_, ec);
  int killed = 0;
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const auto& entry = *it;
    std::string name = entry.path().filename().string();
    std::error_code typeErr;
    // An entry whose type cannot be read counts as not a directory and goes on to the name checks.
    if (entry.is_directory(typeErr)) continue;
    std::error_code removeErr;
    // A record half written when an earlier agent died.
    if (name.ends_with(".json.tmp")) {
      std::filesystem::remove(entry.path(), removeErr);
      continue;
    }
    if (!name.ends_with(".json")) continue;
    auto text = readFileLimited(entry.path().string(), kRecordLimit);
    std::optional<PidEntry> rec;
    if (text) {
      if (auto e = json::decode<PidEntry>(*text)) rec = std::move(*e);
    }
    // Only our own programs: a record is a file anyone with the data
    // directory could have written.
    const std::string_view server = rec && !rec->server.empty() ? std::string_view(rec->server) : kServerMarker;
    const bool known = server == kServerMarker || server == kDiffusionServerMarker;
    // pid > 0 keeps kill away from 0 and negative values, which signal process groups. The upper
    // bound makes the cast from int64_t lossless.
    if (rec && known && rec->pid > 0 && rec->pid <= std::numeric_limits<pid_t>::max()) {
      pid_t pid = static_cast<pid_t>(rec->pid);
      auto cmd = procs_.cmdline(pid);
      if (cmd && cmd->find(server) != std::string::npos && cmd->find(rec->model) != std::string::npos) {
        (void)procs_.kill(pid);
        log_.warn(fmt::format("killed stray {} from a previous agent run", server),
                  {{"pid", rec->pid}, {"model", rec->model}, {"port", rec->port}});
        // Counts the match whether or not kill reported delivery.
        ++killed;
      }
    }
    // Reached for every .json entry, so a record is never swept twice.
    std::filesystem::remove(entry.path(), removeErr);
  }
  return killed;
}

// Traced from these steps: "/srv/models/" becomes "/srv/models", "models" with cwd "/home/me/node"
// becomes "/home/me/node/models", "models" with an empty cwd becomes "", and "/" becomes "". An
// empty result tells reapForeign to skip that directory.
std::string sweepDir(std::string_view dir, std::string_view cwd) {
  if (dir.empty()) return "";
  std::string abs;
  if (isAbsPath(dir)) {
    abs = cleanPath(dir);
  } else {
    if (!isAbsPath(cwd)) return "";
    abs = joinPath(cwd, dir);
  }
  while (abs.size() > 1 && abs.back() == '/') abs.pop_back();
  return abs == "/" ? "" : abs;
}

// Tries each occurrence of dir. An occurrence counts only when it starts the command line or
// follows a space, and ends at the end, a space or a "/". For dir "/srv/models":
// "/srv/models-old/m.gguf" fails the end test, "/home/me/srv/models/m.gguf" fails the start test,
// and "--model=/srv/models/m.gguf" fails because "=" precedes it.
bool argumentInside(std::string_view cmdline, std::string_view dir) {
  if (dir.empty()) return false;
  for (size_t p = cmdline.find(dir); p != std::string_view::npos; p = cmdline.find(dir, p + 1)) {
    const size_t end = p + dir.size();
    const bool starts = p == 0 || cmdline[p - 1] == ' ';
    const bool ends = end == cmdline.size() || cmdline[end] == '/' || cmdline[end] == ' ';
    if (starts && ends) return true;
  }
  return false;
}

int PidRegistry::reapForeign(const std::vector<std::string>& dirs, std::string_view cwd) const {
  std::vector<std::string> ours;
  for (const auto& d : dirs) {
    if (std::string s = sweepDir(d, cwd); !s.empty()) ours.push_back(std::move(s));
  }
  // With no usable directory the process table is never listed.
  if (ours.empty()) return 0;
  pid_t self = procs_.self();
  int killed = 0;
  for (const auto& [pid, cmd] : procs_.list()) {
    // Skips the agent itself and anything whose command line lacks "llama-server" anywhere.
    if (pid == self || cmd.find(kServerMarker) == std::string::npos) continue;
    bool pointsIntoOurs = false;
    for (const auto& d : ours) pointsIntoOurs = pointsIntoOurs || argumentInside(cmd, d);
    // A process is counted only when kill reports the signal delivered.
    if (!pointsIntoOurs || !procs_.kill(pid)) continue;
    log_.warn("killed foreign llama-server referencing our data dirs (orphan from a previous generation)",
              {{"pid", pid}, {"cmdline", std::string_view(cmd).substr(0, kForeignCmdlineLogChars)}});
    ++killed;
  }
  return killed;
}

}  // namespace calvex::runtime
