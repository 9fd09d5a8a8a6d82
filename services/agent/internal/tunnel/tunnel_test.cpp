/*
 * Exercises the agent's hub tunnel: URL rewriting, portal config text, job error codes, the
 * connect–register–heartbeat loop with its back-off, credential rotation, settings, the
 * Reconciler, WarnThrottle and job streams. TunnelTest builds a Tunnel over a fake clock, engine,
 * credential store and in-memory dialer. It runs Run on its own thread and plays the hub through
 * HubConn ends taken from Dials. Time moves only when a test advances the FakeClock, so tests wait
 * until the tunnel reaches a sleep or timer, check its length, then advance by exactly that much.
 * JobTest adds a registered hub so tests can dispatch jobs and read the frames that come back.
 */
#include "services/agent/internal/tunnel/tunnel.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "packages/core/clock_testing.h"
#include "packages/core/files.h"
#include "packages/core/temp_dir_testing.h"
#include "services/agent/internal/runtime/engine/errors.h"
#include "services/agent/internal/tunnel/tunnel_testing.h"

namespace calvex::tunnel {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using namespace calvex::tunnel::tunneltest;

// Builds a DesiredModel from an id and an optional download reference, leaving every other field
// at its default.
protocol::DesiredModel dm(std::string id, std::string ref = "") {
  protocol::DesiredModel d;
  d.ID = std::move(id);
  d.DownloadRef = std::move(ref);
  return d;
}

// Blocks an engine call until released (or its context ends).
struct Gate {
  // Guards open; release and wait both take it, so a release between the predicate check and the
  // wait cannot be missed.
  std::mutex mu;
  std::condition_variable_any cv;
  bool open = false;
  void release() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
  // Returns true once release has run, or false if ctx ends first; callers turn false into a
  // failure carrying ctx.err().
  bool wait(const Context& ctx) {
    std::unique_lock lk(mu);
    return waitUntil(ctx, cv, lk, [&] { return open; });
  }
};

// Each case goes to toWS or toHTTP. Any path and query in the input is dropped and replaced by
// kConnectPath; userinfo and port are kept. http and https map to ws and wss, and back the other
// way.
TEST(URLs, Rewriting) {
  struct Case {
    const char* in;
    bool ws;
    const char* want;
  } cases[] = {
      {"https://hub.example:8443/some/path?x=1", true, "wss://hub.example:8443/control/v1/connect"},
      {"ws://u:p@hub:1/a", true, "ws://u:p@hub:1/control/v1/connect"},
      {"http://hub", true, "ws://hub/control/v1/connect"},
      {"wss://hub", false, "https://hub/control/v1/connect"},
      {"ws://hub?q", false, "http://hub/control/v1/connect"},
      {"ftp://hub", true, "!unsupported hub url scheme \"ftp\""},
      {"hub.example", false, "!unsupported hub url scheme \"\""},
      {"http://[bad", true, "!invalid hub url \"http://[bad\": "},
  };
  for (const auto& c : cases) {
    auto r = c.ws ? toWS(c.in, kConnectPath) : toHTTP(c.in, kConnectPath);
    // A leading '!' marks an expected failure; the rest of the text must be a prefix of the error
    // message. For the bad host only a prefix is checked, because the parser's own reason follows
    // it.
    if (c.want[0] == '!') {
      ASSERT_FALSE(r) << c.in;
      EXPECT_THAT(r.error().message(), ::testing::StartsWith(c.want + 1)) << c.in;
    } else {
      ASSERT_TRUE(r) << c.in << ": " << r.error().message();
      EXPECT_EQ(*r, c.want);
    }
  }
}

// Only the enabled and run-on-battery lines follow the 70-byte header when nothing else is set.
// Disk preset, pause, serving profile and model cap are added in a fixed order once set, and
// EngineMode never appears in the text.
TEST(Portal, RenderedText) {
  protocol::NodeConfig c;
  c.Enabled = true;
  EXPECT_EQ(std::string(kPortalEnvHeader).size(), 70u);
  EXPECT_EQ(renderPortalConfig(c), std::string(kPortalEnvHeader) + "CALVEX_ENABLED=true\nCALVEX_RUN_ON_BATTERY=false\n");
  c.DiskPreset = "minimal";
  c.PausedUntil = 1700000100;
  c.ServingProfile = "datacenter";
  c.MaxLoadedModels = 2;
  c.EngineMode = "ignored";
  EXPECT_EQ(renderPortalConfig(c), std::string(kPortalEnvHeader) +
                                       "CALVEX_ENABLED=true\nCALVEX_RUN_ON_BATTERY=false\nCALVEX_DISK_PRESET=minimal\n"
                                       "CALVEX_PAUSED_UNTIL=1700000100\nCALVEX_SERVING_PROFILE=datacenter\n"
                                       "CALVEX_MAX_LOADED_MODELS=2\n");
}

// Expected mappings: HTTP 404 becomes unsupported_content even when wrapped; 503 and untyped
// errors become node_error; a wrapped model-not-loaded error becomes not_ready; an invalid-request
// error becomes invalid_request.
TEST(Jobs, ErrorCodes) {
  Error notLoaded = Error(runtime::kErrModelNotLoaded).wrap("chat m1");
  EXPECT_EQ(jobErrorCode(runtime::EngineHTTPError{404, "no"}.err().wrap("x")), "unsupported_content");
  EXPECT_EQ(jobErrorCode(runtime::EngineHTTPError{503, "busy"}.err()), "node_error");
  EXPECT_EQ(jobErrorCode(notLoaded), "not_ready");
  EXPECT_EQ(jobErrorCode(Error(runtime::kErrInvalidRequest, "image size 1x1").wrap("image")), "invalid_request");
  EXPECT_EQ(jobErrorCode(Error("boom")), "node_error");
}

// Fixture for a single Tunnel. SetUp fills the config, make builds the tunnel, start runs Run on a
// thread and stop cancels and joins that thread. Each call to make replaces t.
class TunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = tmp_.str();
    store = std::make_shared<MemCredStore>();
    // The identity carries credential "cred-1"; the registration tests check that it is sent as
    // "Bearer cred-1".
    id = std::make_shared<identity::Identity>(store, std::string(64, '\0'), "node-1", "cred-1");
    cfg.HubURL = "ws://hub.test:8080/ignored?x=1";
    cfg.DataDir = dir;
    // Back-off starts at 1 s and doubles up to 60 s; the back-off tests trace this sequence.
    cfg.ReconnectMin = 1s;
    cfg.ReconnectMax = 60s;
    cfg.MaxLoadedModels = 1;
  }
  void TearDown() override {
    // Stops and joins the Run thread before t is destroyed, because that thread still calls into
    // the tunnel until it returns.
    stop();
    t.reset();
  }
  // Fills only the options a test left empty, so a test's own dialer, random source or callbacks
  // win. The clock is always the fixture's FakeClock.
  Tunnel& make(Options o = {}) {
    o.clock = &clock;
    if (!o.onInflight) {
      // Records every in-flight count in order; InflightChangesAreReportedInOrder checks this
      // list.
      o.onInflight = [this](int64_t n) {
        std::lock_guard lk(inflightMu);
        inflightSeen.push_back(n);
      };
    }
    // No jitter unless a test asks for it: the pauses are the plain back-off.
    if (!o.random) o.random = [] { return 0.0; };
    // By default each dial becomes a connection that registered or dials.next() picks up on the
    // hub side.
    if (!o.dial) o.dial = dials.dialer();
    t = Tunnel::New(cfg, id, std::make_shared<FixedInspector>(), engine, telemetry::newLoggerTo("debug", {sink}),
                    "1.2.3", std::move(o));
    return *t;
  }
  void start() {
    if (!t) make();
    // runResult is written on the runner thread; tests read it only after stop has joined that
    // thread.
    runner = std::thread([this] { runResult = t->Run(run.ctx); });
  }
  // Cancelling run.ctx makes Run return; join waits for that. stop can be called again because the
  // thread is joined only while joinable.
  void stop() {
    run.cancel();
    if (runner.joinable()) runner.join();
  }
  // Accepts the next connection and answers its REGISTER.
  std::unique_ptr<HubConn> registered(std::string_view ack = R"({"accepted":true,"heartbeat_ms":3600000})",
                                      protocol::Envelope* reg = nullptr) {
    // Waits for the tunnel's next dial. The first envelope must be REGISTER, and the given ack (by
    // default an hour-long heartbeat) is sent back.
    auto h = std::make_unique<HubConn>(dials.next());
    auto env = h->read();
    if (reg) *reg = env;
    EXPECT_EQ(env.Type, "REGISTER");
    EXPECT_TRUE(h->reply("REGISTER_ACK", ack));
    return h;
  }
  bool waitConnected() {
    // Polls until the tunnel reports itself connected, which happens only after an accepting
    // REGISTER_ACK.
    return eventually([&] { return t->Connected().first; });
  }

  TempDir tmp_{"tunnel_test"};
  std::string dir;
  config::Config cfg;
  FakeClock clock;
  Dials dials;
  std::shared_ptr<MemCredStore> store;
  std::shared_ptr<identity::Identity> id;
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  std::shared_ptr<LogSink> sink = std::make_shared<LogSink>();
  std::unique_ptr<Tunnel> t;
  // Run receives this context; cancelling it is the only way the fixture ends the loop.
  Cancelable run = withCancel(Context());
  std::thread runner;
  Status runResult;
  std::mutex inflightMu;
  // Guards inflightSeen, which the tunnel's job threads append to while the test reads it.
  std::vector<int64_t> inflightSeen;  // each count reported by onInflight
};

