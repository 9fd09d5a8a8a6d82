/*
 * Runs the agent as a launchd job. renderPlist and escapePlistText build the job's property list
 * as text. launchctlInt and parseLaunchctlList read the output of "launchctl list". The Launchd
 * methods run every launchctl command through the configured runner, each with its own timeout.
 * The plist must be written before the job is loaded. install writes it, boots out any old job,
 * waits for that job to disappear, and retries bootstrap once. The other methods ignore the
 * failures launchctl gives when the job is already in the wanted state.
 */
#include "services/agent/internal/service/launchd.h"

#include <cerrno>
#include <cstdio>

#include "packages/core/files.h"
#include "packages/core/pathutil.h"
#include "packages/core/text.h"
#include "services/agent/internal/service/tool.h"

namespace calvex::service {

namespace {

using namespace std::chrono_literals;

// 3 s at 100 ms per poll allows at most 30 list calls.
constexpr Duration kUnloadWaitLimit = 3s;
constexpr Duration kUnloadPollInterval = 100ms;

// The key is written without escaping, so only fixed literal keys may be passed here.
void keyLine(std::string& out, std::string_view indent, std::string_view key) {
  out += fmt::format("{}<key>{}</key>\n", indent, key);
}

void stringLine(std::string& out, std::string_view indent, std::string_view value) {
  out += fmt::format("{}<string>{}</string>\n", indent, escapePlistText(value));
}

}  // namespace

// The output is at least as long as the input, so s.size() is a lower bound for the reservation.
std::string escapePlistText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Quotes and apostrophes pass through unchanged, as the plist tests show.
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string renderPlist(const JobSpec& spec) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n";
  keyLine(out, "  ", "Label");
  stringLine(out, "  ", kLabel);
  keyLine(out, "  ", "ProgramArguments");
  out += "  <array>\n";
  stringLine(out, "    ", spec.program);
  for (const auto& a : spec.args) stringLine(out, "    ", a);
  out += "  </array>\n";
  // Both names and values are escaped. Entries come out in the env container's iteration order.
  // With an empty env, the whole EnvironmentVariables entry is left out.
  if (!spec.env.empty()) {
    keyLine(out, "  ", "EnvironmentVariables");
    out += "  <dict>\n";
    for (const auto& [name, value] : spec.env) {
      out += fmt::format("    <key>{}</key>\n", escapePlistText(name));
      stringLine(out, "    ", value);
    }
    out += "  </dict>\n";
  }
  if (!spec.workingDir.empty()) {
    keyLine(out, "  ", "WorkingDirectory");
    stringLine(out, "  ", spec.workingDir);
  }
  // RunAtLoad and KeepAlive together make launchd start the job when it is loaded and restart it
  // when it exits.
  keyLine(out, "  ", "RunAtLoad");
  out += "  <true/>\n";
  keyLine(out, "  ", "KeepAlive");
  out += "  <true/>\n";
  keyLine(out, "  ", "ProcessType");
  stringLine(out, "  ", "Background");
  out += "</dict>\n</plist>\n";
  return out;
}

std::optional<int64_t> launchctlInt(std::string_view line, std::string_view key) {
  // The spacing must match exactly: for key PID the prefix is "PID" in quotes followed by " = ",
  // so "PID"=12; does not match.
  std::string prefix = fmt::format("\"{}\" = ", key);
  if (!line.starts_with(prefix)) return std::nullopt;
  std::string_view rest = trimSpace(line.substr(prefix.size()));
  // Only one ';' is stripped, so "12;;" leaves "12;", which fails to parse.
  if (rest.ends_with(';')) rest.remove_suffix(1);
  // parseInt64 rejects values that are not whole integers or that overflow, such as abc, 1.5, an
  // empty rest or 99999999999999999999.
  return parseInt64(trimSpace(rest));
}

ServiceStatus parseLaunchctlList(std::string_view output) {
  ServiceStatus st;
  std::optional<int64_t> lastExit;
  // Each line is trimmed here because launchctlInt needs the quoted key at the very start. This
  // also removes the tab indentation and a trailing \r from CRLF output.
  for (std::string_view raw : splitLines(output)) {
    std::string_view line = trimSpace(raw);
    // A PID line whose value does not parse, such as "none", leaves running false.
    if (auto pid = launchctlInt(line, "PID")) {
      st.running = true;
      st.pid = *pid;
    } else if (auto code = launchctlInt(line, "LastExitStatus")) {
      lastExit = code;
    }
  }
  // The detail is set only when the job is not running; the last exit status of a running job is
  // ignored.
  if (!st.running && lastExit) st.detail = notRunningDetail(*lastExit);
  return st;
}

