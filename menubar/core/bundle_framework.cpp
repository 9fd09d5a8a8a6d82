/*
 * Runs the self-update session. start() reads the bundle's version and may delete the retained
 * bundle. checkForUpdates() starts run() on worker_, passing a Session that holds the shared
 * cancel context. run() sends every driver call through post(), which drops a call once alive_ is
 * false. Each answer the UI gives goes into a Reply that the worker blocks on. A Reply wait gives
 * up when the session context ends. This is why the destructor flips alive_ and cancels before it
 * joins.
 */
#include "menubar/core/bundle_framework.h"

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "packages/bundlecore/appcast.h"
#include "packages/bundlecore/marker.h"
#include "packages/bundlecore/swapper.h"
#include "packages/core/pathutil.h"
#include "packages/http/client.h"

namespace calvex::menubar {

namespace fs = std::filesystem;
using namespace bundleupdate;

namespace {

// Appcast body cap, checked on each piece as it arrives.
constexpr size_t kAppcastMaxBytes = size_t(1) << 20;
// Archive cap, 2^30 bytes, also checked on each piece.
constexpr size_t kArchiveMaxBytes = size_t(1) << 30;
// Progress is reported in steps of this many bytes, not per piece.
constexpr int64_t kProgressStep = 256 << 10;

// One answer from the UI thread, awaited by the worker.
template <class T>
class Reply {
 public:
  // Only the first value is kept, and later calls just notify. The closure shares the state rather
  // than the Reply, so it can run safely after the worker has returned.
  std::function<void(T)> setter() {
    auto self = state_;
    return [self](T v) {
      std::lock_guard lk(self->mu);
      if (!self->value) self->value = std::move(v);
      self->cv.notify_all();
    };
  }
  // nullopt when ctx ends first.
  std::optional<T> wait(const Context& ctx) {
    std::unique_lock lk(state_->mu);
    if (!waitUntil(ctx, state_->cv, lk, [&] { return state_->value.has_value(); })) return std::nullopt;
    // Returns a copy, so the setter may still touch the state.
    return state_->value;
  }