TEST_F(TunnelTest, NotEnrolled) {
  // An empty credential means not enrolled. Run fails at once with kErrNotEnrolled, before any
  // dial or sleep, so no runner thread is needed.
  id = std::make_shared<identity::Identity>(store, std::string(64, '\0'), "node-1", "");
  Status st = make().Run(Context());
  EXPECT_TRUE(is(st.error(), identity::kErrNotEnrolled));
  EXPECT_EQ(st.error().message(), "agent is not enrolled");
}

TEST_F(TunnelTest, BackoffDoublesCapsAndResetsAfterAStableConnection) {
  // The fifth attempt "lasts" 30 s: the pause after it falls back to 1 s.
  int attempts = 0;
  // Every dial fails. The tenth also moves the clock 30 s forward before failing, so that attempt
  // appears to have lasted 30 s.
  Options o;
  o.dial = [&](const Context&, const std::string&, const std::vector<std::pair<std::string, std::string>>&)
      -> Result<std::unique_ptr<net::ByteStream>> {
    if (++attempts == 10) clock.advance(30s);
    return fail(Error("connection refused"));
  };
  make(std::move(o));
  start();
  // Doubling from 1 s: 1, 2, 4, 8, 16, 32, then 64 capped at ReconnectMax 60, and 60 twice more.
  // The pause after the long tenth attempt drops back to 1 s, then doubles to 2 s again.
  std::vector<Duration> want{1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s, 1s, 2s};
  for (size_t i = 0; i < want.size(); ++i) {
    ASSERT_TRUE(clock.waitForSleeps(Context(), i + 1));
    EXPECT_EQ(clock.sleeps()[i], want[i]) << i;
    // Advancing by exactly the requested pause wakes the tunnel's sleep, and it dials again.
    clock.advance(clock.sleeps()[i]);
  }
  // The last failure is kept with a "ws dial: " prefix in front of the dialer's message.
  EXPECT_EQ(t->LastError(), "ws dial: connection refused");
  // Each failed attempt logs one retry line, so at least eleven are seen.
  EXPECT_GE(sink->count("tunnel disconnected; will retry"), want.size());
  stop();
  // After the context is cancelled, Run's status is the canceled error, not the last dial failure.
  EXPECT_TRUE(is(runResult.error(), kErrCanceled));
}

TEST_F(TunnelTest, BackoffJitterAddsUpToAQuarterOnTop) {
  // Draws are used in turn. Jitter is the draw times a quarter of the back-off: 0.5 × 250 ms = 125
  // ms, 0 gives none, 0.999 × 1 s = 999 ms and 0.25 × 2 s = 500 ms.
  std::vector<double> draws{0.5, 0.0, 0.999, 0.25};
  size_t next = 0;
  Options o;
  o.random = [&] { return draws[next++ % draws.size()]; };
  o.dial = [](const Context&, const std::string&, const std::vector<std::pair<std::string, std::string>>&)
      -> Result<std::unique_ptr<net::ByteStream>> { return fail(Error("connection refused")); };
  make(std::move(o));
  start();
  const Duration want[] = {1125ms, 2s, 4s + 999ms, 8s + 500ms};
  for (size_t i = 0; i < std::size(want); ++i) {
    ASSERT_TRUE(clock.waitForSleeps(Context(), i + 1));
    EXPECT_EQ(clock.sleeps()[i], want[i]) << i;
    clock.advance(clock.sleeps()[i]);
  }
  // The log keeps the plain back-off and names the extra.
  EXPECT_EQ(sink->count(R"("backoff":1000000000,"jitter":125000000)"), 1u);
  EXPECT_EQ(sink->count(R"("backoff":2000000000,"jitter":0)"), 1u);

  // A quarter of 60 s is 15 s, and half of that is 7.5 s. Draws below 0 count as 0 and draws above
  // 1 count as 1, so -1 gives 0 and 7 gives the full 15 s.
  EXPECT_EQ(backoffJitter(60s, 0.5), Duration(7500ms));
  EXPECT_EQ(backoffJitter(60s, -1), Duration(0));
  EXPECT_EQ(backoffJitter(60s, 7), Duration(15s));
  stop();  // the tunnel draws from this test's locals until it stops
}

TEST_F(TunnelTest, UnsupportedSchemeIsRetried) {
  // The scheme is rejected before any dial, yet the attempt still fails through the normal
  // back-off: 1 s, then 2 s.
  cfg.HubURL = "ftp://hub.test";
  start();
  ASSERT_TRUE(clock.waitForSleeps(Context(), 1));
  clock.advance(1s);
  ASSERT_TRUE(clock.waitForSleeps(Context(), 2));
  EXPECT_EQ(clock.sleeps()[1], 2s);
  EXPECT_EQ(t->LastError(), "unsupported hub url scheme \"ftp\"");
}

