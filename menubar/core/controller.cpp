/*
 * Keeps a ControllerState on the UI thread and fills it by running the agent program as child
 * processes through runner_. Work runs in Tasks on background jthreads: one polling thread from
 * startPolling(), plus one worker per user action from spawn(). A Task runs its children under
 * root_'s context and does each state read or write on the UI thread through onUi() or update(),
 * blocking until the UI has run it. notifyIfChanged() compares the state before and after and
 * calls hooks_.changed. Free functions turn the hub URL into portal addresses for openPortal().
 */
#include "menubar/core/controller.h"

#include <boost/url/parse.hpp>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

namespace calvex::menubar {

namespace {

// Passed to every child as CALVEX_MANAGED.
constexpr std::string_view kManagedByApp = "app";

// substr clamps, so a string shorter than the prefix simply does not match.
bool hasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
  return s;
}

// A node id as one path segment: anything but unreserved characters is
// percent-encoded, so the id cannot reach another page of the portal.
std::string pathSegment(std::string_view s) {
  // For example, "a b/c" becomes "a%20b%2Fc".
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

template <class T>
std::optional<T> decoded(const std::optional<std::string>& out) {
  if (!out) return std::nullopt;
  auto r = decodeOutput<T>(*out);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// The error is dropped; only success text is kept.
std::optional<std::string> text(Result<std::string> r) {
  if (!r) return std::nullopt;
  return std::move(*r);
}

// A part of `ctl poll`; one that is absent or null was not had.
std::optional<std::string> text(const json::Raw& part) {
  if (part.empty() || part.view() == "null") return std::nullopt;
  return part.str();
}

}  // namespace

std::string agentExitText(int code, std::string_view output) {
  // For example, code 2 with output "bad flag" gives "agent exited 2: bad flag".
  return fmt::format("agent exited {}: {}", code, output);
}

// One asynchronous operation on its background thread: it runs agent
// children and hands every step on the state to the UI thread.
class AgentController::Task {
 public:
  // ctx_ is kept by reference and must outlive the Task. Both callers pass root_.ctx, a member of
  // the controller.
  Task(AgentController& c, const Context& ctx) : c_(c), ctx_(ctx) {}

  bool canceled() const { return ctx_.done(); }

  // Runs the agent with args; its standard output on exit status 0.
  Result<std::string> run(const std::vector<std::string>& args) {
    // Without an agent path, every run fails with this text instead of spawning a child.
    if (!c_.setup_.agentPath) return fail(Error(std::string(kMissingBinaryText)));
    process::Command cmd;
    cmd.name = *c_.setup_.agentPath;
    cmd.args = args;
    cmd.env = c_.childEnv_;
    auto r = c_.runner_.run(ctx_, cmd);
    if (!r) return fail(r.error());
    // Output that is not valid UTF-8 is replaced by an empty string.
    std::string out = validUtf8(r->out) ? std::move(r->out) : std::string();
    if (r->status.success()) return out;
    std::string err = validUtf8(r->err) ? std::move(r->err) : std::string();
    // A negative exit code means there is no exit status, and the signal number is reported
    // instead.
    int code = r->status.code >= 0 ? r->status.code : r->status.signal;
    // Standard error is preferred, and standard output is used when it is empty.
    return fail(Error(agentExitText(code, err.empty() ? out : err)));
  }

  // Runs f on the UI thread and waits for it. False when the operation was
  // cancelled first; f then never runs.
  bool onUi(const std::function<void()>& f) {
    // Shared by the waiter and the posted closure, which may run after the waiter has returned.
    struct Call {
      std::mutex mu;
      std::condition_variable_any cv;
      bool done = false;
      bool abandoned = false;
    };
    auto call = std::make_shared<Call>();
    // f is used through a pointer, not copied. The abandoned check under the mutex ensures the
    // pointer is used only while the waiter is still blocked.
    const std::function<void()>* fn = &f;
    c_.ui_.post([call, fn] {
      std::lock_guard lk(call->mu);
      if (call->abandoned) return;  // the waiter and f are gone
      (*fn)();
      call->done = true;
      call->cv.notify_all();
    });
    std::unique_lock lk(call->mu);
    // Returns false when ctx is stopped before done is set.
    if (!call->cv.wait(lk, ctx_.stopToken(), [&] { return call->done; })) {
      // Set under the same lock, so the closure either ran to completion earlier or sees the flag
      // and skips f.
      call->abandoned = true;
      return false;
    }
    return true;
  }

  // onUi for a step that writes state: `changed` follows when it did.
  bool update(const std::function<void()>& f) {
    return onUi([&] {
      // The whole state is copied so that any change made by f can be detected.
      ControllerState before = c_.state_;
      f();
      c_.notifyIfChanged(before);
    });
  }

 private:
  AgentController& c_;
  const Context& ctx_;
};

AgentController::AgentController(AgentSetup setup, UiQueue& ui, process::CommandRunner& runner,
                                 const Clock& clock, LoginItem& loginItem, Hooks hooks)
    : setup_(std::move(setup)),
      ui_(ui),
      runner_(runner),
      clock_(clock),
      loginItem_(loginItem),
      hooks_(std::move(hooks)),
      root_(withCancel(Context())) {
  // The three variables are dropped from the inherited environment and then appended with the
  // app's values, so each appears exactly once.
  for (const auto& e : setup_.environment) {
    if (hasPrefix(e, "CALVEX_HUB_URL=") || hasPrefix(e, "CALVEX_MANAGED=") || hasPrefix(e, "CALVEX_DATA_DIR=")) {
      continue;
    }
    childEnv_.push_back(e);
  }
  childEnv_.push_back("CALVEX_HUB_URL=" + setup_.hubURL);
  childEnv_.push_back(fmt::format("CALVEX_MANAGED={}", kManagedByApp));
  childEnv_.push_back("CALVEX_DATA_DIR=" + setup_.dataDir);
}

AgentController::~AgentController() {
  // Children die with the context; waits for the UI thread give up.
  root_.cancel();
  pollThread_.reset();
  workers_.clear();
}

void AgentController::notifyIfChanged(const ControllerState& before) {
  if (before == state_) return;
  if (hooks_.changed) hooks_.changed();
}

void AgentController::spawn(std::function<void(Task&)> body) {
  // Finished workers are joined here so the list does not grow with each action.
  reapFinished();
  // Set after body returns, so a worker marked done only has to return before it is joined.
  auto done = std::make_shared<std::atomic<bool>>(false);
  workers_.push_back(Worker{std::jthread([this, body = std::move(body), done] {
                              Task t(*this, root_.ctx);
                              body(t);
                              done->store(true);
                            }),
                            done});
}

void AgentController::reapFinished() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done->load()) {
      it = workers_.erase(it);  // joins a thread that has returned
    } else {
      ++it;
    }
  }
}

