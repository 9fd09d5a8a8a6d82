// Whole-link load figures: N concurrent echo chat jobs dispatched by the
// development hub to a real tunnel over loopback WebSocket.
//
//   tunnel_bench <devhub binary> [jobs] [gap ms]
//
// The engine holds every job until all of them have arrived, so they really
// stream at the same time, one word every gap (default 5 ms, the echo
// engine's own pace). Checks every job ended with exactly one trailer and its
// text whole and in order, then prints jobs/s, the added latency per streamed
// piece (engine hands the piece to the tunnel -> hub has read its frame), and
// this process's peak RSS and thread count.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "services/agent/internal/runtime/engine/echo.h"
#include "packages/core/temp_dir_testing.h"
#include "services/agent/internal/tunnel/tunnel.h"
#include "services/agent/internal/tunnel/tunnel_testing.h"
#include "tests/e2e_tunnel/devhub.h"

using namespace calvex;
using namespace calvex::tunnel;
using namespace std::chrono_literals;

namespace {

// Uses system_clock, so engine stamps can be compared with the hub's t_unix_nano frame times.
int64_t wallNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Counts the writes reaching the connection, to show how many frames share
// one write.
struct CountingStream final : net::ByteStream {
  // The connection being wrapped; CountingStream owns it and forwards every call to it.
  std::unique_ptr<net::ByteStream> inner;
  // Atomic so the main thread can read the count while the connection is writing.
  std::atomic<int64_t> writes{0};
  Result<std::size_t> readSome(const Context& c, net::MutableBytes b) override { return inner->readSome(c, b); }
  Status writev(const Context& c, std::span<const net::Bytes> p) override {
    ++writes;
    return inner->writev(c, p);
  }
  void close() override { inner->close(); }
};
// Set by the dialer to the most recent connection, and null before the first dial.
std::atomic<CountingStream*> counting{nullptr};

// CPU time this process has used so far.
long cpuMicros() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  // User plus system CPU time, in microseconds.
  return ru.ru_utime.tv_sec * 1000000L + ru.ru_utime.tv_usec + ru.ru_stime.tv_sec * 1000000L + ru.ru_stime.tv_usec;
}

// Stamps each piece as the engine hands it over.
class TimedEngine : public runtime::Engine {
 public:
  TimedEngine(std::shared_ptr<runtime::Engine> e, int jobs, std::chrono::milliseconds gap)
      : e_(std::move(e)), jobs_(jobs), gap_(gap) {}
  Result<runtime::ChatResult> Chat(const Context& ctx, const openai::ChatRequest& req, const runtime::DeltaFunc& onC,
                                   const runtime::DeltaFunc& onR) override {
    {
      std::unique_lock lk(mu);
      // The call that brings arrived up to jobs records the release moment, the CPU time and the
      // write count, then wakes the others. Waiters give up after 60s even if not every job has
      // arrived.
      if (++arrived == jobs_) {
        released = wallNanos();
        cpuAtRelease = cpuMicros();
        if (auto* cs = counting.load()) writesAtRelease = cs->writes.load();
        gate.notify_all();
      }
      gate.wait_for(lk, 60s, [&] { return arrived >= jobs_; });
    }
    // Independent streams do not produce in lock-step: each starts at its own
    // point within the first gap.
    std::this_thread::sleep_for(gap_ * (std::hash<std::string>{}(req.User) % 1000) / 1000);
    std::vector<int64_t> mine;
    // Each piece is stamped just before it is handed on; the stamps pile up locally and are filed
    // under mu only after Chat returns.
    runtime::DeltaFunc timed = [&](std::string_view p) {
      mine.push_back(wallNanos());
      return onC(p);
    };
    auto res = e_->Chat(ctx, req, timed, onR);
    std::lock_guard lk(mu);
    // Keyed by req.User, which main sets to the job's request id so the stamps can be matched to
    // the hub's record of that job.
    stamps[req.User] = std::move(mine);
    return res;
  }
  Result<openai::EmbeddingsResponse> Embeddings(const Context& c, const openai::EmbeddingsRequest& r) override {
    return e_->Embeddings(c, r);
  }
  Status EnsureLoaded(const Context& c, std::string_view id) override { return e_->EnsureLoaded(c, id); }
  Status EnsureUnloaded(const Context& c, std::string_view id) override { return e_->EnsureUnloaded(c, id); }
  Result<runtime::ImageResult> GenerateImage(const Context& c, const openai::ImageRequest& r) override {
    return e_->GenerateImage(c, r);
  }
  Status Health(const Context& c) override { return e_->Health(c); }
  Result<std::vector<capability::Model>> ListModels(const Context& c) override { return e_->ListModels(c); }
  std::string Name() const override { return e_->Name(); }