TEST_F(TunnelTest, RegistrationRollbackOnceAndCredentialRotation) {
  engine->setModels({model("m-a", true)});
  make().SetPendingRollback(protocol::RollbackInfo{"2.0.0", "1.2.3", "crashed", 1700000000});
  start();

  // Refused: the rollback went out with this REGISTER and is not repeated.
  protocol::Envelope reg;
  // The first REGISTER is refused. It carries the rollback, and the request URL, auth header and
  // payload can be checked against the config.
  auto h = registered(R"({"accepted":false,"reason":"node is banned"})", &reg);
  EXPECT_EQ(dials.urls[0], "ws://hub.test:8080/control/v1/connect");
  EXPECT_EQ(dials.auths[0], "Bearer cred-1");
  auto p = protocol::decodePayload<protocol::RegisterPayload>(reg);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->NodeID, "node-1");
  EXPECT_EQ(p->AgentVersion, "1.2.3");
  // The protocol version sent is fixed at 22.
  EXPECT_EQ(p->ProtocolVersion, 22);
  ASSERT_EQ(p->Models.size(), 1u);
  ASSERT_TRUE(p->LastRollback);
  EXPECT_EQ(p->LastRollback->From, "2.0.0");
  // A refusal ends the attempt like any other failure: one back-off sleep, with the reason kept as
  // the last error.
  ASSERT_TRUE(clock.waitForSleeps(Context(), 1));
  EXPECT_EQ(t->LastError(), "registration refused: node is banned");
  clock.advance(1s);

  // The second REGISTER has no last_rollback field, because the rollback was reported once
  // already. This ack rotates the credential to cred-2.
  auto h2 = registered(R"({"accepted":true,"heartbeat_ms":3600000,"credential":"cred-2"})", &reg);
  EXPECT_THAT(reg.Payload.str(), ::testing::Not(HasSubstr("last_rollback")));
  ASSERT_TRUE(waitConnected());
  EXPECT_EQ(id->Credential(), "cred-2");
  // The rotated credential was stored once, and the identity now returns it.
  EXPECT_EQ(store->saves, 1);
  EXPECT_EQ(sink->count("node credential rotated"), 1u);
  // A successful registration clears the last error.
  EXPECT_EQ(t->LastError(), "");

  // The next attempt uses the rotated credential; an unchanged one is not
  // written again.
  h2.reset();
  // Dropping the hub end ends the session. Sleep 1 was the back-off after the refusal and sleep 2
  // the hour-long heartbeat wait, so the back-off before the next dial is sleep 3.
  ASSERT_TRUE(eventually([&] { return !t->Connected().first; }));
  ASSERT_TRUE(clock.waitForSleeps(Context(), 3));
  clock.advance(clock.sleeps()[2]);
  auto h3 = registered(R"({"accepted":true,"heartbeat_ms":3600000,"credential":"cred-2"})");
  ASSERT_TRUE(waitConnected());
  EXPECT_EQ(dials.auths.back(), "Bearer cred-2");
  // The ack repeats cred-2, which matches what is held, so the store is not written again.
  EXPECT_EQ(store->saves, 1);
}

TEST_F(TunnelTest, FailedRotationKeepsTheConnection) {
  // The store refuses writes: the new credential is not taken, the failure is logged, and the
  // session stays up.
  store->failSaves = true;
  start();
  auto h = registered(R"({"accepted":true,"heartbeat_ms":3600000,"credential":"cred-2"})");
  ASSERT_TRUE(waitConnected());
  EXPECT_EQ(id->Credential(), "cred-1");
  EXPECT_EQ(sink->count("persisting rotated node credential failed"), 1u);
}

TEST_F(TunnelTest, RegistrationFailuresReconnect) {
  // Each case is a wrong reply to REGISTER: another message type, a payload that is not an object,
  // or an empty payload. Each must end the attempt.
  struct Case {
    std::string type, payload, want;
  } cases[] = {
      {"HEARTBEAT_ACK", "{}", "unexpected reply \"HEARTBEAT_ACK\""},
      {"REGISTER_ACK", "[1]", "decode ack: "},
      {"REGISTER_ACK", "", "decode ack: "},
  };
  start();
  size_t sleeps = 0;
  for (const auto& c : cases) {
    HubConn h(dials.next());
    ASSERT_EQ(h.read().Type, "REGISTER");
    ASSERT_TRUE(h.reply(c.type, c.payload));
    // Each failed attempt adds exactly one back-off sleep, so the count grows by one per case.
    ASSERT_TRUE(clock.waitForSleeps(Context(), ++sleeps));
    EXPECT_THAT(t->LastError(), ::testing::StartsWith(c.want)) << c.type << " " << c.payload;
    // Advancing by the last pause lets the tunnel dial again for the next case.
    clock.advance(clock.sleeps().back());
  }
}

TEST_F(TunnelTest, JobsAreAcceptedBeforeTheAcknowledgement) {
  start();
  HubConn h(dials.next());
  ASSERT_EQ(h.read().Type, "REGISTER");
  // The job is dispatched before REGISTER_ACK is sent, and it is still served. The fake engine's
  // default chat produces no content, so only the trailer comes back.
  auto s = h.dispatch(R"({"request_id":"r1","model":"m","kind":"chat","chat":{"model":"m","messages":[]}})");
  auto frames = HubConn::frames(*s);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].kind, protocol::kFrameTrailer);
  EXPECT_EQ(frames[0].payload, R"({"request_id":"r1","finish_reason":"stop"})");
}

TEST_F(TunnelTest, HeartbeatIntervalContentAndModelsKey) {
  engine->setModels({model("m-a", true), model("m-b", false)});
  Options o;
  // The reason callback's value goes into each heartbeat.
  o.reason = [] { return protocol::NodeReason("idle"); };
  make(std::move(o));
  start();
  // The ack sets the heartbeat interval to 2500 ms, and every heartbeat sleep must be exactly that
  // long.
  auto h = registered(R"({"accepted":true,"heartbeat_ms":2500})");
  // Waits for the nth sleep, checks it is 2.5 s, fires it, reads the HEARTBEAT, acks it and
  // returns the payload text.
  auto beat = [&](size_t n) {
    EXPECT_TRUE(clock.waitForSleeps(Context(), n));
    EXPECT_EQ(clock.sleeps()[n - 1], 2500ms);
    clock.advance(2500ms);
    auto env = h->read();
    EXPECT_EQ(env.Type, "HEARTBEAT");
    EXPECT_TRUE(h->reply("HEARTBEAT_ACK", "{}"));
    return env.Payload.str();
  };
  std::string first = beat(1);
  auto hb = json::decode<protocol::HeartbeatPayload>(first);
  ASSERT_TRUE(hb);
  EXPECT_EQ(hb->NodeID, "node-1");
  // Only m-a is marked loaded, so loaded lists just that id, while models lists both.
  EXPECT_EQ(hb->Loaded, std::vector<std::string>{"m-a"});
  EXPECT_EQ(hb->VRAMFreeMB, 7000);
  EXPECT_EQ(hb->DiskFreeMB, 50000);
  EXPECT_EQ(hb->Reason, "idle");
  EXPECT_EQ(hb->AgentVersion, "1.2.3");
  EXPECT_EQ(hb->Models.size(), 2u);

  // Same models in another order, and a change the key does not cover: no
  // list. A changed loaded flag: the list again.
  auto other = model("m-a", true);
  other.Ctx = 4096;
  engine->setModels({model("m-b", false), other});
  EXPECT_THAT(beat(2), ::testing::Not(HasSubstr("\"models\"")));
  engine->setModels({model("m-b", true), other});
  EXPECT_THAT(beat(3), HasSubstr("\"models\""));
  // When the engine cannot list models, the heartbeat still goes out, with an empty loaded array.
  engine->listFails = true;
  std::string empty = beat(4);
  EXPECT_THAT(empty, HasSubstr("\"loaded\":[]"));
}

