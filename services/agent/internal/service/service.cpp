/*
 * Runs the `service` command: it checks the first word, then either builds a JobSpec and installs
 * it through a Manager, or calls the matching Manager method and prints a fixed message or the
 * status JSON. For "install", the job's program comes from programPath and its environment from
 * CollectEnv. Both depend on the isBundledOn decision, and the environment must be built before
 * serverProgramToRecord reads it. serverProgramToRecord may then add the llama-server path that
 * the installing shell found. The second runService overload gathers this process's executable,
 * environment, working directory and default manager, then calls the first.
 */
#include "services/agent/internal/service/service.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "packages/bundlecore/linux_bundle.h"
#include "packages/core/files.h"
#include "packages/core/jsonstr.h"
#include "packages/core/pathutil.h"
#include "packages/process/process.h"

namespace calvex::service {

namespace {

// The only first words accepted. The comparison is exact and case-sensitive, so "Install" is a
// usage error.
constexpr std::array<std::string_view, 5> kWords = {"install", "uninstall", "start", "stop",
                                                    "status"};

// Only args[0] is compared. Empty args gives false, so callers may index args[0] once this returns
// true.
bool knownWord(const std::vector<std::string>& args) {
  if (args.empty()) return false;
  for (auto w : kWords) {
    if (args[0] == w) return true;
  }
  return false;
}

Error usageError() { return Error(std::string(kUsage)); }

// As the built-in engine looks for its server program: by this name, beside
// the agent, in the data directory's provisioned engine, then on PATH.
constexpr std::string_view kServerProgram = "llama-server";
// Joined to the data directory, not to the agent's directory.
constexpr std::string_view kProvisionedServerDir = "engine/current";

// The value of name in "NAME=value" entries; "" when absent.
std::string envValue(const std::vector<std::string>& environ, std::string_view name) {
  // The name must be followed by '=' and the entry must be longer than the name. With name "PATH",
  // "PATH=/bin" gives "/bin", "PATHX=1" and a bare "PATH" are skipped, and "PATH=" gives "", the
  // same as absent. The first match wins.
  for (const auto& e : environ) {
    if (e.size() > name.size() && e.starts_with(name) && e[name.size()] == '=') return e.substr(name.size() + 1);
  }
  return "";
}

void print(std::FILE* out, std::string_view text) {
  // A closed standard output is not worth a failure once the work is done.
  (void)std::fwrite(text.data(), 1, text.size(), out);
  (void)std::fflush(out);
}

// Only ASCII a–z are changed; other bytes pass through unchanged, with no locale involved.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

std::string notRunningDetail(int64_t lastExitStatus) {
  return fmt::format("not running (last exit status {})", lastExitStatus);
}

std::string statusJSON(const ServiceStatus& s) {
  std::string out = "{\n  \"installed\": ";
  out += s.installed ? "true" : "false";
  out += ",\n  \"running\": ";
  out += s.running ? "true" : "false";
  // A pid of 0 means "none" and is left out; any other value, negative included, is printed.
  if (s.pid != 0) out += fmt::format(",\n  \"pid\": {}", s.pid);
  if (!s.unitPath.empty()) {
    out += ",\n  \"unit_path\": ";
    appendJSONString(out, s.unitPath, true);
  }
  if (!s.detail.empty()) {
    out += ",\n  \"detail\": ";
    appendJSONString(out, s.detail, true);
  }
  out += "\n}\n";
  return out;
}

// Case-insensitive because the name is upper-cased first. It runs two passes: a substring match
// for key names that span an underscore, then an exact match of each '_'-separated word.
bool isSecretEnvName(std::string_view name) {
  std::string n = upper(name);
  // Matched anywhere in the name, so "CALVEX_S3_ACCESS_KEY_ID" is a secret even with "_ID" after
  // it.
  for (std::string_view pair : {"API_KEY", "PRIVATE_KEY", "ACCESS_KEY"}) {
    if (n.find(pair) != std::string::npos) return true;
  }
  std::string_view rest = n;
  while (!rest.empty()) {
    size_t us = rest.find('_');
    std::string_view word = rest.substr(0, us);
    // One trailing S is dropped so plurals match: "TOKENS" becomes "TOKEN". A lone "S" is kept,
    // because size must exceed 1. "TOKENIZER" matches nothing.
    if (word.size() > 1 && word.ends_with('S')) word.remove_suffix(1);
    for (std::string_view secret : {"TOKEN", "SECRET", "PASSWORD", "PASSWD", "PASSPHRASE",
                                    "CREDENTIAL", "CRED", "APIKEY"}) {
      if (word == secret) return true;
    }
    // After the last word has been checked, npos ends the scan.
    if (us == std::string_view::npos) break;
    rest.remove_prefix(us + 1);
  }
  return false;
}

std::map<std::string, std::string> CollectEnv(const std::vector<std::string>& environ,
                                              const std::string& dataDir, bool bundled) {
  std::map<std::string, std::string> env;
  for (const auto& entry : environ) {
    // The prefix test is case-sensitive, so "calvex_lower=x" is skipped. Only the exact
    // "CALVEX_MANAGED=" is dropped; "CALVEX_MANAGED_X=1" is still copied.
    if (!entry.starts_with("CALVEX_") || entry.starts_with("CALVEX_MANAGED=")) continue;
    size_t eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    std::string name = entry.substr(0, eq);
    // The job definition is a plain file others may read; the enrollment
    // token (never needed by `run`) and other secrets stay out of it.
    if (isSecretEnvName(name)) continue;
    env[name] = entry.substr(eq + 1);
  }
  // A CALVEX_DATA_DIR copied from the environment takes precedence over the configured one.
  if (!env.contains("CALVEX_DATA_DIR")) env["CALVEX_DATA_DIR"] = dataDir;
  // Since the shell's CALVEX_MANAGED was skipped above, this is the only way the job gets that
  // variable.
  if (bundled) env["CALVEX_MANAGED"] = "app";
  return env;
}

bool isBundledOn(BundleHost host, std::string_view managedEnv, const std::optional<std::string>& exe) {
  // On macOS, a managed value of exactly "app" or an unknown executable counts as bundled before
  // any path is looked at. Elsewhere, an unknown executable is never bundled.
  if (host == BundleHost::kMacOS && (managedEnv == "app" || !exe)) return true;
  if (!exe) return false;
  std::string path = *exe;
  char resolved[PATH_MAX];
  // When realpath fails, the unresolved path is used. So "/missing/X.app/Contents/MacOS/calvex"
  // still counts as bundled on macOS.
  if (::realpath(exe->c_str(), resolved) != nullptr) path = resolved;
  if (host == BundleHost::kMacOS) return path.find(".app/Contents/") != std::string::npos;
  // On other hosts, managedEnv is not consulted at all; only a bundle root found for the resolved
  // path counts.
  return bundleupdate::linuxBundleRoot(path).has_value();
}

bool isBundled(std::string_view managedEnv, const std::optional<std::string>& exe) {
  return isBundledOn(thisBundleHost(), managedEnv, exe);
}

std::optional<std::string> serverProgramToRecord(const ServerSearch& s) {
  // Nothing is recorded when the installing shell had no PATH, or when the job's environment
  // (already collected) names the program itself.
  if (s.shellPath.empty() || (s.jobEnv && s.jobEnv->contains(std::string(kServerBinEnv)))) return std::nullopt;
  // The agent looks beside itself and among its provisioned engines before
  // the search path; a program there is found by the service as well.
  std::vector<std::string> first;
  // The agent's directory, keeping its trailing slash; an executable path without '/' adds no
  // entry.
  if (size_t slash = s.exe.rfind('/'); slash != std::string::npos) first.push_back(s.exe.substr(0, slash + 1));
  if (!s.dataDir.empty()) first.push_back(joinPath(s.dataDir, kProvisionedServerDir));
  for (const auto& dir : first) {
    // Each candidate is checked as a full path with an empty search path. Finding one means the
    // agent would run it before consulting PATH.
    if (process::findProgram(joinPath(dir, kServerProgram), "")) return std::nullopt;
  }
  // Relative entries (an empty one is the current directory) as the
  // installing shell saw them.
  std::string shellPath;
  // The loop runs while start <= size, so a trailing ':' or an empty PATH segment yields an empty
  // entry, which becomes "." below. For example, "/x::rel" gives "/x", ".", "rel". Setting start
  // past the end stops the loop.
  for (size_t start = 0; start <= s.shellPath.size();) {
    size_t end = std::min(s.shellPath.find(':', start), s.shellPath.size());
    std::string dir = s.shellPath.substr(start, end - start);
    start = end + 1;
    if (dir.empty()) dir = ".";
    if (!isAbsPath(dir)) {
      // Relative entries are dropped when the working directory is unknown, rather than resolved
      // against the service's own directory.
      if (s.workingDir.empty()) continue;
      dir = joinPath(s.workingDir, dir);
    }
    if (!shellPath.empty()) shellPath += ':';
    shellPath += dir;
  }
  // Every entry was relative and dropped, so there is nothing to search.
  if (shellPath.empty()) return std::nullopt;
  auto found = process::findProgram(kServerProgram, shellPath);
  if (!found) return std::nullopt;
  std::string path = cleanPath(*found);
  // Both paths go through cleanPath before comparing, so a shell entry "//usr/bin/" matches the
  // service's "/usr/bin". In that case the service would find the same file on its own.
  if (auto own = process::findProgram(kServerProgram, s.servicePath); own && cleanPath(*own) == path) {
    return std::nullopt;
  }
  return path;
}

std::string programPath(const std::string& exe, bool bundled) {
  // A bundle always runs the agent itself, even when a launcher exists beside it.
  if (bundled) return exe;
  size_t slash = exe.rfind('/');
  std::string dir = slash == std::string::npos ? "" : exe.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? exe : exe.substr(slash + 1);
  // Only the first "calvex" in the file name is replaced (6 is its length).
  // "/d/calvex-darwin-arm64" becomes "/d/calvex-launcher-darwin-arm64", and "/d/calvex-calvex"
  // becomes "/d/calvex-launcher-calvex".
  size_t at = base.find("calvex");
  if (at == std::string::npos) return exe;
  std::string launcher = dir + base.replace(at, 6, "calvex-launcher");
  // The launcher is used only when that file exists; otherwise the agent is the program.
  return fileExists(launcher) ? launcher : exe;
}

Status runService(const Context& ctx, const std::vector<std::string>& args,
                  const config::Config& cfg, const CommandDeps& deps) {
  // The word is checked before the manager is dereferenced, so a usage error makes no manager call
  // and prints nothing.
  if (!knownWord(args)) return fail(usageError());
  Manager& m = *deps.manager;
  const std::string& word = args[0];
  if (word == "install") {
    // The hub URL is checked before the executable, and both checks come before any manager call.
    if (cfg.HubURL.empty()) return fail(Error(std::string(kErrHubURLRequired)));
    if (!deps.executable) return fail(Error(std::string(kErrNoExecutable)));
    bool bundled = isBundledOn(deps.host, deps.managedEnv, deps.executable);
    JobSpec spec{.program = programPath(*deps.executable, bundled),
                 .args = {"run"},
                 .env = CollectEnv(deps.environ, cfg.DataDir, bundled),
                 .workingDir = cfg.DataDir};
    // jobEnv points at spec.env, so CollectEnv must have filled it first; a
    // CALVEX_LLAMA_SERVER_BIN copied from the shell stops the search.
    if (auto bin = serverProgramToRecord({.jobEnv = &spec.env,
                                          .shellPath = envValue(deps.environ, "PATH"),
                                          .servicePath = m.defaultSearchPath(),
                                          .exe = *deps.executable,
                                          .dataDir = cfg.DataDir,
                                          .workingDir = deps.workingDir})) {
      spec.env[std::string(kServerBinEnv)] = *bin;
    }
    // On failure, CALVEX_TRY returns the manager's error unchanged before anything is printed.
    CALVEX_TRY(m.install(ctx, spec));
    print(deps.out, fmt::format("{}\n", kMsgInstalled));
    // Printed exactly as the manager returns it, so any trailing newline must come from the note
    // itself; an empty note adds nothing.
    print(deps.out, m.installNote(ctx));
  } else if (word == "uninstall") {
    CALVEX_TRY(m.uninstall(ctx));
    print(deps.out, fmt::format("{}\n", kMsgUninstalled));
  } else if (word == "start") {
    CALVEX_TRY(m.start(ctx));
    print(deps.out, fmt::format("{}\n", kMsgStarted));
  } else if (word == "stop") {
    CALVEX_TRY(m.stop(ctx));
    print(deps.out, fmt::format("{}\n", kMsgStopped));
  } else {
    // Only "status" reaches this branch, since knownWord accepted the word.
    auto st = m.query(ctx);
    if (!st) return fail(st.error());
    print(deps.out, statusJSON(*st));
  }
  return ok();
}

Status runService(const std::vector<std::string>& args, const config::Config& cfg,
                  std::FILE* out) {
  // Checked before any manager is built, so a usage error needs neither a home directory nor a
  // tool run.
  if (!knownWord(args)) return fail(usageError());
  // The manager holds a reference to tools; tools is declared first, so it is destroyed after the
  // manager.
  process::HostCommandRunner tools(cfg.Env);
  auto manager = defaultManager(cfg.Env, tools);
  if (!manager) return fail(manager.error());
  CommandDeps deps;
  deps.manager = manager->get();
  // When the executable path is unknown it stays nullopt, and "install" then fails with
  // kErrNoExecutable.
  if (auto exe = executablePath()) deps.executable = *exe;
  deps.environ = cfg.Env.entries();
  deps.managedEnv = cfg.Env.get("CALVEX_MANAGED");
  std::error_code ec;
  // On error, current_path leaves an empty path, so relative shell PATH entries are dropped rather
  // than resolved.
  deps.workingDir = std::filesystem::current_path(ec).string();
  deps.out = out;
  return runService(Context(), args, cfg, deps);
}

// A non-empty home argument wins; otherwise the password entry for the real uid is used; "" when
// neither gives one.
std::string userHomeDir(std::string_view home) {
  if (!home.empty()) return std::string(home);
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "";
}

}  // namespace calvex::service
