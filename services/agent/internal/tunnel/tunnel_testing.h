// Test doubles for the hub link: a scripted hub over socketpairs, a fake
// engine that records its calls, a fixed inspector and a log that can be
// waited on. Shared by the unit tests here and the end-to-end tests.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "packages/core/eventually_testing.h"
#include "packages/core/stream.h"
#include "packages/net/fd_stream.h"
#include "packages/protocol/control.h"
#include "packages/telemetry/logger.h"
#include "packages/yamux/session.h"
#include "services/agent/internal/platform/cred_store_testing.h"
#include "services/agent/internal/runtime/engine/engine.h"
#include "services/agent/internal/tunnel/stream_io.h"
#include "services/agent/internal/tunnel/tunnel.h"

namespace calvex::tunnel::tunneltest {

// The Tunnel's internal steps: settings from the hub, the contribution rule,
// and waiting for its tasks.
class Peer {
 public:
  // Holds a reference only, so the Tunnel must outlive the Peer; every method forwards unchanged
  // to the Tunnel member of the same name.
  explicit Peer(Tunnel& t) : t_(t) {}
  void onConfig(const std::optional<protocol::NodeConfig>& settings) { t_.onConfig(settings); }
  void applyContribution(const Context& ctx, const std::vector<protocol::DesiredModel>& desired,
                         const std::vector<std::string>& loaded) {
    t_.applyContribution(ctx, desired, loaded);
  }
  bool contributing() const { return t_.contributing(); }
  void waitTasks() { t_.waitTasks(); }

 private:
  Tunnel& t_;
};

// Log lines kept in memory; tests wait for a message to show up.
class LogSink : public telemetry::LogWriter {
 public:
  // Always accepts the line and wakes every waitFor so it rechecks its count.
  bool write(std::string_view line) override {
    std::lock_guard lk(mu_);
    lines_.emplace_back(line);
    cv_.notify_all();
    return true;
  }
  // Waits until count lines contain text (or the wait gives up).
  bool waitFor(std::string_view text, size_t count = 1) {
    std::unique_lock lk(mu_);
    // Gives up after 30 seconds and returns false then, so a test can assert on the result instead
    // of hanging.
    return cv_.wait_for(lk, std::chrono::seconds(30), [&] { return countLocked(text) >= count; });
  }
  size_t count(std::string_view text) {
    std::lock_guard lk(mu_);
    return countLocked(text);
  }
  std::vector<std::string> lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }

 private:
  size_t countLocked(std::string_view text) const {
    size_t n = 0;
    // Counts lines that contain text, not occurrences: a line holding text twice adds one.
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

using platform::MemCredStore;

// Answers with constants whatever the context: linux/amd64, 16384 MB RAM, 50000 MB free disk and
// 7000 MB free VRAM.
class FixedInspector : public platform::Inspector {
 public:
  platform::Inspection Inspect(const Context&) override {
    platform::Inspection i;
    i.os.Platform = "linux";
    i.os.Arch = "amd64";
    i.hardware.RAMMB = 16384;
    return i;
  }
  int64_t DiskFreeMB() override { return 50000; }
  std::optional<int64_t> VRAMFreeMB(const Context&) override { return 7000; }
};

// An engine whose every answer the test scripts, recording the calls made.
class FakeEngine : public runtime::Engine, public runtime::Provisioner {
 public:
  using ChatFn = std::function<Result<runtime::ChatResult>(const Context&, const openai::ChatRequest&,
                                                           const runtime::DeltaFunc&, const runtime::DeltaFunc&)>;
  // The default script ends each chat with ChatResult{"stop", {}}. These hooks are plain members
  // read without mu, so tests set them before the engine is in use.
  ChatFn onChat = [](const Context&, const openai::ChatRequest&, const runtime::DeltaFunc&,
                   const runtime::DeltaFunc&) -> Result<runtime::ChatResult> { return runtime::ChatResult{"stop", {}}; };
  std::function<Result<openai::EmbeddingsResponse>(const Context&)> onEmbeddings = [](const Context&) {
    return Result<openai::EmbeddingsResponse>(openai::EmbeddingsResponse{});
  };
  std::function<Result<runtime::ImageResult>(const Context&)> onImage = [](const Context&) {
    return Result<runtime::ImageResult>(runtime::ImageResult{});
  };
  std::function<Status(const Context&, std::string_view)> onLoad = [](const Context&, std::string_view) {
    return ok();
  };

  Result<runtime::ChatResult> Chat(const Context& ctx, const openai::ChatRequest& req,
                                   const runtime::DeltaFunc& onContent,
                                   const runtime::DeltaFunc& onReasoning) override {
    return onChat(ctx, req, onContent, onReasoning);
  }
  Result<openai::EmbeddingsResponse> Embeddings(const Context& ctx, const openai::EmbeddingsRequest&) override {
    return onEmbeddings(ctx);
  }
  // The paired "load:" and "load-end:" entries show whether other calls happened while a load ran,
  // e.g. ["load:a", "unload:b", "load-end:a"] shows an unload during the load of a. Both are
  // recorded even when onLoad fails.
  Status EnsureLoaded(const Context& ctx, std::string_view id) override {
    record("load:" + std::string(id));
    auto st = onLoad(ctx, id);
    record("load-end:" + std::string(id));
    return st;
  }
  // Records the request and always succeeds.
  Status EnsureUnloaded(const Context&, std::string_view id) override {
    record("unload:" + std::string(id));
    return ok();
  }
  Result<runtime::ImageResult> GenerateImage(const Context& ctx, const openai::ImageRequest&) override {
    return onImage(ctx);
  }
  Status Health(const Context&) override { return ok(); }
  // Returns a copy taken under mu, or the error "list broke" while listFails is set.
  Result<std::vector<capability::Model>> ListModels(const Context&) override {
    std::lock_guard lk(mu);
    if (listFails) return fail(Error("list broke"));
    return models;
  }
  std::string Name() const override { return "fake"; }
  // Appends each call's list, so specs keeps every call in order rather than only the latest.
  void SetSpecs(std::vector<runtime::ModelSpec> s) override {
    std::lock_guard lk(mu);
    specs.push_back(std::move(s));
  }

  void record(std::string c) {
    std::lock_guard lk(mu);
    calls.push_back(std::move(c));
    cv.notify_all();
  }
  // Waits for the total number of recorded calls, whatever they are, with the same 30-second limit
  // as LogSink.
  bool waitCalls(size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(30), [&] { return calls.size() >= n; });
  }
  std::vector<std::string> callList() {
    std::lock_guard lk(mu);
    return calls;
  }
  void setModels(std::vector<capability::Model> m) {
    std::lock_guard lk(mu);
    models = std::move(m);
  }

  // mu guards calls, models, specs and the reads of listFails; cv is signalled on each record.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> calls;
  std::vector<capability::Model> models;
  std::vector<std::vector<runtime::ModelSpec>> specs;
  bool listFails = false;
};

// A chat model of the fake engine; model("a", true) gives a loaded 100 MB model taking one request
// at a time.
inline capability::Model model(std::string id, bool loaded, int64_t sizeMB = 100, int64_t conc = 1) {
  capability::Model m;
  m.ID = std::move(id);
  m.Engine = "fake";
  m.Type = "chat";
  m.Loaded = loaded;
  m.SizeMB = sizeMB;
  m.MaxConcurrency = conc;
  return m;
}

// The hub's side of the socketpairs the tunnel dials.
class Dials {
 public:
  // The dialer captures this, so the Dials must outlive any tunnel using it. Each dial records its
  // URL and the value of the first header (empty when there are none) before checking refuse, so
  // refused attempts are recorded too. Otherwise it keeps one end of a new socketpair for the hub
  // and hands the other to the tunnel.
  Dialer dialer() {
    return [this](const Context&, const std::string& url,
                  const std::vector<std::pair<std::string, std::string>>& headers)
               -> Result<std::unique_ptr<net::ByteStream>> {
      std::lock_guard lk(mu_);
      urls.push_back(url);
      auths.push_back(headers.empty() ? "" : headers[0].second);
      if (refuse) return fail(Error("connection refused"));
      auto pair = net::socketPair();
      if (!pair) return fail(pair.error());
      hubEnds_.push_back(std::move(pair->second));
      cv_.notify_all();
      return std::unique_ptr<net::ByteStream>(std::move(pair->first));
    };
  }
  // Blocks with no time limit until a dial has happened, handing out hub ends in dial order.
  std::unique_ptr<net::FdStream> next() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !hubEnds_.empty(); });
    auto s = std::move(hubEnds_.front());
    hubEnds_.pop_front();
    return s;
  }
  // mu_ guards hubEnds_, urls, auths and the read of refuse inside the dialer.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<net::FdStream>> hubEnds_;
  std::vector<std::string> urls, auths;
  bool refuse = false;
};

// One connection seen from the hub: the yamux server session and the
// control stream.
struct HubConn {
  // Runs the server side of yamux over the hub's end and takes the first stream accepted as the
  // control stream.
  explicit HubConn(std::unique_ptr<net::FdStream> s) {
    sess = *yamux::Session::server(std::move(s));
    control = *sess->accept(Context());
  }
  // Closing the session ends the control stream and every job stream opened on it.
  ~HubConn() {
    if (sess) sess->close();
  }
  // A read error comes back as an Envelope whose first field is the message in angle brackets (for
  // example "<eof>"), so a test comparing that field fails with the reason shown.
  protocol::Envelope read() {
    StreamIO io(*control);
    auto e = protocol::ReadControl(Context(), io);
    if (!e) return protocol::Envelope{"<" + e.error().message() + ">", "", 0, {}};
    return *e;
  }
  Status reply(std::string_view type, std::string_view payload) {
    StreamIO io(*control);
    return protocol::writeEnvelopeJSON(Context(), io, type, payload, protocol::kMaxDispatchPayload);
  }
  // Opens a job stream and writes a DISPATCH carrying payload.
  std::shared_ptr<yamux::Stream> dispatch(std::string_view payload) {
    // The write status is dropped; the test sees any failure through the frames that do or do not
    // come back.
    auto s = *sess->open(Context());
    StreamIO io(*s);
    (void)protocol::writeEnvelopeJSON(Context(), io, protocol::kMsgDispatch, payload, protocol::kMaxDispatchPayload);
    return s;
  }
  // Frames of a job stream up to its end.
  static std::vector<protocol::Frame> frames(yamux::Stream& s) {
    StreamIO io(s);
    std::vector<protocol::Frame> out;
    for (;;) {
      // Any failure ends the list, whether the stream ended cleanly or a frame was bad or too
      // large.
      auto f = protocol::readFrame(Context(), io, protocol::kMaxJobFramePayload);
      if (!f) return out;
      out.push_back(std::move(*f));
    }
  }
  std::shared_ptr<yamux::Session> sess;
  std::shared_ptr<yamux::Stream> control;
};

}  // namespace calvex::tunnel::tunneltest