void AgentController::startPolling() {
  // A second call does nothing.
  if (pollThread_) return;
  pollThread_.emplace([this] { pollLoop(); });
}

void AgentController::pollLoop() {
  const Context& ctx = root_.ctx;
  Task t(*this, ctx);
  while (!ctx.done()) {
    refreshWith(t);
    // Refreshes, then sleeps for kPollInterval. Stops when the sleep is cut short by the context
    // ending.
    if (!clock_.sleepUntil(ctx, clock_.steadyNow() + kPollInterval)) break;
  }
}

void AgentController::refresh() {
  // A one-off refresh on its own worker, which can overlap the poll loop.
  spawn([this](Task& t) { refreshWith(t); });
}

// What the four queries of a poll cycle printed; nullopt where one failed.
struct AgentController::Answers {
  // Raw outputs, decoded later in refreshWith().
  std::optional<std::string> disk, live, models, account;
};

AgentController::Answers AgentController::askAgent(Task& t) {
  bool offer = true;
  // pollRefused_ is read on the UI thread. The combined `ctl poll` is skipped for
  // kPollRetryInterval after it was last refused.
  t.onUi([&] { offer = !pollRefused_ || clock_.steadyNow() - *pollRefused_ >= kPollRetryInterval; });
  if (offer) {
    auto out = t.run({"ctl", "poll"});
    if (out) {
      if (auto a = decodeOutput<PollAnswer>(*out)) {
        // One answer supplies all four parts.
        return {text(a->enrollment), text(a->status), text(a->models), text(a->account)};
      }
    }
    if (t.canceled()) return {};
    // A failed run or an undecodable answer records the refusal time, then falls back to the four
    // separate commands.
    t.onUi([&] { pollRefused_ = clock_.steadyNow(); });
  }
  Answers a;
  // The separate queries stop between steps once the task is cancelled.
  a.disk = text(t.run({"status", "--json"}));
  if (t.canceled()) return a;
  a.live = text(t.run({"ctl", "status"}));
  if (t.canceled()) return a;
  a.models = text(t.run({"ctl", "models"}));
  if (t.canceled()) return a;
  a.account = text(t.run({"ctl", "account"}));
  return a;
}

