#include "services/agent/internal/runtime/children/pid_registry.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <filesystem>

#include "packages/core/files.h"
#include "packages/core/text.h"
#include "packages/json/record.h"

namespace calvex::runtime {

namespace {

// A record file or a /proc cmdline larger than this is not one of ours.
constexpr size_t kRecordLimit = 64 << 10;
constexpr size_t kCmdlineLimit = 1 << 20;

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

std::string cmdlineFromProc(std::string_view raw) {
  std::string s(raw);
  for (char& c : s) {
    if (c == '\0') c = ' ';
  }
  return s;
}

std::map<pid_t, std::string> parsePsListing(std::string_view out) {
  std::map<pid_t, std::string> procs;
  while (!out.empty()) {
    size_t nl = out.find('\n');
    std::string_view line = out.substr(0, nl);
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

bool HostProcessTable::kill(pid_t pid) { return ::kill(pid, SIGKILL) == 0; }

pid_t HostProcessTable::self() { return ::getpid(); }

std::string PidRegistry::path(pid_t pid) const { return fmt::format("{}/{}.json", dir_, pid); }

void PidRegistry::record(pid_t pid, std::string_view model, int port) const {
  if (dir_.empty()) return;
  if (!makeDirs(dir_, 0755)) return;
  PidEntry e{.pid = pid, .model = std::string(model), .port = port};
  std::string text = json::encode(e);
  (void)writeFileAtomic(path(pid), text, 0644);
}

void PidRegistry::forget(pid_t pid) const {
  if (dir_.empty()) return;
  ::unlink(path(pid).c_str());
}

int PidRegistry::reapStrays() const {
  if (dir_.empty()) return 0;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir_, ec);
  if (ec) return 0;
  int killed = 0;
  for (const auto& entry : it) {
    std::string name = entry.path().filename().string();
    if (entry.is_directory(ec)) continue;
    // A record half written when an earlier agent died.
    if (name.ends_with(".json.tmp")) {
      std::filesystem::remove(entry.path(), ec);
      continue;
    }
    if (!name.ends_with(".json")) continue;
    auto text = readFileLimited(entry.path().string(), kRecordLimit);
    std::optional<PidEntry> rec;
    if (text) {
      if (auto e = json::decode<PidEntry>(*text)) rec = std::move(*e);
    }
    if (rec && rec->pid > 0 && rec->pid <= std::numeric_limits<pid_t>::max()) {
      pid_t pid = static_cast<pid_t>(rec->pid);
      auto cmd = procs_.cmdline(pid);
      if (cmd && cmd->find(kServerMarker) != std::string::npos &&
          cmd->find(rec->model) != std::string::npos) {
        (void)procs_.kill(pid);
        log_.warn("killed stray llama-server from a previous agent run",
                  {{"pid", rec->pid}, {"model", rec->model}, {"port", rec->port}});
        ++killed;
      }
    }
    std::filesystem::remove(entry.path(), ec);
  }
  return killed;
}

int PidRegistry::reapForeign(const std::vector<std::string>& markers) const {
  std::vector<std::string_view> ours;
  for (const auto& m : markers) {
    if (!m.empty()) ours.push_back(m);
  }
  if (ours.empty()) return 0;
  pid_t self = procs_.self();
  int killed = 0;
  for (const auto& [pid, cmd] : procs_.list()) {
    if (pid == self || cmd.find(kServerMarker) == std::string::npos) continue;
    bool pointsIntoOurs = false;
    for (auto m : ours) pointsIntoOurs = pointsIntoOurs || cmd.find(m) != std::string::npos;
    if (!pointsIntoOurs || !procs_.kill(pid)) continue;
    log_.warn("killed foreign llama-server referencing our data dirs (orphan from a previous generation)",
              {{"pid", pid}, {"cmdline", std::string_view(cmd).substr(0, kForeignCmdlineLogChars)}});
    ++killed;
  }
  return killed;
}

}  // namespace calvex::runtime