Launchd::Launchd(LaunchdOptions opts) : opts_(std::move(opts)) {
  // For example, home /Users/a gives /Users/a/Library/LaunchAgents/ai.calvex.agent.plist.
  plistPath_ = joinPath(joinPath(opts_.home, "Library/LaunchAgents"), kPlistFile);
  // uid 501 gives domain gui/501 and service gui/501/ai.calvex.agent.
  domain_ = fmt::format("gui/{}", opts_.uid);
  service_ = fmt::format("{}/{}", domain_, kLabel);
}

Result<std::string> Launchd::launchctl(const Context& ctx, std::vector<std::string> args) {
  // The runner is dereferenced without a check, so it must be set.
  return runTool(*opts_.runner, ctx, "launchctl", std::move(args), opts_.toolTimeout);
}

// The deadline is on the steady clock. With a clock whose sleeps pass at once, the deadline is
// reached after 30 polls.
void Launchd::waitUntilUnloaded(const Context& ctx) {
  const Clock& clock = *opts_.clock;
  SteadyTime deadline = clock.steadyNow() + kUnloadWaitLimit;
  while (clock.steadyNow() < deadline) {
    // launchctl list fails once the job is gone.
    if (!launchctl(ctx, {"list", std::string(kLabel)})) return;
    // A sleep that returns false ends the wait early; the caller carries on either way.
    if (!clock.sleep(ctx, kUnloadPollInterval)) return;
  }
}

// The bootout result is ignored because the job may not be loaded.
void Launchd::bootoutAndWait(const Context& ctx) {
  (void)launchctl(ctx, {"bootout", service_});
  waitUntilUnloaded(ctx);
}

Status Launchd::bootstrap(const Context& ctx) {
  auto r = launchctl(ctx, {"bootstrap", domain_, plistPath_});
  if (!r) return fail(r.error());
  return ok();
}

Status Launchd::install(const Context& ctx, const JobSpec& spec) {
  // Failing to create LaunchAgents stops the install, while a failure to create the working
  // directory is ignored.
  CALVEX_TRY(makeDirs(joinPath(opts_.home, "Library/LaunchAgents"), 0755));
  if (!spec.workingDir.empty()) (void)makeDirs(spec.workingDir, 0700);
  // The plist is written before the bootout, so the following bootstrap loads the new definition.
  if (auto w = writeFileAtomic(plistPath_, renderPlist(spec), 0644); !w) {
    return fail(w.error().wrap("write plist"));
  }
  bootoutAndWait(ctx);
  if (!bootstrap(ctx)) {
    // A job still on its way out makes the first bootstrap fail.
    bootoutAndWait(ctx);
    if (auto b = bootstrap(ctx); !b) return fail(b.error().wrap("launchctl bootstrap"));
  }
  (void)launchctl(ctx, {"enable", service_});
  // Apart from the second bootstrap, kickstart is the only step whose failure ends the install.
  if (auto k = launchctl(ctx, {"kickstart", service_}); !k) {
    return fail(k.error().wrap("launchctl kickstart"));
  }
  return ok();
}

Status Launchd::uninstall(const Context& ctx) {
  (void)launchctl(ctx, {"bootout", service_});
  // A missing file counts as success, so calling uninstall twice works.
  if (std::remove(plistPath_.c_str()) != 0 && errno != ENOENT) {
    return fail(errnoError(errno, "remove " + plistPath_).wrap("remove plist"));
  }
  return ok();
}

Status Launchd::start(const Context& ctx) {
  // This check comes before any launchctl run, so a missing plist runs no command at all.
  if (!fileExists(plistPath_)) return fail(Error(std::string(kErrNotInstalled)));
  (void)bootstrap(ctx);  // an already loaded job is fine
  (void)launchctl(ctx, {"enable", service_});
  auto k = launchctl(ctx, {"kickstart", service_});
  if (!k) return fail(k.error());
  return ok();
}

Status Launchd::stop(const Context& ctx) {
  // Unlike in uninstall, a failing bootout is returned, so stopping a job that is already stopped
  // reports launchctl's error.
  auto r = launchctl(ctx, {"bootout", service_});
  if (!r) return fail(r.error());
  return ok();
}

Result<ServiceStatus> Launchd::query(const Context& ctx) {
  ServiceStatus st;
  auto listed = launchctl(ctx, {"list", std::string(kLabel)});
  if (listed) st = parseLaunchctlList(*listed);  // a failure: the job is not loaded
  // installed depends only on whether the plist exists, whether or not the job is loaded.
  st.installed = fileExists(plistPath_);
  st.unitPath = plistPath_;
  return st;
}

}  // namespace calvex::service