TEST_F(TunnelTest, ModelListsOverAFrameAreCutLoadedAndDesiredFirst) {
  // 1000 models of long ids: over 64 KiB as a list. The one loaded model and
  // the desired ones sit at the end, where a plain cut would lose them.
  std::vector<capability::Model> many;
  // Zero-padded names keep engine order and sort order the same. Index 998 is the one loaded
  // model.
  for (int i = 0; i < 1000; ++i) many.push_back(model(fmt::format("org/a-rather-long-model-name-{:04d}", i), false));
  many[998].Loaded = true;
  engine->setModels(many);
  make();
  start();
  protocol::Envelope reg;
  auto h = registered(R"({"accepted":true,"heartbeat_ms":1000})", &reg);
  ASSERT_TRUE(waitConnected()) << "a long model list must not keep the node from registering";
  // The encoded REGISTER payload plus the envelope's own overhead must fit kMaxControlPayload.
  EXPECT_LE(reg.Payload.size() + protocol::envelopeOverhead("REGISTER"), protocol::kMaxControlPayload);
  auto r = json::decode<protocol::RegisterPayload>(reg.Payload.view());
  ASSERT_TRUE(r);
  ASSERT_GT(r->Models.size(), 100u);
  ASSERT_LT(r->Models.size(), 1000u);
  // The cut list puts the loaded model first and then keeps engine order, so many[0] comes second.
  EXPECT_EQ(r->Models[0].ID, many[998].ID);
  EXPECT_EQ(r->Models[1].ID, many[0].ID) << "the rest keeps the engine's order";
  EXPECT_EQ(sink->count(R"("msg":"model list cut to fit a frame","frame":"REGISTER","models":1000)"), 1u);

  size_t beats = 0;
  // Each beat waits for one more sleep, fires the 1 s heartbeat, sends the given ack and checks
  // that the heartbeat fits the control frame limit.
  auto beat = [&](std::string_view ack) {
    EXPECT_TRUE(clock.waitForSleeps(Context(), ++beats));
    clock.advance(1s);
    auto env = h->read();
    EXPECT_EQ(env.Type, "HEARTBEAT");
    EXPECT_TRUE(h->reply("HEARTBEAT_ACK", ack));
    EXPECT_LE(env.Payload.size() + protocol::envelopeOverhead("HEARTBEAT"), protocol::kMaxControlPayload);
    return json::decode<protocol::HeartbeatPayload>(env.Payload.view()).value();
  };
  // This ack names 0999 and then 0997 as desired. They affect the next heartbeat's order, not this
  // one's.
  auto hb = beat(R"({"desired":[{"id":"org/a-rather-long-model-name-0999"},{"id":"org/a-rather-long-model-name-0997"}]})");
  ASSERT_GT(hb.Models.size(), 100u);
  EXPECT_EQ(hb.Loaded, std::vector<std::string>{many[998].ID});
  // The hub's desired ids come right after the loaded model.
  hb = beat("{}");
  ASSERT_GT(hb.Models.size(), 100u);
  EXPECT_EQ(hb.Models[0].ID, many[998].ID);
  // The desired ids follow the loaded model in engine order (997, then 999), not in the order the
  // hub sent them. The rest of the list follows.
  EXPECT_EQ(hb.Models[1].ID, many[997].ID);
  EXPECT_EQ(hb.Models[2].ID, many[999].ID);
  EXPECT_EQ(hb.Models[3].ID, many[0].ID);
  // The same list cut the same way is not sent again.
  hb = beat("{}");
  // An unchanged cut list is not sent again and is not logged. Only the two heartbeats that
  // carried a list logged the cut.
  EXPECT_TRUE(hb.Models.empty());
  EXPECT_EQ(sink->count(R"("msg":"model list cut to fit a frame","frame":"HEARTBEAT")"), 2u);
}

TEST_F(TunnelTest, HeartbeatIntervalDefaultAndBounds) {
  struct Case {
    std::string ack;
    Duration want;
  } cases[] = {
      {R"({"accepted":true})", 10s},
      {R"({"accepted":true,"heartbeat_ms":0})", 10s},
      {R"({"accepted":true,"heartbeat_ms":-9223372036854775808})", 10s},
      {R"({"accepted":true,"heartbeat_ms":9223372036854775807})", kMaxHeartbeat},
      {R"({"accepted":true,"heartbeat_ms":9223372036855})", kMaxHeartbeat},  // wraps as nanoseconds
      {R"({"accepted":true,"heartbeat_ms":5})", kMinHeartbeat},
  };
  start();
  size_t sleeps = 0;
  for (const auto& c : cases) {
    // Each case costs two sleeps: the heartbeat wait whose length is checked, then the back-off
    // after the hub end is dropped.
    auto h = registered(c.ack);
    ASSERT_TRUE(clock.waitForSleeps(Context(), ++sleeps));
    EXPECT_EQ(clock.sleeps().back(), c.want) << c.ack;
    h.reset();  // the session ends; the pause before the next attempt follows
    ASSERT_TRUE(clock.waitForSleeps(Context(), ++sleeps));
    clock.advance(clock.sleeps().back());
  }
}

TEST_F(TunnelTest, HeartbeatFailuresReconnect) {
  start();
  // Each case registers with a 1 s heartbeat and then answers the HEARTBEAT badly. The raw writes
  // put malformed frames straight onto the control stream.
  struct Case {
    std::string name;
    std::function<void(HubConn&)> answer;
    std::string want;
  } cases[] = {
      {"late",
       [&](HubConn&) {
         // No answer: the 15 s answer deadline passes on the fake clock.
         ASSERT_TRUE(clock.waitForTimerAt(Context(), clock.steadyNow() + 15s));
         clock.advance(15s);
       },
       "read HEARTBEAT_ACK: i/o timeout"},
      {"zero length",
       [](HubConn& h) { (void)h.control->write(Context(), net::Bytes((const uint8_t*)"\0\0\0\0", 4)); },
       "read HEARTBEAT_ACK: protocol: zero-length frame"},
      {"oversized",
       [](HubConn& h) { (void)h.control->write(Context(), net::Bytes((const uint8_t*)"\0\1\0\2\1", 5)); },
       "read HEARTBEAT_ACK: protocol: frame exceeds max size"},
      {"data frame",
       [](HubConn& h) { (void)h.control->write(Context(), net::Bytes((const uint8_t*)"\0\0\0\1\2", 5)); },
       "read HEARTBEAT_ACK: protocol: expected control frame"},
      {"session gone", [](HubConn& h) { h.sess->close(); }, "session closed"},
  };
  size_t sleeps = 0;
  for (auto& c : cases) {
    auto h = registered(R"({"accepted":true,"heartbeat_ms":1000})");
    ASSERT_TRUE(clock.waitForSleeps(Context(), ++sleeps));
    // The session is closed while the tunnel waits for its first heartbeat, so nothing is sent and
    // the case has no HEARTBEAT to read.
    if (c.name == "session gone") {
      c.answer(*h);
    } else {
      clock.advance(1s);
      ASSERT_EQ(h->read().Type, "HEARTBEAT");
      c.answer(*h);
    }
    // Each failure ends the session and adds a back-off sleep, and the last error names the
    // failure.
    ASSERT_TRUE(clock.waitForSleeps(Context(), ++sleeps)) << c.name;
    EXPECT_EQ(t->LastError(), c.want) << c.name;
    clock.advance(clock.sleeps().back());
  }
  // Other message types and undecodable acknowledgements are skipped.
  auto h = registered(R"({"accepted":true,"heartbeat_ms":1000})");
  // A REGISTER_ACK, and a HEARTBEAT_ACK whose payload does not decode, are both skipped. The
  // session stays up and the next sleep is the normal 1 s heartbeat.
  for (const char* type : {"REGISTER_ACK", "HEARTBEAT_ACK"}) {
    ASSERT_TRUE(clock.waitForSleeps(Context(), ++sleeps));
    clock.advance(1s);
    ASSERT_EQ(h->read().Type, "HEARTBEAT");
    ASSERT_TRUE(h->reply(type, "[]"));
  }
  ASSERT_TRUE(clock.waitForSleeps(Context(), ++sleeps));
  EXPECT_EQ(clock.sleeps().back(), 1s);
  EXPECT_TRUE(t->Connected().first);
}

