// The real tunnel against the development hub over loopback sockets.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "packages/core/clock_testing.h"
#include "packages/core/temp_dir_testing.h"
#include "packages/net/loopback.h"
#include "services/agent/internal/runtime/engine/echo.h"
#include "services/agent/internal/tunnel/tunnel.h"
#include "services/agent/internal/tunnel/tunnel_testing.h"
#include "tests/e2e_tunnel/devhub.h"

namespace calvex::e2e {
namespace {

using namespace std::chrono_literals;
using namespace calvex::tunnel;
using namespace calvex::tunnel::tunneltest;

// Counts a directory's entries. It is used on /proc/self/fd and /proc/self/task to count this
// process's open descriptors and threads.
size_t entries(const char* dir) {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// Each test gets its own temporary directory and hub. SetUp registers node n1 and builds the
// identity from the credential the hub returns. start runs the tunnel on runner until stop cancels
// run.
class E2E : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = tmp_.str();
    // -cert-out makes the hub write its certificate to hub.pem, and start's default dialer is
    // given that file.
    hub = std::make_unique<DevHub>(DEVHUB_PATH, dir, std::vector<std::string>{"-cert-out", dir + "/hub.pem"});
    json node = hub->call("POST", "/admin/nodes", {{"node_id", "n1"}});
    store = std::make_shared<MemCredStore>();
    id = std::make_shared<identity::Identity>(store, std::string(64, '\0'), "n1", node["credential"]);
    cfg.DataDir = dir;
    cfg.HubURL = hub->urls["wss"];
    // Millisecond reconnect bounds keep reconnection fast in tests that do not set their own.
    cfg.ReconnectMin = 1ms;
    cfg.ReconnectMax = 4ms;
    cfg.MaxLoadedModels = 1;
  }
  // The runner thread is joined before the tunnel it uses is destroyed, and the hub goes last so
  // it outlives the tunnel's connection.
  void TearDown() override {
    stop();
    t.reset();
    hub.reset();
  }
  // Should be called at most once per test: assigning to runner while it is still joinable would
  // terminate the process. Without a dialer in o, the TLS one using hub.pem is used.
  void start(std::shared_ptr<runtime::Engine> engine, Options o = {}) {
    if (!o.dial) o.dial = webSocketDialer(dir + "/hub.pem");
    t = Tunnel::New(cfg, id, std::make_shared<FixedInspector>(), std::move(engine),
                    telemetry::newLoggerTo("debug", {sink}), "1.2.3", std::move(o));
    // Run's result is dropped; tests observe the tunnel through its accessors, the log sink and
    // the hub's events.
    runner = std::thread([this] { (void)t->Run(run.ctx); });
  }
  void stop() {
    run.cancel();
    if (runner.joinable()) runner.join();
  }
  json dispatch(const json& d, const json& options = json::object()) {
    // Posts a job for n1 with wait_ms, and the returned record is then checked for its state,
    // frames and trailer.
    return hub->call("POST", "/admin/jobs", {{"node_id", "n1"}, {"dispatch", d}, {"options", options}, {"wait_ms", 20000}});
  }
  // The model is named both in the dispatch and inside the chat body.
  static json chat(const std::string& rid, const std::string& text) {
    return {{"request_id", rid},
            {"model", "echo/echo-1"},
            {"kind", "chat"},
            {"chat", {{"model", "echo/echo-1"}, {"messages", {{{"role", "user"}, {"content", text}}}}}}};
  }