 private:
  // Shared by the waiting worker and every setter closure posted to the UI thread.
  struct State {
    std::mutex mu;
    std::condition_variable_any cv;
    std::optional<T> value;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

std::string retainedPath(const std::string& root) { return cleanPath(root) + std::string(kPreviousSuffix); }

// The lock file sits in R's parent directory. That is the same path the agent's updater locks.
std::string lockPath(const std::string& root) { return joinPath(joinPath(root, ".."), kLockFileName); }

}  // namespace

// Holds its own copy of the context, so the reference run() takes stays valid for the thread's
// whole life.
struct BundleFramework::Session {
  Context ctx;
};

BundleFramework::BundleFramework(BundleFrameworkOptions opts, UserDriver& driver, UpdaterDelegate& delegate)
    : opts_(std::move(opts)), driver_(driver), delegate_(delegate) {
  // Without a client the framework owns one and points opts_.client at it, so run() can always use
  // opts_.client.
  if (!opts_.client) {
    ownClient_ = std::make_unique<http::Client>();
    opts_.client = ownClient_.get();
  }
}

BundleFramework::~BundleFramework() {
  // Order matters. alive_ goes false first so queued steps are dropped. Cancelling then wakes
  // every Reply wait, since those replies can no longer arrive. Only after that can join finish.
  alive_->store(false);
  cancel_.cancel();
  if (worker_.joinable()) worker_.join();
}

void BundleFramework::post(std::function<void()> f) {
  // The flag is captured by value, so the check still works after this object is gone.
  opts_.ui->post([alive = alive_, f = std::move(f)] {
    if (alive->load()) f();
  });
}

Status BundleFramework::start() {
  auto version = opts_.format->readEntry(Context(), opts_.bundleRoot, opts_.format->versionEntry());
  if (!version) return fail(version.error().wrap("bundle version"));
  // An empty version fails start() and leaves started_ false, so canCheck() stays false.
  if (version->empty()) return fail(errorf("bundle version: empty in {}", opts_.format->infoPath(opts_.bundleRoot)));
  version_ = *version;
  started_ = true;
  // This app runs from the bundle its last update installed: the one it
  // replaced is no longer needed, unless the agent's update is on probation
  // (its marker names the retained bundle) or under way (the lock).
  const std::string retained = retainedPath(opts_.bundleRoot);
  std::error_code ec;
  // symlink_status counts a retained path even when it is a dangling link. Filesystem errors count
  // as absent.
  if (fs::exists(fs::symlink_status(retained, ec)) && !ReadPending(opts_.dataDir)) {
    // tryTake yields an error or a lock that may be empty. Removal happens only when the lock was
    // really taken, and the lock is released as the if ends.
    if (auto lock = BundleLock::tryTake(lockPath(opts_.bundleRoot)); lock && *lock) {
      fs::remove_all(retained, ec);
      // A failed removal is only logged; start() still succeeds.
      if (ec && opts_.log) opts_.log(fmt::format("Calvex: could not remove {}: {}", retained, ec.message()));
    }
  }
  return ok();
}

void BundleFramework::checkForUpdates() {
  // Before start() nothing happens. During a session the window is brought forward instead.
  if (!canCheck()) {
    if (session_) driver_.showUpdateInFocus();
    return;
  }
  // session_ is cleared by the worker's last post, so that thread is already returning and join
  // waits only for that.
  if (worker_.joinable()) worker_.join();  // the last session's, already ended
  session_ = true;
  // Every session uses cancel_.ctx, so the destructor's cancel reaches whichever session is
  // running.
  auto s = std::make_shared<Session>(Session{cancel_.ctx});
  worker_ = std::thread([this, s] { run(s); });
}

void BundleFramework::run(const std::shared_ptr<Session>& s) {
  const Context& ctx = s->ctx;
  // Each step below posts to the UI thread; the session ends there too.
  auto end = [this] {
    post([this] {
      session_ = false;
      driver_.dismissUpdateInstallation();
    });
  };
  // The session stays in progress until the error is acknowledged. If the session is cancelled
  // first, it just ends.
  auto failed = [&](const std::string& message) {
    Reply<bool> ack;
    post([this, message, set = ack.setter()] { driver_.showUpdaterError(message, [set] { set(true); }); });
    ack.wait(ctx);
    end();
  };

  Reply<bool> cancelled;
  // The check window is shown at once, before the lock and the feed are tried.
  post([this, set = cancelled.setter()] { driver_.showUserInitiatedUpdateCheck([set] { set(true); }); });

  auto lock = BundleLock::tryTake(lockPath(opts_.bundleRoot));
  if (!lock) return failed(lock.error().message());
  if (!*lock) return failed(std::string(kMsgLockHeld));
  if (ReadPending(opts_.dataDir)) return failed(std::string(kMsgAwaitingCommit));

  auto feed = feedInfo(ctx, *opts_.format, opts_.bundleRoot);
  if (!feed) return failed(feed.error().message());
  std::string body;
  auto head = [&](const http::Response& r) -> Status {
    if (r.status != 200) return fail(errorf("{}: status {}", http::redactURL(feed->URL), r.status));
    return ok();
  };
  auto got = opts_.client->Stream(ctx, http::Request::get(feed->URL), head, [&](std::string_view piece) -> Status {
    // Written as a subtraction so it cannot overflow. For example, with 1,048,000 bytes held and a
    // piece of 1,000, the room is 576, so the piece fails.
    if (piece.size() > kAppcastMaxBytes - body.size()) return fail(Error("appcast larger than 1 MiB"));
    body.append(piece);
    return ok();
  });
  // A non-200 status that came back despite the head check is turned into a failure too.
  if (got && got->status != 200) got = fail(errorf("{}: status {}", http::redactURL(feed->URL), got->status));
  if (!got) return failed(got.error().wrap("appcast").message());
  auto items = ParseAppcast(body);
  if (!items) return failed(items.error().message());
  // Compares the items against the running version; nothing newer means up to date.
  auto found = SelectItem(*items, version_);
  if (!found) {
    Reply<bool> ack;
    post([this, set = ack.setter()] { driver_.showUpdateNotFound(std::string(kMsgUpToDate), [set] { set(true); }); });
    ack.wait(ctx);
    return end();
  }
  UpdateItem item{found->Version, version_, found->Description, found->Length, false};

  Reply<UpdateChoice> choice;
  post([this, item, set = choice.setter()] { driver_.showUpdateFound(item, set); });
  auto chosen = choice.wait(ctx);
  // Cancellation, or any choice but install, ends the session quietly.
  if (!chosen || *chosen != UpdateChoice::kInstall) return end();

  // The owner may stop the download from the window.
  Cancelable download = withCancel(ctx);
  Reply<bool> stopDownload;
  post([this, set = stopDownload.setter()] { driver_.showDownloadInitiated([set] { set(true); }); });
  std::thread watcher([&] {
    // Returns either on the owner's stop or when the download is cancelled at the end of the
    // fetch.
    if (stopDownload.wait(download.ctx)) download.cancel();
  });
  // The expected size is sent only when the appcast gives a positive length.
  if (found->Length > 0) post([this, n = found->Length] { driver_.showDownloadExpectedLength(n); });
  std::string archive;
  int64_t reported = 0;
  auto archiveHead = [&](const http::Response& r) -> Status {
    if (r.status != 200) return fail(errorf("{}: status {}", http::redactURL(found->URL), r.status));
    return ok();
  };
  auto fetched = opts_.client->Stream(
      download.ctx, http::Request::get(found->URL), archiveHead, [&](std::string_view piece) -> Status {
        if (piece.size() > kArchiveMaxBytes - archive.size()) return fail(Error("archive larger than 1 GiB"));
        archive.append(piece);
        auto n = static_cast<int64_t>(archive.size());
        // For example, with 100 KiB pieces the first report is at 300 KiB (307,200 ≥ 262,144) and
        // the next at 600 KiB.
        if (n - reported >= kProgressStep) {
          reported = n;
          post([this, n] { driver_.showDownloadReceived(n); });
        }
        return ok();
      });
  // Must be read before the cancel below, which makes download.ctx done in every case.
  bool stoppedByOwner = download.ctx.done() && !ctx.done();
  download.cancel();
  // The watcher captures locals by reference, so it is joined before any return.
  watcher.join();
  if (stoppedByOwner) return end();
  if (fetched && fetched->status != 200) {
    fetched = fail(errorf("{}: status {}", http::redactURL(found->URL), fetched->status));
  }
  if (!fetched) return failed(fetched.error().wrap("archive download").message());
  // The exact final count is sent because throttling may have skipped the last bytes.
  post([this, n = static_cast<int64_t>(archive.size())] { driver_.showDownloadReceived(n); });
  if (found->Length > 0 && static_cast<int64_t>(archive.size()) != found->Length) {
    return failed(fmt::format("bundleupdate: archive length {} != appcast length {}", archive.size(), found->Length));
  }
  if (auto st = VerifyArchive(feed->PublicKey, archive, found->EdSignature, opts_.format->keyEntry()); !st) {
    return failed(st.error().message());
  }

  post([this] { driver_.showExtractionStarted(); });
  BundleSwapper swapper(SwapperOptions{.root = opts_.bundleRoot,
                                       .format = opts_.format,
                                       .runner = opts_.runner,
                                       .clock = opts_.clock,
                                       .pid = opts_.pid});
  auto staged = swapper.Stage(ctx, archive, found->Version);
  if (!staged) return failed(staged.error().wrap("stage").message());
  // Frees up to 1 GiB once the archive is staged.
  archive = std::string();

  // The delegate installs at once; without it the owner is asked.
  Reply<UpdateChoice> install;
  post([this, item, set = install.setter()] {
    // When the delegate declines, the driver asks the owner with the same setter.
    if (!delegate_.willInstallOnQuit(item, [set] { set(UpdateChoice::kInstall); })) {
      driver_.showReadyToInstallAndRelaunch(set);
    }
  });
  auto go = install.wait(ctx);
  if (!go || *go != UpdateChoice::kInstall) {
    // Abort removes the staging directory; the bundle path is untouched.
    swapper.Abort(*staged);
    return end();
  }

  post([this] { driver_.showInstallingUpdate(); });
  // The agent may have installed one since the session began (before the
  // lock was taken here, or from a marker that outlived its process).
  if (ReadPending(opts_.dataDir)) {
    swapper.Abort(*staged);
    return failed(std::string(kMsgAwaitingCommit));
  }
  auto previous = swapper.Swap(*staged);
  if (!previous) {
    swapper.Abort(*staged);
    return failed(previous.error().wrap("install").message());
  }
  if (opts_.log) opts_.log(fmt::format("Calvex: installed {} (was {})", found->Version, version_));

  // The wait also ends on cancel. In that case alive_ is already false and the final post is
  // dropped.
  Reply<bool> relaunch;
  post([this, set = relaunch.setter()] { driver_.showUpdateInstalledAndRelaunched([set] { set(true); }); });
  relaunch.wait(ctx);
  post([this] {
    session_ = false;
    driver_.dismissUpdateInstallation();
    // After the swap, bundleRoot holds the new bundle, so the relaunch starts the new version.
    if (opts_.relaunch) opts_.relaunch(opts_.bundleRoot);
  });
}

}  // namespace calvex::menubar