TEST_F(TunnelTest, SettingsCachedOnceAndOwnerWins) {
  std::vector<config::NodeSettings> applied;
  Options o;
  // Counts each settings push, so the test can see a push even when portal.env is left as it is.
  o.applyConfig = [&](const config::NodeSettings& s) { applied.push_back(s); };
  auto& tn = make(std::move(o));
  protocol::NodeConfig c;
  c.Enabled = true;
  c.DiskPreset = "generous";
  std::string path = dir + "/portal.env";

  // Peer reaches the tunnel's internals; onConfig is what the tunnel does with hub settings.
  Peer(tn).onConfig(c);
  struct stat st1 {};
  ASSERT_EQ(stat(path.c_str(), &st1), 0);
  // portal.env is created readable and writable by its owner only.
  EXPECT_EQ(st1.st_mode & 0777, 0600u);
  EXPECT_EQ(*readFile(path), renderPortalConfig(c));
  Peer(tn).onConfig(c);
  struct stat st2 {};
  ASSERT_EQ(stat(path.c_str(), &st2), 0);
  // The same inode after the second push is taken to mean the file was not rewritten, yet
  // applyConfig still ran both times.
  EXPECT_EQ(st1.st_ino, st2.st_ino) << "same settings rewrote portal.env";
  ASSERT_EQ(applied.size(), 2u);
  ASSERT_TRUE(applied[0].Disk);
  // The hub's "generous" preset applies 5120 MB reserved; the owner's "minimal" further down
  // applies 20480.
  EXPECT_EQ(applied[0].Disk->ReservedMB, 5120);
  EXPECT_TRUE(Peer(tn).contributing());

  // Paused for 100 s: contributing again once the clock passes it.
  c.PausedUntil = std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count() + 100;
  Peer(tn).onConfig(c);
  EXPECT_FALSE(Peer(tn).contributing());
  clock.advance(99s);
  EXPECT_FALSE(Peer(tn).contributing());
  clock.advance(1s);
  EXPECT_TRUE(Peer(tn).contributing());
  // An empty config is still passed to applyConfig: the third call.
  Peer(tn).onConfig(std::nullopt);
  EXPECT_EQ(applied.size(), 3u);

  // The owner's values (read at start, not from the environment now) beat
  // the hub's, while portal.env still records the hub's.
  cfg.Owner.Enabled = false;
  cfg.Owner.DiskPreset = "minimal";
  // The environment says enabled, but the owner's settings were read when make ran and win over
  // both it and the hub.
  setenv("CALVEX_ENABLED", "true", 1);
  o = {};
  o.applyConfig = [&](const config::NodeSettings& s) { applied.push_back(s); };
  auto& owned = make(std::move(o));
  Peer(owned).onConfig(c);
  unsetenv("CALVEX_ENABLED");
  EXPECT_FALSE(Peer(owned).contributing());
  EXPECT_THAT(*readFile(path), HasSubstr("CALVEX_ENABLED=true\n"));
  ASSERT_EQ(applied.size(), 4u);
  EXPECT_EQ(applied[3].Disk->ReservedMB, 20480);

  cfg.Owner = {};
  cfg.Owner.PausedUntil = 0;
  auto& unpaused = make();
  // The hub's pause is 50 s ahead again, but the owner's PausedUntil of 0 wins, so the node
  // contributes.
  clock.advance(-50s);
  Peer(unpaused).onConfig(c);
  EXPECT_TRUE(Peer(unpaused).contributing());
}

TEST_F(TunnelTest, PausedUnloadsUnlessSomethingIsDesired) {
  auto& tn = make();
  // Not contributing. Loaded models are unloaded when nothing is desired, but a desired model is
  // still loaded.
  tn.SetContribution(false, 0);
  Peer(tn).applyContribution(Context(), {}, {"m-a", "m-b"});
  EXPECT_EQ(engine->callList(), (std::vector<std::string>{"unload:m-a", "unload:m-b"}));

  engine->calls.clear();
  Peer(tn).applyContribution(Context(), {dm("m-c")}, {});
  // Loads run as tasks; waitTasks makes the calls visible before checking.
  Peer(tn).waitTasks();
  EXPECT_EQ(engine->callList(), (std::vector<std::string>{"load:m-c", "load-end:m-c"}));

  engine->calls.clear();
  tn.SetContribution(true, 0);
  Peer(tn).applyContribution(Context(), {}, {"m-a"});
  Peer(tn).waitTasks();
  // While contributing with nothing desired, nothing is unloaded: an empty goal causes no calls.
  EXPECT_TRUE(engine->callList().empty());
}

// A Reconciler on a fake engine, log and clock; run() waits for its tasks.
class ReconcilerTest : public ::testing::Test {
 protected:
  // Starts a reconcile and waits for every task it spawned, so the fake engine's call list is
  // complete.
  void run(const std::vector<protocol::DesiredModel>& desired, const std::vector<std::string>& loaded) {
    rec.reconcileModels(Context(), desired, loaded);
    tasks.wait();
  }
  FakeClock clock;
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  std::shared_ptr<LogSink> sink = std::make_shared<LogSink>();
  TaskGroup tasks;
  // rec shares the fixture's clock for throttling and its task group for loads. 5 min is the
  // warning throttle interval.
  Reconciler rec{engine, telemetry::newLoggerTo("debug", {sink}), clock, tasks, 5min};
};

TEST_F(ReconcilerTest, UnloadsFirstAndPassesSpecs) {
  // A has a download ref, B is already loaded, and the third has an empty id.
  std::vector<protocol::DesiredModel> desired{dm("A", "http://x/a"),
                                              dm("B"),
                                              dm("")};
  run(desired, {"B", "C"});
  // C is not desired, so it is unloaded before the load. B is loaded already and needs no call.
  // One load call covers A.
  EXPECT_EQ(engine->callList(), (std::vector<std::string>{"unload:C", "load:A", "load-end:A"}));
  ASSERT_EQ(engine->specs.size(), 1u);
  // The load receives every desired entry, the empty id included, and A's download ref is passed
  // through.
  ASSERT_EQ(engine->specs[0].size(), 3u);
  EXPECT_EQ(engine->specs[0][0].DownloadRef, "http://x/a");
  EXPECT_EQ(sink->count("model unloaded on hub request"), 1u);
  EXPECT_EQ(sink->count("model loaded on hub request"), 1u);

  // Nothing desired: nothing at all happens.
  run({}, {"B"});
  EXPECT_EQ(engine->specs.size(), 1u);
}

TEST_F(ReconcilerTest, SameGoalKeepsRunningNewGoalCancelsAndChains) {
  Gate gate;
  // A's load blocks at the gate until released or cancelled. Any other load returns at once.
  engine->onLoad = [&](const Context& ctx, std::string_view id) -> Status {
    if (id == "A" && !gate.wait(ctx)) return fail(ctx.err());
    return ok();
  };
  rec.reconcileModels(Context(), {dm("A")}, {});
  ASSERT_TRUE(engine->waitCalls(1));
  // Repeating the goal that is already running starts nothing new, so only one load of A appears.
  rec.reconcileModels(Context(), {dm("A")}, {});
  rec.reconcileModels(Context(), {dm("A")}, {});
  // A different goal cancels A's load; B starts only once A's task ended.
  run({dm("B")}, {});
  EXPECT_EQ(engine->callList(), (std::vector<std::string>{"load:A", "load-end:A", "load:B", "load-end:B"}));
  EXPECT_EQ(sink->count("ensure model loaded failed"), 0u) << "a cancelled load is not a failure";
}