  TempDir tmp_{"e2e_tunnel"};
  std::string dir;
  std::unique_ptr<DevHub> hub;
  std::shared_ptr<MemCredStore> store;
  std::shared_ptr<identity::Identity> id;
  config::Config cfg;
  FakeClock clock;
  std::shared_ptr<LogSink> sink = std::make_shared<LogSink>();
  std::unique_ptr<Tunnel> t;
  Cancelable run = withCancel(Context());
  std::thread runner;
};

TEST_F(E2E, EchoOverTLS) {
  // A 150 ms heartbeat lets three beats arrive quickly while still allowing the gap check below
  // (over 100 ms).
  hub->call("POST", "/admin/nodes/n1/script", {{"heartbeat_ms", 150}});
  start(std::make_shared<runtime::EchoEngine>("echo/echo-1", 1ms));
  json regs = hub->events("register", "n1");
  ASSERT_FALSE(regs["events"].empty());
  json reg = regs["events"][0]["detail"];
  EXPECT_EQ(reg["node_id"], "n1");
  EXPECT_EQ(reg["protocol_version"], 22);
  EXPECT_EQ(reg["models"][0]["id"], "echo/echo-1");

  json beats = hub->events("heartbeat", "n1", 3);
  ASSERT_GE(beats["events"].size(), 3u);
  auto t0 = beats["events"][0]["t_unix_nano"].get<int64_t>();
  auto t1 = beats["events"][1]["t_unix_nano"].get<int64_t>();
  EXPECT_GT(t1 - t0, 100'000'000) << "heartbeats come at the hub's interval, not back to back";
  // Only the first heartbeat carries the model list; later ones omit it.
  EXPECT_TRUE(beats["events"][0]["detail"].contains("models"));
  EXPECT_FALSE(beats["events"][1]["detail"].contains("models"));

  json job = dispatch(chat("c1", "hello big wide world"));
  EXPECT_EQ(job["state"], "done");
  std::string text;
  int data = 0;
  for (const auto& f : job["frames"]) {
    // kind_code 2 marks data frames; their texts joined must rebuild the echo.
    if (f["kind_code"] == 2) {
      ++data;
      text += f["text"].get<std::string>();
    }
  }
  // More than three data frames shows the reply was streamed piece by piece, not sent as one
  // frame.
  EXPECT_GT(data, 3) << "pieces go out one frame each";
  EXPECT_EQ(text, "You said: hello big wide world");
  EXPECT_EQ(job["trailer"]["finish_reason"], "stop");
  EXPECT_TRUE(job["violations"].empty() || job["violations"].is_null());

  json emb = dispatch({{"request_id", "e1"},
                       {"model", "echo/echo-1"},
                       {"kind", "embeddings"},
                       {"embeddings", {{"model", "echo/echo-1"}, {"input", "x"}}}});
  EXPECT_EQ(emb["state"], "done");
  EXPECT_EQ(emb["frames"].size(), 2u);
}

TEST_F(E2E, ManyJobsAtOnceEachCompleteWholeAndInOrder) {
  // Enough jobs streaming together that their small frames share
  // connection writes; none may lose, repeat or reorder a piece.
  constexpr int kJobs = 200;
  // A 2 ms delay per piece keeps each job running long enough for jobs to overlap.
  start(std::make_shared<runtime::EchoEngine>("echo/echo-1", 2ms));
  ASSERT_TRUE(eventually([&] { return t->Connected().first; }));
  std::string words;
  // Builds "w0 w1 … w29", thirty words, so each reply has many small pieces.
  for (int w = 0; w < 30; ++w) words += (w ? " w" : "w") + std::to_string(w);
  for (int i = 0; i < kJobs; ++i) {
    // Posted without wait_ms, unlike dispatch, so all 200 go out back to back; completion is found
    // by polling below.
    hub->call("POST", "/admin/jobs", {{"node_id", "n1"}, {"dispatch", chat("m" + std::to_string(i), words)}});
  }
  json all;
  ASSERT_TRUE(eventually([&] {
    all = hub->call("GET", "/admin/jobs?node=n1&frames=1");
    int ended = 0;
    // A job counts as ended once its state is anything other than "running".
    for (const auto& j : all["jobs"]) ended += j["state"] != "running";
    return ended == kJobs;
  }));
  int overlapping = 0;
  int64_t firstEnd = INT64_MAX;
  // firstEnd is the earliest end time, so a job dispatched before it ran alongside at least the
  // first job to finish.
  for (const auto& j : all["jobs"]) firstEnd = std::min(firstEnd, j["ended_at_unix_nano"].get<int64_t>());
  for (const auto& j : all["jobs"]) {
    SCOPED_TRACE(j["request_id"].get<std::string>());
    EXPECT_EQ(j["state"], "done");
    std::string text;
    int trailers = 0;
    for (const auto& f : j["frames"]) {
      if (f["kind_code"] == 2) text += f["text"].get<std::string>();
      if (f["kind_code"] == 3) ++trailers;
    }
    EXPECT_EQ(text, "You said: " + words);
    EXPECT_EQ(trailers, 1);
    // kind_code 3 is the trailer; it must appear exactly once and come last.
    EXPECT_EQ(j["frames"].back()["kind_code"], 3);
    overlapping += j["dispatched_at_unix_nano"].get<int64_t>() < firstEnd;
  }
  EXPECT_GT(overlapping, 1) << "the jobs ran at the same time";
  EXPECT_TRUE(eventually([&] { return t->Inflight() == 0; }));
}

TEST_F(E2E, FakeEngineSettingsPauseImagesAndErrors) {
  // Plain ws URL, so start gets a dialer without the hub certificate.
  cfg.HubURL = hub->urls["ws"];
  auto engine = std::make_shared<FakeEngine>();
  engine->setModels({model("m-a", true)});
  // 150000 bytes split into frames of 65536, 65536 and 18928, plus the trailer, gives the four
  // frames checked below.
  engine->onImage = [](const Context&) { return Result<runtime::ImageResult>(runtime::ImageResult{std::string(150000, 'x')}); };
  // Seconds on the fake clock; the scripted pause runs until now + 100.
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
  hub->call("POST", "/admin/nodes/n1/script",
            {{"heartbeat_ms", 1000},
             {"config", {{"enabled", true}, {"disk_preset", "minimal"}, {"paused_until", now + 100}}},
             {"config_once", true}});
  Options o;
  // With the fake clock, the tunnel's sleeps advance only when the test calls clock.advance.
  o.clock = &clock;
  o.dial = webSocketDialer();
  start(engine, o);
  ASSERT_TRUE(eventually([&] { return t->Connected().first; }));
  std::string portal = dir + "/portal.env";
  // Settings are applied just after the connection counts as registered.
  ASSERT_TRUE(eventually([&] { return fileExists(portal) && !Peer(*t).contributing(); }));
  struct stat st1 {};
  ASSERT_EQ(stat(portal.c_str(), &st1), 0);
  EXPECT_THAT(*readFile(portal), ::testing::HasSubstr("CALVEX_PAUSED_UNTIL=" + std::to_string(now + 100)));
  EXPECT_FALSE(Peer(*t).contributing());

  // Paused with nothing desired: each acknowledgement unloads what is loaded.
  for (int i = 1; i <= 2; ++i) {
    // Waits until the tunnel has slept i times on the fake clock, bounded by 20 s of real time;
    // the log lines are printed on failure.
    ASSERT_TRUE(clock.waitForSleeps(withTimeout(Context(), 20s, realClock()).ctx, i)) << ::testing::PrintToString(sink->lines());
    clock.advance(1s);
    hub->events("heartbeat_ack", "n1", i);
    ASSERT_TRUE(engine->waitCalls(i));
  }
  EXPECT_EQ(engine->callList(), (std::vector<std::string>{"unload:m-a", "unload:m-a"}));
  struct stat st2 {};
  ASSERT_EQ(stat(portal.c_str(), &st2), 0);
  // An equal inode shows portal.env was not replaced while the acknowledgements were handled.
  EXPECT_EQ(st1.st_ino, st2.st_ino);
  // The pause ends by the clock alone.
  clock.advance(100s);
  EXPECT_TRUE(Peer(*t).contributing());

  json img = dispatch({{"request_id", "i1"},
                       {"model", "img"},
                       {"kind", "images"},
                       {"image", {{"model", "img"}, {"prompt", "p"}}}});
  ASSERT_EQ(img["frames"].size(), 4u);
  EXPECT_EQ(img["frames"][0]["size"], 65536);
  EXPECT_EQ(img["frames"][1]["size"], 65536);
  EXPECT_EQ(img["frames"][2]["size"], 18928);
  EXPECT_EQ(img["trailer"]["finish_reason"], "stop");

  // A chat dispatch with no chat body is answered with an invalid_request error in the trailer.
  json bad = dispatch({{"request_id", "b1"}, {"model", "m"}, {"kind", "chat"}});
  EXPECT_EQ(bad["trailer"]["error"]["code"], "invalid_request");
  EXPECT_EQ(t->Inflight(), 0);
}

// The "backoff" of each "will retry" line, in milliseconds.
std::vector<int64_t> backoffsMs(const std::vector<std::string>& lines) {
  std::vector<int64_t> out;
  for (const auto& l : lines) {
    auto j = json::parse(l, nullptr, false);
    if (j.is_object() && j.value("msg", "") == "tunnel disconnected; will retry") {
      // The backoff is logged in nanoseconds; for example, 10000000 becomes 10.
      out.push_back(j["backoff"].get<int64_t>() / 1'000'000);
    }
  }
  return out;
}

TEST_F(E2E, HubDownAtStartBacksOffThenAStableConnectionResetsIt) {
  // A port with nothing listening yet; the hub comes up on it later.
  auto free = net::freeLoopbackPort();
  ASSERT_TRUE(free) << free.error().message();
  const std::string port = std::to_string(*free);
  cfg.HubURL = "ws://127.0.0.1:" + port;
  cfg.ReconnectMin = 10ms;
  cfg.ReconnectMax = 80ms;
  Options o;
  o.dial = webSocketDialer();
  o.stableAfter = 300ms;
  start(std::make_shared<runtime::EchoEngine>("echo/echo-1", 1ms), o);
  ASSERT_TRUE(sink->waitFor("tunnel disconnected; will retry", 6));
  auto early = backoffsMs(sink->lines());
  ASSERT_GE(early.size(), 6u);
  // Doubling from ReconnectMin 10 ms, capped at ReconnectMax 80 ms: 10, 20, 40, 80, 80, 80.
  EXPECT_EQ(std::vector<int64_t>(early.begin(), early.begin() + 6), (std::vector<int64_t>{10, 20, 40, 80, 80, 80}));

  std::filesystem::create_directory(dir + "/late");
  // late listens on the port the tunnel keeps dialing, and it is destroyed when the test body
  // ends, before TearDown.
  DevHub late(DEVHUB_PATH, dir + "/late", {"-addr", "127.0.0.1:" + port});
  // Registers n1 with the credential the tunnel already holds, so the new hub accepts it.
  late.call("POST", "/admin/nodes", {{"node_id", "n1"}, {"credential", id->Credential()}});
  ASSERT_TRUE(eventually([&] { return t->Connected().first; }));
  std::this_thread::sleep_for(400ms);  // longer than stableAfter
  size_t before = backoffsMs(sink->lines()).size();
  late.call("POST", "/admin/nodes/n1/close", {{"mode", "abrupt"}});
  ASSERT_TRUE(sink->waitFor("tunnel disconnected; will retry", before + 1));
  // After a connection that lasted past stableAfter, the next backoff returns to ReconnectMin.
  EXPECT_EQ(backoffsMs(sink->lines())[before], 10) << "a stable connection resets the back-off";
  ASSERT_TRUE(eventually([&] { return t->Connected().first; }));
}

TEST_F(E2E, FaultsReconnectWithoutLeaks) {
  cfg.HubURL = hub->urls["ws"];
  Options o;
  o.dial = webSocketDialer();
  // A 200 ms answer deadline makes the 1000 ms delayed acknowledgement below end in an i/o
  // timeout.
  o.answerDeadline = 200ms;
  o.idleThreadTime = 50ms;  // idle job threads leave before the counts are taken
  start(std::make_shared<runtime::EchoEngine>("echo/echo-1", 20ms), o);
  ASSERT_TRUE(eventually([&] { return t->Connected().first; }));
  // Let the first connection settle before taking the baseline.
  std::this_thread::sleep_for(200ms);
  // Baseline descriptor and thread counts, compared at the end after many reconnects.
  size_t fds = entries("/proc/self/fd"), threads = entries("/proc/self/task");

  // Hub drops the WebSocket mid-job.
  json job = dispatch(chat("a1", "one two three four five six seven eight"), {{"close_ws_after_frames", 2}});
  EXPECT_NE(job["state"], "done");
  ASSERT_TRUE(sink->waitFor("tunnel disconnected; will retry"));

  // REGISTER answered with another type.
  hub->call("POST", "/admin/nodes/n1/faults", {{"kind", "reply_type"}, {"on", "register"}, {"count", 1}});
  // The abrupt close makes the tunnel register again, and that registration meets the fault.
  hub->call("POST", "/admin/nodes/n1/close", {{"mode", "abrupt"}});
  // Quotes are escaped because the sink holds JSON log lines.
  ASSERT_TRUE(sink->waitFor("unexpected reply \\\"HEARTBEAT_ACK\\\""));

  // Broken or late heartbeat answers.
  hub->call("POST", "/admin/nodes/n1/script", {{"heartbeat_ms", 30}});
  hub->call("POST", "/admin/nodes/n1/close", {{"mode", "abrupt"}});
  struct Fault {
    json fault;
    std::string log;
  } faults[] = {
      {{{"kind", "malformed"}, {"frame", "zero_length"}}, "read HEARTBEAT_ACK: protocol: zero-length frame"},
      {{{"kind", "malformed"}, {"frame", "oversized"}}, "read HEARTBEAT_ACK: protocol: frame exceeds max size"},
      {{{"kind", "delay"}, {"delay_ms", 1000}}, "read HEARTBEAT_ACK: i/o timeout"},
  };
  for (auto& f : faults) {
    f.fault["count"] = 1;
    hub->call("POST", "/admin/nodes/n1/faults", f.fault);
    EXPECT_TRUE(sink->waitFor(f.log)) << f.log;
  }
  // Hour-long heartbeats keep heartbeat traffic out of the registration storm below.
  hub->call("POST", "/admin/nodes/n1/script", {{"heartbeat_ms", 3600000}});

  // 200 connections dropped at registration.
  size_t before = hub->events("register", "n1", 1)["last_seq"];
  (void)before;
  // Each of the next 200 registrations is closed; the test then waits for 200 retries and a final
  // successful connection.
  hub->call("POST", "/admin/nodes/n1/faults", {{"kind", "close"}, {"on", "register"}, {"count", 200}});
  hub->call("POST", "/admin/nodes/n1/close", {{"mode", "abrupt"}});
  ASSERT_TRUE(sink->waitFor("tunnel disconnected; will retry", 200));
  ASSERT_TRUE(eventually([&] { return sink->count("registered with hub") >= 2 && t->Connected().first; }))
      << sink->count("registered with hub") << " " << sink->count("tunnel disconnected") << " " << t->LastError()
      << hub->call("GET", "/admin/nodes/n1").dump();
  // Gives job threads time to leave after idleThreadTime (50 ms) before counting again.
  std::this_thread::sleep_for(200ms);
  EXPECT_LE(entries("/proc/self/fd"), fds);
  EXPECT_LE(entries("/proc/self/task"), threads);
}

}  // namespace
}  // namespace calvex::e2e
