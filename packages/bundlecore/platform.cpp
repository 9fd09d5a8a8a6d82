/*
 * Assembles a Platform for a bundle format. It resolves the agent's path, finds the bundle root,
 * and binds closures for the tray-app check and the feed lookup, plus a BundleSwapper for that
 * root. feedInfo reads the feed and key entries through the format and turns missing, empty or
 * placeholder values into errors. guiRunning asks pgrep under a bounded timeout. BundleRoot is a
 * plain string search for macOS ".app" paths.
 */
#include "packages/bundlecore/platform.h"

#include <climits>
#include <cstdlib>

#include "packages/bundlecore/swapper.h"

namespace calvex::bundleupdate {

namespace {
// How long one pgrep run may take.
constexpr Duration kGUICheckTimeout = std::chrono::seconds(10);
}  // namespace

// Example: "/Applications/Calvex.app/Contents/MacOS/x" finds the mark at ".app", and at + 4 keeps
// ".app", giving "/Applications/Calvex.app". A path ending at "Calvex.app" with no "/Contents/"
// after it yields nullopt.
std::optional<std::string> BundleRoot(std::string_view path) {
  constexpr std::string_view kMark = ".app/Contents/";
  size_t at = path.find(kMark);
  if (at == std::string_view::npos) return std::nullopt;
  return std::string(path.substr(0, at + 4));
}

Result<Feed> feedInfo(const Context& ctx, const BundleFormat& format, const std::string& root) {
  std::string info = format.infoPath(root);
  auto url = format.readEntry(ctx, root, format.feedEntry());
  if (!url || url->empty()) {
    // An entry that reads but is empty gets a fresh "empty value" cause; a failed read keeps its
    // own error. Either way the cause's message is folded into the new text.
    Error cause = url ? Error("empty value") : url.error();
    return fail(
        cause.rewrap(fmt::format("no {} in {}: {}", format.feedEntry(), info, cause.message())));
  }
  auto key = format.readEntry(ctx, root, format.keyEntry());
  // Unlike the feed case, the key error drops the read error's detail.
  if (!key || key->empty() || key->starts_with("__")) {
    return fail(errorf("no trusted {} in the bundle (placeholder or missing)", format.keyEntry()));
  }
  return Feed{*url, *key};
}

bool guiRunning(const Context& ctx, process::CommandRunner& runner, const Clock& clock,
                const std::string& pgrep, uid_t uid) {
  // The limited context ends after 10 s on the given clock; cancel right after run releases it
  // whether or not the timer fired.
  auto limited = withTimeout(ctx, kGUICheckTimeout, clock);
  auto out = runner.run(limited.ctx, process::Command{.name = pgrep,
                                                      .args = {"-x", "-U", std::to_string(uid),
                                                               std::string(kGUIProcessName)}});
  limited.cancel();
  // A failed run or a timeout counts as not running, as does a non-zero pgrep exit, which pgrep
  // gives when nothing matches.
  return out && out->status.success();
}

Result<Platform> newPlatformFor(std::shared_ptr<const BundleFormat> format, const std::string& exe,
                                const telemetry::Logger& log, const PlatformOptions& opts) {
  std::string path = exe;
  char resolved[PATH_MAX];
  // When realpath fails, the unresolved path is still tried.
  if (::realpath(exe.c_str(), resolved) != nullptr) path = resolved;
  auto root = format->rootOf(path);
  if (!root) return fail(Error(std::string(format->notInBundleText())));

  Platform p;
  p.BundlePath = *root;
  p.keyEntry = std::string(format->keyEntry());
  // The runner and clock are captured as raw pointers, so they must outlive the Platform. The
  // runner is dereferenced only when GUIRunning is called, so a null one fails only then.
  process::CommandRunner* runner = opts.runner;
  std::string pgrep = opts.tools.pgrep;
  uid_t uid = opts.uid;
  const Clock* clock = opts.clock;
  p.GUIRunning = [runner, clock, pgrep, uid](const Context& ctx) {
    return guiRunning(ctx, *runner, *clock, pgrep, uid);
  };
  // Capturing the shared_ptr keeps the format alive as long as this closure.
  p.FeedInfo = [format, root = *root](const Context& ctx) { return feedInfo(ctx, *format, root); };
  p.swapper = std::make_shared<BundleSwapper>(SwapperOptions{.root = *root,
                                                             .log = log,
                                                             .format = format,
                                                             .runner = opts.runner,
                                                             .clock = opts.clock,
                                                             .pid = opts.pid});
  return p;
}

}  // namespace calvex::bundleupdate