TEST_F(ReconcilerTest, LoadWarningsThrottledPerModelAndError) {
  std::string err = "no space";
  engine->onLoad = [&](const Context&, std::string_view) -> Status { return fail(Error(err)); };
  // The first failure warns. The same model and error inside 5 min logs a repeat line instead.
  run({dm("A")}, {});
  run({dm("A")}, {});
  EXPECT_EQ(sink->count("\"ensure model loaded failed\""), 1u);
  EXPECT_EQ(sink->count("ensure model loaded failed (repeat)"), 1u);
  // After 5 min the same pair warns in full again. A new error text is a new key, so it also warns
  // at once.
  clock.advance(5min);
  run({dm("A")}, {});
  EXPECT_EQ(sink->count("\"ensure model loaded failed\""), 2u);
  err = "checksum mismatch";
  run({dm("A")}, {});
  EXPECT_EQ(sink->count("\"ensure model loaded failed\""), 3u);
}

TEST(WarnThrottle, ForgetsWhatNoLongerSuppressesAndStaysBounded) {
  // 5 min interval, at most 4 entries. Keys look like model|error.
  WarnThrottle w(5min, 4);
  SteadyTime t0{};
  EXPECT_TRUE(w.shouldWarn("A|e", t0));
  EXPECT_FALSE(w.shouldWarn("A|e", t0 + 4min));
  // Error texts that differ every time (sizes, addresses) never fill it up.
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(w.shouldWarn("A|e" + std::to_string(i), t0 + 4min));
  EXPECT_LE(w.size(), 4u);
  // Entries past the interval are dropped before anything younger.
  WarnThrottle v(5min, 2);
  EXPECT_TRUE(v.shouldWarn("old", t0));
  EXPECT_TRUE(v.shouldWarn("young", t0 + 4min));
  // With room for 2, adding "new" at 6 min drops "old" (6 min old, past the interval) before
  // "young". "young", seen 2 min earlier, is still suppressed.
  EXPECT_TRUE(v.shouldWarn("new", t0 + 6min));
  EXPECT_FALSE(v.shouldWarn("young", t0 + 6min));
  EXPECT_EQ(v.size(), 2u);
}

class JobTest : public TunnelTest {
 protected:
  // Every job test starts with a running tunnel and a hub end that has registered and is
  // connected.
  void SetUp() override {
    TunnelTest::SetUp();
    start();
    hub = registered();
    ASSERT_TRUE(waitConnected());
  }
  void TearDown() override {
    // The tunnel is stopped before the hub end is dropped, so ending the session cannot start a
    // reconnect during teardown.
    TunnelTest::TearDown();
    hub.reset();
  }
  // Gives one character, '0' plus k, so it is readable only for k up to 9.
  static std::string kindName(uint8_t k) { return std::string(1, char('0' + k)); }
  std::unique_ptr<HubConn> hub;
};

TEST_F(JobTest, ChatPiecesGoOutAsProduced) {
  Gate second;
  // Reasoning "thinking" and content "Hel" are sent, and then the engine blocks. The test reads
  // both frames before "lo" exists, so pieces go out as they are made.
  engine->onChat = [&](const Context& ctx, const openai::ChatRequest& req, const runtime::DeltaFunc& onContent,
                     const runtime::DeltaFunc& onReasoning) -> Result<runtime::ChatResult> {
    EXPECT_EQ(req.Model, "m1");
    CALVEX_TRY(onReasoning("thinking"));
    CALVEX_TRY(onContent("Hel"));
    if (!second.wait(ctx)) return fail(ctx.err());
    CALVEX_TRY(onContent("lo"));
    return runtime::ChatResult{"tool_calls", json::Raw(R"([{"id":"c1"}])")};
  };
  auto s = hub->dispatch(R"({"request_id":"r1","model":"m1","kind":"chat","chat":{"model":"m1","messages":[]}})");
  StreamIO io(*s);
  auto f1 = protocol::readFrame(Context(), io, 65536);
  auto f2 = protocol::readFrame(Context(), io, 65536);
  ASSERT_TRUE(f1 && f2);
  EXPECT_EQ(f1->kind, protocol::kFrameReasoning);
  EXPECT_EQ(f2->payload, "Hel");
  // The job counts as in flight while the engine is blocked.
  EXPECT_EQ(t->Inflight(), 1);
  second.release();
  auto rest = HubConn::frames(*s);
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[0].payload, "lo");
  EXPECT_EQ(rest[1].kind, protocol::kFrameTrailer);
  // The trailer carries the finish reason and the engine's raw tool_calls JSON.
  EXPECT_EQ(rest[1].payload, R"({"request_id":"r1","finish_reason":"tool_calls","tool_calls":[{"id":"c1"}]})");
  EXPECT_TRUE(eventually([&] { return t->Inflight() == 0; }));
}

TEST_F(JobTest, EmbeddingsInOneFrameAndImagesIn64KiBPieces) {
  engine->onEmbeddings = [](const Context&) {
    openai::EmbeddingsResponse r;
    r.Object = "list";
    r.Model = "e1";
    return Result<openai::EmbeddingsResponse>(r);
  };
  // 150000 bytes of image data are cut into 64 KiB frames: 65536 + 65536 + 18928.
  engine->onImage = [](const Context&) { return Result<runtime::ImageResult>(runtime::ImageResult{std::string(150000, 'p')}); };
  auto e = HubConn::frames(
      *hub->dispatch(R"({"request_id":"e","model":"e1","kind":"embeddings","embeddings":{"model":"e1","input":"x"}})"));
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].kind, protocol::kFrameData);
  // The embeddings answer is sent as one data frame holding its JSON encoding, followed by the
  // stop trailer.
  EXPECT_EQ(e[0].payload, json::encode(*engine->onEmbeddings(Context())));
  EXPECT_EQ(e[1].payload, R"({"request_id":"e","finish_reason":"stop"})");

  auto img = HubConn::frames(
      *hub->dispatch(R"({"request_id":"i","model":"i1","kind":"images","image":{"model":"i1","prompt":"p"}})"));
  std::vector<size_t> sizes;
  for (const auto& f : img) sizes.push_back(f.payload.size());
  ASSERT_EQ(img.size(), 4u);
  EXPECT_EQ(sizes[0], 65536u);
  EXPECT_EQ(sizes[1], 65536u);
  EXPECT_EQ(sizes[2], 18928u);
  EXPECT_EQ(img[3].payload, R"({"request_id":"i","finish_reason":"stop"})");
}

TEST_F(JobTest, EveryErrorTrailer) {
  Error engineErr;
  engine->onChat = [&](const Context&, const openai::ChatRequest&, const runtime::DeltaFunc&,
                     const runtime::DeltaFunc&) -> Result<runtime::ChatResult> { return fail(engineErr); };
  engine->onEmbeddings = [&](const Context&) -> Result<openai::EmbeddingsResponse> { return fail(engineErr); };
  engine->onImage = [&](const Context&) -> Result<runtime::ImageResult> { return fail(engineErr); };
  struct Case {
    std::string dispatch;
    Error err;
    std::string trailerError;
  } cases[] = {
      {R"("kind":"chat")", {}, R"({"code":"invalid_request","message":"missing chat request"})"},
      {R"("kind":"embeddings")", {}, R"({"code":"invalid_request","message":"missing embeddings request"})"},
      {R"("kind":"images")", {}, R"({"code":"invalid_request","message":"missing image request"})"},
      {R"("kind":"image","image":{"model":"m","prompt":"p"})", {},
       R"({"code":"invalid_request","message":"unknown job kind: image"})"},
      {R"("kind":"chat","chat":{"model":"m","messages":[]})", runtime::EngineHTTPError{415, "no images"}.err(),
       R"({"code":"unsupported_content","message":"no images"})"},
      {R"("kind":"embeddings","embeddings":{"model":"m","input":"x"})",
       runtime::EngineHTTPError{503, "busy"}.err(), R"({"code":"node_error","message":"busy"})"},
      {R"("kind":"images","image":{"model":"m","prompt":"p"})", Error(runtime::kErrModelNotLoaded).wrap("image m"),
       R"({"code":"not_ready","message":"image m: model not loaded"})"},
      {R"("kind":"chat","chat":{"model":"m","messages":[]})", Error("boom"),
       R"({"code":"node_error","message":"boom"})"},
  };
  for (const auto& c : cases) {
    engineErr = c.err;
    // Each case is spliced into a dispatch after request_id and model. Exactly one error trailer
    // must come back.
    auto frames = HubConn::frames(*hub->dispatch(R"({"request_id":"r","model":"m",)" + c.dispatch + "}"));
    ASSERT_EQ(frames.size(), 1u) << c.dispatch;
    EXPECT_EQ(frames[0].kind, protocol::kFrameTrailer);
    EXPECT_EQ(frames[0].payload, R"({"request_id":"r","error":)" + c.trailerError + "}") << c.dispatch;
  }
}