void AgentController::refreshWith(Task& t, bool forceService) {
  Answers answers = askAgent(t);
  if (t.canceled()) return;

  // 1. Enrollment on disk.
  if (auto disk = decoded<DiskStatus>(answers.disk)) {
    t.update([&] {
      state_.status.enrolled = disk->enrolled;
      state_.enrollmentChecked = true;
      if (disk->enrolled) state_.status.nodeID = disk->nodeID;
      // The engine is taken from disk only while no live status has provided one.
      if (state_.status.engine.empty()) state_.status.engine = disk->engine;
    });
  }
  if (t.canceled()) return;

  // 2. The live status; one miss changes nothing visible, the second in a
  // row shows the node disconnected.
  auto live = decoded<AgentStatus>(answers.live);
  bool serviceDue = forceService;
  t.update([&] {
    bool answered = live.has_value();
    // A service query is due when forced, after a service command, on the first cycle, when the
    // ctl reply flips between answered and not, or once kServiceRefreshInterval has passed.
    serviceDue = serviceDue || serviceCommandRan_ || !lastServiceQuery_ || lastCtlAnswered_ != answered ||
                 clock_.steadyNow() - *lastServiceQuery_ >= kServiceRefreshInterval;
    lastCtlAnswered_ = answered;
    if (serviceDue) {
      lastServiceQuery_ = clock_.steadyNow();
      serviceCommandRan_ = false;
    }
    if (live) {
      state_.status = *live;
      ctlMisses_ = 0;
      const std::string& target = live->updateTarget;
      // Runs on every cycle in which the live target differs from the app's version, not only the
      // first time.
      if (!target.empty() && target != setup_.appVersion && hooks_.onUpdateTarget) hooks_.onUpdateTarget(target);
    } else if (++ctlMisses_ >= 2) {
      state_.status.connected = false;
    }
  });
  if (t.canceled()) return;

  // 3-5. Models, earnings, service.
  if (auto catalog = decoded<NodeCatalog>(answers.models)) {
    t.update([&] { state_.models = std::move(catalog->models); });
  }
  if (auto account = decoded<AccountInfo>(answers.account)) {
    t.update([&] { state_.account = *account; });
  }
  // Costs one extra child, so it runs only when due.
  if (serviceDue && !t.canceled()) {
    if (auto service = decoded<ServiceStatus>(text(t.run({"service", "status"})))) {
      t.update([&] { state_.service = *service; });
    }
  }
  if (t.canceled()) return;

  // 6-7.
  t.update([&] { state_.launchAtLogin = loginItem_.isEnabled(); });
  restartServiceIfStaleWith(t);
}

void AgentController::restartServiceIfStaleWith(Task& t) {
  bool restart = false;
  t.onUi([&] {
    const std::string& app = setup_.appVersion;
    // Development builds never restart the service.
    if (restartedStaleService_ || app.empty() || app.find("dev") != std::string::npos) return;
    if (!state_.service.installed || !state_.service.running) return;
    // An unknown agent version is treated like a matching one.
    if (state_.status.version.empty() || state_.status.version == app) return;
    // Set first: a restart that fails is not tried again in this run.
    restartedStaleService_ = true;
    restart = true;
  });
  if (!restart) return;
  commandWith(t, {"service", "stop"});
  // Runs after the stop whether or not the stop succeeded.
  commandWith(t, {"service", "start"});
}

