/*
 * Renders the agent's systemd user unit from a JobSpec and drives "systemctl --user" for the
 * Manager operations. renderUnit checks every value and escapes it so that systemd reads it back
 * unchanged. install renders the unit before touching the disk, so a spec it rejects writes
 * nothing. Every systemctl call goes through systemctl(), which turns a bus-connection failure
 * into kErrNoUserManager; step() wraps any other failure with the verb. query combines
 * parseSystemctlShow with whether the unit file exists, and installNote reads lingering through
 * loginctl and parseLinger.
 */
#include "services/agent/internal/service/systemd.h"

#include <cerrno>
#include <cstdio>

#include "packages/core/files.h"
#include "packages/core/pathutil.h"
#include "packages/core/text.h"
#include "services/agent/internal/service/tool.h"

namespace calvex::service {

namespace {

// What systemctl says when it cannot reach the user's service manager.
constexpr std::string_view kBusFailures[] = {
    "Failed to connect to bus",
    "Failed to connect to user scope bus",
    "$DBUS_SESSION_BUS_ADDRESS and $XDG_RUNTIME_DIR not defined",
};

// Bytes below 0x20 and DEL count; reading each byte as unsigned char keeps UTF-8 bytes of 0x80 and
// above from counting.
bool hasControlChar(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

bool validEnvName(std::string_view name) {
  // Letters, digits and "_", not starting with a digit: "_PATH" passes, while "2X" and "A-B" fail.
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// s in double quotes as systemd unquotes it: "\" and '"' escaped, "%"
// doubled (specifiers) and, in command lines, "$" doubled.
std::string quoted(std::string_view s, bool commandLine) {
  // Example: 50% $HOME becomes "50%% $$HOME" with commandLine true; with false, the "$HOME" stays
  // as it is.
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '%': out += "%%"; break;
      case '$': out += commandLine ? "$$" : "$"; break;
      default: out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

// No quoting or backslash escapes, only specifiers: "/opt/a%b" becomes "/opt/a%%b".
std::string doublePercent(std::string_view s) {
  std::string out;
  for (char c : s) {
    out.push_back(c);
    if (c == '%') out.push_back('%');
  }
  return out;
}

Error unitError(std::string what) { return Error(fmt::format("systemd unit: {}", what)); }

}  // namespace

std::string userUnitDir(std::string_view home, std::string_view xdgConfigHome) {
  // An empty or relative xdgConfigHome is ignored: home "/home/u" with "" gives
  // "/home/u/.config/systemd/user".
  std::string base = isAbsPath(xdgConfigHome) ? std::string(xdgConfigHome) : joinPath(home, ".config");
  return joinPath(base, "systemd/user");
}

Result<std::string> renderUnit(const JobSpec& spec) {
  const std::string& prog = spec.program;
  // The program is not unquoted as an argument is: systemd refuses these.
  if (!isAbsPath(prog) || hasControlChar(prog) || prog.find_first_of("\"'\\") != std::string::npos) {
    return fail(unitError(fmt::format(
        "the program path \"{}\" cannot be run by systemd (it must be absolute, without quotes, "
        "backslashes or control characters)",
        prog)));
  }
  std::string out =
      "[Unit]\n"
      "Description=Calvex node agent\n"
      "\n"
      "[Service]\n"
      "Type=exec\n";
  // "$" in the program path is taken as it stands; only arguments are expanded.
  out += "ExecStart=\"" + doublePercent(prog) + "\"";
  for (const auto& a : spec.args) {
    // Any bad argument returns an error at once, so no partial unit text ever leaves this
    // function.
    if (hasControlChar(a)) return fail(unitError("an argument holds a control character"));
    out += " " + quoted(a, true);
  }
  out += "\n";
  if (!spec.workingDir.empty()) {
    const std::string& wd = spec.workingDir;
    // Taken literally up to the line's end; a trailing "\" would join the next line.
    if (!isAbsPath(wd) || hasControlChar(wd) || wd.ends_with('\\')) {
      return fail(unitError(fmt::format(
          "the working directory \"{}\" must be an absolute path without control characters", wd)));
    }
    out += "WorkingDirectory=" + doublePercent(wd) + "\n";
  }
  for (const auto& [name, value] : spec.env) {
    if (!validEnvName(name)) {
      return fail(unitError(fmt::format("the variable name \"{}\" is not allowed by systemd", name)));
    }
    if (hasControlChar(value)) {
      return fail(unitError(fmt::format("the value of {} holds a control character", name)));
    }
    // Name and value are quoted together as one word: A with the value "1 2" becomes
    // Environment="A=1 2".
    out += "Environment=" + quoted(name + "=" + value, false) + "\n";
  }
  out +=
      "Restart=always\n"
      "RestartSec=5\n"
      "KillMode=control-group\n"
      "\n"
      "[Install]\n"
      "WantedBy=default.target\n";
  return out;
}

ServiceStatus parseSystemctlShow(std::string_view output) {
  ServiceStatus st;
  std::optional<int64_t> mainPID, lastExit;
  std::string_view active;
  for (std::string_view raw : splitLines(output)) {
    std::string_view line = trimSpace(raw);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // A key that appears twice keeps its last value.
    std::string_view key = line.substr(0, eq), value = trimSpace(line.substr(eq + 1));
    if (key == "MainPID") mainPID = parseInt64(value);
    if (key == "ExecMainStatus") lastExit = parseInt64(value);
    if (key == "ActiveState") active = value;
  }
  // MainPID=0 means no main process. Then ActiveState=failed with ExecMainStatus=1 gets
  // notRunningDetail(1), while ActiveState=inactive, or an empty state, gets no detail.
  if (mainPID && *mainPID > 0) {
    st.running = true;
    st.pid = *mainPID;
  } else if (lastExit && !active.empty() && active != "inactive") {
    st.detail = notRunningDetail(*lastExit);
  }
  return st;
}

std::optional<bool> parseLinger(std::string_view output) {
  std::optional<bool> linger;
  for (std::string_view raw : splitLines(output)) {
    std::string_view line = trimSpace(raw);
    // With no Linger= line the result stays nullopt. A yes or no on a later line overrides an
    // earlier one, and any other value returns nullopt at once.
    if (!line.starts_with("Linger=")) continue;
    std::string_view v = line.substr(7);
    if (v == "yes") linger = true;
    else if (v == "no") linger = false;
    else return std::nullopt;
  }
  return linger;
}

Systemd::Systemd(SystemdOptions opts) : opts_(std::move(opts)) {
  // Computed once; opts_ is private and never changed afterwards, so the path stays in step with
  // unitDir.
  unitPath_ = joinPath(opts_.unitDir, kUnitName);
}

Result<std::string> Systemd::systemctl(const Context& ctx, std::vector<std::string> args) {
  // The flag goes first, so every call in this class addresses the user's manager.
  args.insert(args.begin(), "--user");
  auto r = runTool(*opts_.runner, ctx, "systemctl", std::move(args), opts_.toolTimeout);
  if (r) return r;
  const auto* failed = as<process::ExitError>(r.error());
  if (failed) {
    // Only an ExitError whose stderr holds one of the bus phrases is rewritten. Timeouts and other
    // failures reach the final return unchanged.
    for (std::string_view f : kBusFailures) {
      if (failed->stderrText.find(f) == std::string::npos) continue;
      return fail(Error(
          kErrNoUserManager,
          fmt::format("no systemd user instance to run the service ({}); on a machine without a "
                      "desktop login, run `loginctl enable-linger $USER` once so that your user's "
                      "systemd runs without a login session, then try again from a new login",
                      trimSpace(failed->stderrText))));
    }
  }
  return fail(r.error());
}

// One systemctl step whose failure ends the operation, named after its verb.
Status Systemd::step(const Context& ctx, std::vector<std::string> args) {
  // Copied before args is moved into systemctl.
  std::string verb = args.front();
  auto r = systemctl(ctx, std::move(args));
  if (!r) return fail(r.error().wrap("systemctl " + verb));
  return ok();
}

Status Systemd::install(const Context& ctx, const JobSpec& spec) {
  auto text = renderUnit(spec);
  if (!text) return fail(text.error());
  CALVEX_TRY(makeDirs(opts_.unitDir, 0755));
  // Its result is discarded, so install goes on whether or not the directory could be made.
  if (!spec.workingDir.empty()) (void)makeDirs(spec.workingDir, 0700);
  if (auto w = writeFileAtomic(unitPath_, *text, 0644); !w) return fail(w.error().wrap("write unit"));
  // The reload must come after the write so that enable and restart see the new unit text.
  CALVEX_TRY(step(ctx, {"daemon-reload"}));
  CALVEX_TRY(step(ctx, {"enable", std::string(kUnitName)}));
  // restart also starts a stopped unit, so a first install and a repeated one take the same path.
  return step(ctx, {"restart", std::string(kUnitName)});
}

std::string Systemd::installNote(const Context& ctx) {
  auto shown = runTool(*opts_.runner, ctx, "loginctl",
                       {"show-user", std::to_string(opts_.uid), "--property=Linger"}, opts_.toolTimeout);
  std::optional<bool> linger;
  if (shown) linger = parseLinger(*shown);
  // A nullopt compares unequal to true, so an unknown lingering state still gets a note.
  if (linger == true) return "";
  // A login name is letters, digits and a few marks; anything else would
  // have to be quoted for a shell, and the uid says the same.
  std::string who = opts_.user;
  if (who.empty() || who.front() == '-' ||
      who.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-") !=
          std::string::npos) {
    // For example "-x" or "a b" is replaced by the uid, such as "1000".
    who = std::to_string(opts_.uid);
  }
  if (linger == false) return fmt::format(fmt::runtime(kNoteLingerOff), who);
  // loginctl ran but gave no usable Linger line, or it failed and its own error explains why.
  std::string why = shown ? "loginctl gave no Linger property" : shown.error().message();
  return fmt::format(fmt::runtime(kNoteLingerUnknown), why, who);
}

Status Systemd::uninstall(const Context& ctx) {
  // Failing because the unit is already gone is fine; failing to reach the
  // manager is not: the agent may still be running.
  if (auto d = systemctl(ctx, {"disable", "--now", std::string(kUnitName)}); !d) {
    // Other failures, such as a unit that is no longer loaded, are ignored so that removal goes
    // on.
    if (is(d.error(), kErrNoUserManager)) return fail(d.error().wrap("systemctl disable"));
  }
  // ENOENT passes, so uninstalling twice succeeds.
  if (std::remove(unitPath_.c_str()) != 0 && errno != ENOENT) {
    return fail(errnoError(errno, "remove " + unitPath_).wrap("remove unit"));
  }
  return step(ctx, {"daemon-reload"});
}

Status Systemd::start(const Context& ctx) {
  // This is checked before systemctl is called, so a missing unit file reports kErrNotInstalled
  // rather than a systemctl error.
  if (!fileExists(unitPath_)) return fail(Error(std::string(kErrNotInstalled)));
  return step(ctx, {"start", std::string(kUnitName)});
}

// Unlike start, there is no file check; systemctl decides.
Status Systemd::stop(const Context& ctx) { return step(ctx, {"stop", std::string(kUnitName)}); }

Result<ServiceStatus> Systemd::query(const Context& ctx) {
  auto shown = systemctl(ctx, {"show", std::string(kUnitName), "-p", "MainPID", "-p", "ActiveState",
                               "-p", "ExecMainStatus"});
  if (!shown) return fail(shown.error().wrap("systemctl show"));
  ServiceStatus st = parseSystemctlShow(*shown);
  // Set from the file on disk, whatever systemctl reported about the unit.
  st.installed = fileExists(unitPath_);
  st.unitPath = unitPath_;
  return st;
}

}  // namespace calvex::service