TEST_F(JobTest, AnswersOverAFrameGoOutWholeOrSayWhyNot) {
  // Four 4096-wide vectors: well over one frame once encoded.
  openai::EmbeddingsResponse big;
  big.Object = "list";
  big.Model = "e1";
  for (int i = 0; i < 4; ++i) {
    openai::Embedding e;
    e.Object = "embedding";
    e.Index = i;
    // 4 × 4096 floats encode to more than two frames of JSON, so the answer spans at least three
    // data frames.
    for (int k = 0; k < 4096; ++k) e.Vector.push_back(0.123456f * static_cast<float>((k * 7 + i) % 11) - 0.5f);
    big.Data.push_back(std::move(e));
  }
  const std::string want = json::encode(big);
  ASSERT_GT(want.size(), 2 * protocol::kMaxJobFramePayload);
  engine->onEmbeddings = [&](const Context&) { return Result<openai::EmbeddingsResponse>(big); };
  auto e = HubConn::frames(
      *hub->dispatch(R"({"request_id":"e","model":"e1","kind":"embeddings","embeddings":{"model":"e1","input":"x"}})"));
  ASSERT_GE(e.size(), 2u);
  std::string joined;
  // Every data frame except the last is full, and joined together they must equal the whole
  // encoding.
  for (size_t i = 0; i + 1 < e.size(); ++i) {
    EXPECT_EQ(e[i].kind, protocol::kFrameData);
    // Every piece but the last fills a frame.
    if (i + 2 < e.size()) {
      EXPECT_EQ(e[i].payload.size(), protocol::kMaxJobFramePayload);
    }
    joined += e[i].payload;
  }
  EXPECT_EQ(joined, want);
  EXPECT_EQ(e.back().kind, protocol::kFrameTrailer);
  EXPECT_EQ(e.back().payload, R"({"request_id":"e","finish_reason":"stop"})");

  // A trailer that cannot fit (huge tool-call arguments), or an engine error
  // text that long: an error trailer that fits goes out instead of nothing.
  const std::string args(70000, 'a');
  Error longErr(std::string(200000, 'x'));
  bool failChat = false;
  engine->onChat = [&](const Context&, const openai::ChatRequest&, const runtime::DeltaFunc&,
                       const runtime::DeltaFunc&) -> Result<runtime::ChatResult> {
    if (failChat) return fail(longErr);
    return runtime::ChatResult{"tool_calls", json::Raw(R"([{"function":{"arguments":")" + args + R"("}}])")};
  };
  const std::string chat = R"({"request_id":"t","model":"m","kind":"chat","chat":{"model":"m","messages":[]}})";
  auto t1 = HubConn::frames(*hub->dispatch(chat));
  ASSERT_EQ(t1.size(), 1u);
  EXPECT_EQ(t1[0].kind, protocol::kFrameTrailer);
  auto tr = json::decode<protocol::Trailer>(t1[0].payload);
  ASSERT_TRUE(tr && tr->Error);
  EXPECT_EQ(tr->RequestID, "t");
  EXPECT_EQ(tr->FinishReason, "");
  EXPECT_EQ(tr->Error->Code, "node_error");
  EXPECT_THAT(tr->Error->Message, HasSubstr("exceeds the 65536-byte frame limit"));

  failChat = true;
  auto t2 = HubConn::frames(*hub->dispatch(chat));
  ASSERT_EQ(t2.size(), 1u);
  tr = json::decode<protocol::Trailer>(t2[0].payload);
  ASSERT_TRUE(tr && tr->Error);
  EXPECT_EQ(tr->Error->Code, "node_error");
  // A 200000-character engine error is cut to its first 4096 characters.
  EXPECT_EQ(tr->Error->Message, std::string(4096, 'x'));
}

TEST_F(JobTest, DispatchWithAMemberOfTheWrongTypeIsAnswered) {
  struct Case {
    std::string payload;
    // An empty field means request_id itself has the wrong type, so there is no id to answer and
    // no frame is sent.
    std::string field;  // empty: the id is unreadable, the stream just closes
  } cases[] = {
      {R"({"request_id":"b1","model":"m","kind":"chat","chat":{"model":"m","messages":[],"max_tokens":2.0}})",
       "chat.max_tokens"},
      {R"({"request_id":"b2","model":"m","kind":"chat","chat":{"model":"m","messages":[],"max_tokens":"abc"}})",
       "chat.max_tokens"},
      {R"({"request_id":"b3","kind":"chat","chat":{"max_tokens":18446744073709551616,"messages":[]}})",
       "chat.max_tokens"},
      {R"({"request_id":"b4","kind":"embeddings","embeddings":{"model":"e","input":"x","user":1}})",
       "embeddings.user"},
      {R"({"request_id":4,"kind":"chat","chat":{"max_tokens":2.0}})", ""},
  };
  for (const auto& c : cases) {
    auto frames = HubConn::frames(*hub->dispatch(c.payload));
    if (c.field.empty()) {
      EXPECT_TRUE(frames.empty()) << c.payload;
      continue;
    }
    ASSERT_EQ(frames.size(), 1u) << c.payload;
    EXPECT_EQ(frames[0].kind, protocol::kFrameTrailer);
    auto tr = json::decode<protocol::Trailer>(frames[0].payload);
    ASSERT_TRUE(tr && tr->Error) << frames[0].payload;
    // The literal {"request_id":" is 15 characters long, so the next two characters are the id: b1
    // to b4.
    EXPECT_EQ(tr->RequestID, c.payload.substr(15, 2)) << c.payload;  // "b1", "b2", ...
    EXPECT_EQ(tr->Error->Code, "invalid_request");
    EXPECT_THAT(tr->Error->Message, HasSubstr("field " + c.field + " of type")) << c.payload;
  }
  // A job that got no trailer must also leave the in-flight count.
  EXPECT_TRUE(eventually([&] { return t->Inflight() == 0; }));
}