bool AgentController::commandWith(Task& t, std::vector<std::string> args) {
  // Returns false without running anything when cancelled before the UI step.
  if (!t.update([&] {
        // The counter keeps busy true while overlapping commands run. For example, if two run and
        // one ends, 1 > 0 keeps busy true.
        ++commandsRunning_;
        state_.busy = true;
      })) {
    return false;
  }
  auto r = t.run(args);
  t.update([&] {
    // Makes the next refresh query the service status again.
    if (args.front() == "service") serviceCommandRan_ = true;
    // Success clears any earlier error.
    state_.lastCommandError = r ? std::string() : r.error().message();
    state_.busy = --commandsRunning_ > 0;
  });
  return r.has_value();
}

bool AgentController::loginWith(Task& t) {
  if (!commandWith(t, {"login"})) return false;
  t.update([&] {
    // Marked enrolled as soon as login succeeds, before a poll confirms it.
    state_.status.enrolled = true;
    state_.enrollmentChecked = true;
  });
  return true;
}

void AgentController::serviceAction(std::vector<std::string> args) {
  spawn([this, args = std::move(args)](Task& t) {
    commandWith(t, args);
    // Forced so the service status is re-read right after the command.
    refreshWith(t, true);
  });
}

void AgentController::installAndStart() { serviceAction({"service", "install"}); }
void AgentController::start() { serviceAction({"service", "start"}); }
void AgentController::stop() { serviceAction({"service", "stop"}); }
void AgentController::uninstall() { serviceAction({"service", "uninstall"}); }

void AgentController::loginBrowser(std::function<void(bool)> done) {
  spawn([this, done = std::move(done)](Task& t) {
    bool ok = loginWith(t);
    // done runs on the UI thread; it is skipped if the task is cancelled.
    if (done) t.onUi([&] { done(ok); });
  });
}

void AgentController::signInWithBrowser() {
  spawn([this](Task& t) {
    loginWith(t);
    refreshWith(t, true);
  });
}

void AgentController::setLaunchAtLogin(bool enabled) {
  // Runs on the calling UI thread directly, without a Task.
  ControllerState before = state_;
  if (auto st = loginItem_.setEnabled(enabled)) {
    state_.launchAtLogin = enabled;
    state_.lastCommandError.clear();
  } else {
    state_.lastCommandError = st.error().message();
  }
  notifyIfChanged(before);
}

std::string portalBaseFor(std::string_view statusHubURL, std::string_view hubURL) {
  std::string base(statusHubURL.empty() ? hubURL : statusHubURL);
  base = replaceAll(std::move(base), "wss://", "https://");
  base = replaceAll(std::move(base), "ws://", "http://");
  if (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string dashboardPath(std::string_view nodeID) {
  // An empty node id gives the general "/earn" page.
  return nodeID.empty() ? "/earn" : "/earn/nodes/" + pathSegment(nodeID);
}

bool isWebAddress(std::string_view address) {
  auto url = boost::urls::parse_absolute_uri(address);
  // Only absolute http or https addresses with a host pass.
  return url && (url->scheme() == "https" || url->scheme() == "http") && !url->encoded_host().empty();
}

std::string AgentController::portalBase() const { return portalBaseFor(state_.status.hubURL, setup_.hubURL); }

void AgentController::openPortal(const std::string& path) {
  std::string address = portalBase() + path;
  // An address that fails the check is ignored without any error.
  if (isWebAddress(address) && hooks_.openURL) hooks_.openURL(address);
}

void AgentController::openEarn() { openPortal("/earn"); }

void AgentController::openDashboard() { openPortal(dashboardPath(state_.status.nodeID)); }

}  // namespace calvex::menubar