  // Public so that main can read the release figures and stamps, always under mu.
  std::mutex mu;
  std::condition_variable gate;
  int arrived = 0;
  int64_t released = 0;
  long cpuAtRelease = 0;
  int64_t writesAtRelease = 0;
  std::map<std::string, std::vector<int64_t>> stamps;

 private:
  std::shared_ptr<runtime::Engine> e_;
  const int jobs_;
  const std::chrono::milliseconds gap_;
};

// A number from /proc/self/status ("Threads:", "VmHWM:").
long statusField(std::string_view key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    // Parses the number after the first line that starts with key; std::stol skips leading blanks
    // and stops at a unit such as " kB". If no line matches, the result is 0.
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: tunnel_bench <devhub> [jobs] [gap ms]\n");
    return 2;
  }
  // std::atoi yields 0 for text that is not a number.
  int jobs = argc > 2 ? std::atoi(argv[2]) : 1000;
  auto gap = std::chrono::milliseconds(argc > 3 ? std::atoi(argv[3]) : 5);
  TempDir tmp{"tunnel_bench"};
  const std::string dir = tmp.str();
  int rc = 0;
  {
    e2e::DevHub hub(argv[1], dir);
    auto node = hub.call("POST", "/admin/nodes", {{"node_id", "n1"}});
    auto store = std::make_shared<tunneltest::MemCredStore>();
    auto id = std::make_shared<identity::Identity>(store, std::string(64, '\0'), "n1", node["credential"]);
    config::Config cfg;
    cfg.HubURL = hub.urls["ws"];
    cfg.DataDir = dir;
    // A short reconnect range keeps the initial connect quick.
    cfg.ReconnectMin = 100ms;
    cfg.ReconnectMax = 1s;
    auto engine = std::make_shared<TimedEngine>(std::make_shared<runtime::EchoEngine>("echo/echo-1", gap), jobs, gap);
    Options o;
    o.dial = [ws = webSocketDialer()](const Context& c, const std::string& url,
                                      const std::vector<std::pair<std::string, std::string>>& headers)
        -> Result<std::unique_ptr<net::ByteStream>> {
      auto conn = ws(c, url, headers);
      if (!conn) return conn;
      auto cs = std::make_unique<CountingStream>();
      cs->inner = std::move(*conn);
      // The CountingStream itself goes to the session; only its address is kept here, and a
      // reconnect would point it at the new connection.
      counting = cs.get();
      return std::unique_ptr<net::ByteStream>(std::move(cs));
    };
    auto t = Tunnel::New(cfg, id, std::make_shared<tunneltest::FixedInspector>(), engine, telemetry::Logger(),
                         "bench", o);
    Cancelable run = withCancel(Context());
    // Run blocks until run is cancelled, so it gets a thread of its own; the loop below polls
    // until registration succeeds.
    std::thread runner([&] { (void)t->Run(run.ctx); });
    while (!t->Connected().first) std::this_thread::sleep_for(10ms);

    std::atomic<bool> sampling{true};
    long peakThreads = statusField("Threads:");
    int64_t peakInflight = 0;
    // Samples thread count and jobs in flight every 5ms; main reads the peaks only after joining
    // this thread.
    std::thread sampler([&] {
      while (sampling) {
        peakThreads = std::max(peakThreads, statusField("Threads:"));
        peakInflight = std::max(peakInflight, t->Inflight());
        std::this_thread::sleep_for(5ms);
      }
    });

    const std::string words = "alpha beta gamma delta epsilon zeta eta theta";
    const std::string expected = "You said: " + words;
    int64_t start = wallNanos();
    // Jobs are dispatched one at a time through the admin API, and the engine's gate holds them
    // until the last one arrives.
    for (int i = 0; i < jobs; ++i) {
      std::string rid = "j" + std::to_string(i);
      e2e::json d = {{"request_id", rid},
                     {"model", "echo/echo-1"},
                     {"kind", "chat"},
                     {"chat",
                      {{"model", "echo/echo-1"},
                       {"user", rid},
                       {"messages", {{{"role", "user"}, {"content", words}}}}}}};
      hub.call("POST", "/admin/jobs", {{"node_id", "n1"}, {"dispatch", d}, {"options", {{"omit_payloads", false}}}});
    }
    // Light polling while jobs run (the frame records are fetched once at
    // the end, so reading them does not compete with the run).
    while (t->Inflight() > 0 || [&] {
      std::lock_guard lk(engine->mu);
      return engine->arrived < jobs;
    }()) {
      std::this_thread::sleep_for(20ms);
    }
    // CPU time and connection writes are counted from the release moment on, so setup and dispatch
    // are left out.
    const long cpuStreaming = cpuMicros() - engine->cpuAtRelease;
    const int64_t writesStreaming = counting.load()->writes.load() - engine->writesAtRelease;
    e2e::json all;
    // The hub may still be finishing jobs, so this polls until none is running and all of them are
    // listed.
    for (;;) {
      all = hub.call("GET", "/admin/jobs?node=n1&frames=1");
      int running = 0;
      for (const auto& j : all["jobs"]) running += j["state"] == "running";
      if (running == 0 && (int)all["jobs"].size() >= jobs) break;
      std::this_thread::sleep_for(50ms);
    }
    int64_t end = 0;
    int bad = 0;
    std::vector<int64_t> lat;
    for (const auto& j : all["jobs"]) {
      std::string rid = j["request_id"];
      // The latest end time across all jobs marks the end of streaming.
      end = std::max<int64_t>(end, j["ended_at_unix_nano"].get<int64_t>());
      std::string text;
      int trailers = 0;
      std::vector<int64_t> seen;
      for (const auto& f : j["frames"]) {
        // Frames of one kind are concatenated as the reply text and stamped with their hub time;
        // frames of the other kind counted here are the trailers.
        if (f["kind_code"] == 2) {
          text += f["text"].get<std::string>();
          seen.push_back(f["t_unix_nano"].get<int64_t>());
        }
        if (f["kind_code"] == 3) ++trailers;
      }
      // A job counts as bad unless it is done, has exactly one trailer and carries the full
      // expected text.
      if (j["state"] != "done" || trailers != 1 || text != expected) ++bad;
      std::lock_guard lk(engine->mu);
      const auto& st = engine->stamps[rid];
      // The k-th engine stamp is paired with the k-th text frame, over the shorter of the two
      // lists only.
      for (size_t k = 0; k < std::min(st.size(), seen.size()); ++k) lat.push_back(seen[k] - st[k]);
    }
    sampling = false;
    sampler.join();
    std::sort(lat.begin(), lat.end());
    // The index is the floor of p×(n−1): with n 101 and p 0.9 it is 90. An empty list gives 0.
    auto pct = [&](double p) { return lat.empty() ? 0 : lat[size_t(p * double(lat.size() - 1))]; };
    std::printf("jobs %d, one word every %lld ms, failed checks %d\n", jobs, (long long)gap.count(), bad);
    // Streaming time runs from the release moment to the last job's end.
    const double streamSecs = double(end - engine->released) / 1e9;
    std::printf("streaming: %.0f ms, %.0f pieces/s, agent process CPU %.2f cores, %.1f pieces per connection write\n",
                streamSecs * 1e3, double(lat.size()) / streamSecs, cpuStreaming / 1e6 / streamSecs,
                writesStreaming ? double(lat.size()) / double(writesStreaming) : 0.0);
    std::printf("jobs/s %.1f (dispatch to last end; streaming began %.2f s after the first dispatch)\n",
                jobs / (double(end - start) / 1e9), double(engine->released - start) / 1e9);
    std::printf("peak jobs in flight %lld\n", (long long)peakInflight);
    std::printf("piece latency us: median %.1f p90 %.1f p99 %.1f (n=%zu)\n", pct(0.5) / 1e3, pct(0.9) / 1e3,
                pct(0.99) / 1e3, lat.size());
    std::printf("agent peak RSS %ld KiB, peak threads %ld\n", statusField("VmHWM:"), peakThreads);
    // The exit code is 1 if any job failed its checks.
    rc = bad ? 1 : 0;
    // Cancelling makes Run return so runner can be joined. t was declared after hub, so at the end
    // of the block it is destroyed first.
    run.cancel();
    runner.join();
  }
  return rc;
}