TEST_F(JobTest, HeldJobsAreTurnedAwayWithoutTouchingContribution) {
  std::atomic<int> ran{0};
  engine->onChat = [&](const Context&, const openai::ChatRequest&, const runtime::DeltaFunc& onContent,
                     const runtime::DeltaFunc&) -> Result<runtime::ChatResult> {
    ++ran;
    CALVEX_TRY(onContent("ok"));
    return runtime::ChatResult{"stop", {}};
  };
  const std::string chat = R"({"request_id":"h","model":"m","kind":"chat","chat":{"model":"m","messages":[]}})";
  // The owner's pause is set before the holds to show that holding and releasing jobs do not
  // change it.
  t->SetContribution(false, 1234);  // the owner's pause, which the hold must leave alone
  // Holds are counted. Two holds need two releases, and while any hold remains a job gets
  // not_ready without reaching the engine.
  t->holdJobs();
  t->holdJobs();  // two holders: both must let go
  auto refused = HubConn::frames(*hub->dispatch(chat));
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].kind, protocol::kFrameTrailer);
  EXPECT_EQ(refused[0].payload,
            R"({"request_id":"h","error":{"code":"not_ready","message":"node is pausing for an update"}})");
  EXPECT_EQ(ran.load(), 0);
  EXPECT_TRUE(eventually([&] { return t->Inflight() == 0; }));
  t->releaseJobs();
  // After one release a hold remains, so this job is refused too.
  EXPECT_EQ(HubConn::frames(*hub->dispatch(chat)).size(), 1u);
  EXPECT_EQ(ran.load(), 0);
  t->releaseJobs();
  // A release with no holds left changes nothing; the next job is served.
  t->releaseJobs();  // one release too many is harmless
  auto served = HubConn::frames(*hub->dispatch(chat));
  ASSERT_EQ(served.size(), 2u);
  EXPECT_EQ(served[0].payload, "ok");
  EXPECT_EQ(ran.load(), 1);
  // The owner's setting is as it was: still not contributing.
  EXPECT_FALSE(Peer(*t).contributing());
  t->SetContribution(true, 0);
  EXPECT_TRUE(Peer(*t).contributing());
}

TEST_F(JobTest, KeepalivesWhileAJobRuns) {
  Gate done;
  // Once set, the job is past its write of "a": a keepalive due now finds
  // the stream free (one due while a frame is being written waits 50 ms).
  std::atomic<bool> parked{false};
  engine->onChat = [&](const Context& ctx, const openai::ChatRequest&, const runtime::DeltaFunc& onContent,
                     const runtime::DeltaFunc&) -> Result<runtime::ChatResult> {
    CALVEX_TRY(onContent("a"));
    parked = true;
    if (!done.wait(ctx)) return fail(ctx.err());
    return runtime::ChatResult{"stop", {}};
  };
  // The heartbeat loop's (hour-long) sleep first, so that the sleeps counted
  // below are the keepalive timer's.
  ASSERT_TRUE(clock.waitForSleeps(Context(), 1));
  size_t before = clock.sleeps().size();
  auto s = hub->dispatch(R"({"request_id":"k","model":"m","kind":"chat","chat":{"model":"m","messages":[]}})");
  StreamIO io(*s);
  ASSERT_EQ(protocol::readFrame(Context(), io, 65536)->payload, "a");
  ASSERT_TRUE(eventually([&] { return parked.load(); }));
  // While the engine is silent, a keepalive timer of 5 s is set; firing it writes a keepalive
  // frame. This repeats twice.
  for (size_t i = 1; i <= 2; ++i) {
    ASSERT_TRUE(clock.waitForSleeps(Context(), before + i));
    EXPECT_EQ(clock.sleeps().back(), 5s);
    clock.advance(5s);
    auto f = protocol::readFrame(Context(), io, 65536);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->kind, protocol::kFrameKeepalive);
  }
  done.release();
  auto rest = HubConn::frames(*s);
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back().kind, protocol::kFrameTrailer);
}

// Every change of the count is reported, in order: a walk of single steps
// from the first job to the end of the last, even with many at once.
TEST_F(JobTest, InflightChangesAreReportedInOrder) {
  // All 16 jobs block at one gate, so the count climbs to 16 before any job ends.
  Gate release;
  engine->onChat = [&](const Context& ctx, const openai::ChatRequest&, const runtime::DeltaFunc&,
                       const runtime::DeltaFunc&) -> Result<runtime::ChatResult> {
    if (!release.wait(ctx)) return fail(ctx.err());
    return runtime::ChatResult{"stop", {}};
  };
  std::vector<std::shared_ptr<yamux::Stream>> streams;
  for (int i = 0; i < 16; ++i) {
    streams.push_back(hub->dispatch(R"({"request_id":"p","model":"m","kind":"chat","chat":{"model":"m","messages":[]}})"));
  }
  ASSERT_TRUE(eventually([&] { return t->Inflight() == 16; }));
  release.release();
  for (auto& s : streams) HubConn::frames(*s);
  ASSERT_TRUE(eventually([&] { return t->Inflight() == 0; }));
  std::lock_guard lk(inflightMu);
  // 16 rises and 16 falls give 32 reports. Each must differ from the previous one by exactly 1,
  // ending at 0.
  ASSERT_EQ(inflightSeen.size(), 32u);
  int64_t at = 0;
  for (int64_t n : inflightSeen) {
    EXPECT_EQ(std::abs(n - at), 1) << "from " << at << " to " << n;
    at = n;
  }
  EXPECT_EQ(at, 0);
}

// A job whose engine writes nothing (a hung child) ends at the first
// keepalive after the hub reset its stream: the job's context is cancelled,
// so the engine's upstream request ends too, and the job leaves the in-flight
// count.
TEST_F(JobTest, FailedKeepaliveEndsASilentJob) {
  // The engine writes nothing and returns only when its context is cancelled.
  std::atomic<bool> started{false}, canceled{false};
  engine->onChat = [&](const Context& ctx, const openai::ChatRequest&, const runtime::DeltaFunc&,
                       const runtime::DeltaFunc&) -> Result<runtime::ChatResult> {
    started = true;
    ctx.wait();
    canceled = true;
    return fail(ctx.err());
  };
  auto s = hub->dispatch(R"({"request_id":"h","model":"m","kind":"chat","chat":{"model":"m","messages":[]}})");
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  EXPECT_EQ(t->Inflight(), 1);
  // The hub resets the stream, and the tunnel learns of it only when a write fails.
  s->reset();
  // Keepalives fall due as the clock moves; the first one written after the
  // reset has reached the node fails.
  EXPECT_TRUE(eventually([&] {
    // Each poll moves the clock 1 s so keepalives fall due. The first keepalive to fail cancels
    // the job and drops the count.
    clock.advance(1s);
    return t->Inflight() == 0;
  }));
  EXPECT_TRUE(canceled);
}

TEST_F(JobTest, UnreadableDispatchAndResetStreamEndTheirTasks) {
  // Not a control frame: closed without a trailer, no longer in flight.
  auto bad = *hub->sess->open(Context());
  ASSERT_TRUE(bad->write(Context(), net::Bytes((const uint8_t*)"\0\0\0\2\2x", 6)));
  EXPECT_TRUE(HubConn::frames(*bad).empty());
  EXPECT_TRUE(eventually([&] { return t->Inflight() == 0; }));
  EXPECT_EQ(sink->count("read dispatch failed"), 1u);

  // A stream reset while the engine streams: the next write fails, the
  // engine stops and the task ends.
  std::atomic<bool> engineSawError{false};
  engine->onChat = [&](const Context&, const openai::ChatRequest&, const runtime::DeltaFunc& onContent,
                     const runtime::DeltaFunc&) -> Result<runtime::ChatResult> {
    // Writes a piece every 1 ms until a write fails, and then returns that failure.
    for (int i = 0; i < 100000; ++i) {
      if (auto st = onContent("piece"); !st) {
        engineSawError = true;
        return fail(st.error());
      }
      std::this_thread::sleep_for(1ms);
    }
    return runtime::ChatResult{"stop", {}};
  };
  auto s = hub->dispatch(R"({"request_id":"x","model":"m","kind":"chat","chat":{"model":"m","messages":[]}})");
  StreamIO io(*s);
  ASSERT_TRUE(protocol::readFrame(Context(), io, 65536));
  // The reset makes the next content write fail. The engine returns, and the task ends and leaves
  // the in-flight count.
  s->reset();
  EXPECT_TRUE(eventually([&] { return t->Inflight() == 0; }));
  EXPECT_TRUE(engineSawError);
}

}  // namespace
}  // namespace calvex::tunnel
