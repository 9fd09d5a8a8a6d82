// The diffusion pieces against the sd-server double, started as a child on
// a free loopback port the way the engine starts the real program.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "packages/core/files.h"
#include "packages/crypto/base64.h"
#include "packages/net/loopback.h"
#include "packages/process/process.h"
#include "services/agent/internal/runtime/diffusion/answer.h"
#include "services/agent/internal/runtime/children/child.h"
#include "services/agent/internal/runtime/diffusion/command.h"
#include "services/agent/internal/runtime/diffusion/png_check.h"
#include "services/agent/internal/runtime/diffusion/request.h"
#include "services/agent/internal/runtime/diffusion/server_http.h"
#include "services/agent/internal/runtime/children/llama_server.h"
#include "services/agent/internal/runtime/children/readiness.h"

namespace calvex::runtime {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The double's path is fixed at build time through the FAKE_SD_SERVER_PATH definition.
std::string fakeSDServerPath() { return FAKE_SD_SERVER_PATH; }

// Reads a big-endian 32-bit value at byte offset at. In a PNG, the 8-byte signature, 4-byte chunk
// length and 4-byte "IHDR" type put the width at 16 and the height at 20.
uint32_t be32(const std::string& b, size_t at) {
  return (uint32_t(uint8_t(b[at])) << 24) | (uint32_t(uint8_t(b[at + 1])) << 16) |
         (uint32_t(uint8_t(b[at + 2])) << 8) | uint32_t(uint8_t(b[at + 3]));
}

// One started double: its process, the port it was told to use and the base URL built from that
// port.
struct Child {
  process::Process proc;
  int port = 0;
  std::string base;
};

// Each test gets a fresh temporary directory holding a model file and the three shared assets.
// Each file contains placeholder bytes, so the argument list points at files that exist.
struct SDServerTest : ::testing::Test {
  fs::path dir;
  SharedAssets assets;
  std::string model;
  http::Client client{http::Options::withTimeout(60s)};

  void SetUp() override {
    char tmpl[] = "/tmp/calvex-sdserver-XXXXXX";
    dir = ::mkdtemp(tmpl);
    model = (dir / "flux.gguf").string();
    assets = {(dir / "t5xxl.gguf").string(), (dir / "clip_l.safetensors").string(),
              (dir / "ae.safetensors").string()};
    // Writing "weights" creates each file; the StartFailures test removes one to make loading
    // fail.
    for (const auto& p : {model, assets.t5xxl, assets.clipL, assets.vae}) std::ofstream(p) << "weights";
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string path(const char* name) const { return (dir / name).string(); }

  // Starts the double as the engine would: the argument list and the mended
  // environment, output to a log file.
  Child start(std::vector<std::string> extraEnv, int port = 0) {
    Child c;
    // Port 0 means "pick a free loopback port"; a given port lets a second child collide with the
    // first.
    c.port = port ? port : net::freeLoopbackPort().value();
    c.base = diffusionBaseURL(c.port);
    // A minimal environment with an empty LD_LIBRARY_PATH. RefusedWhileLoadingThenServesImages
    // expects the child to see it set to the binary's directory, which serverEnvironment has to
    // supply.
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "LD_LIBRARY_PATH="};
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    // Opened in append mode so that several children in one test share a single log without
    // overwriting each other.
    int log = ::open(path("sd-server.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    auto p = process::Process::spawn({.path = fakeSDServerPath(),
                                      .args = buildDiffusionServerArgs(c.port, model, assets, 4, 3.5, "euler"),
                                      .env = serverEnvironment(fakeSDServerPath(), env),
                                      .stdoutMode = process::Stdio::kFd,
                                      .stderrMode = process::Stdio::kFd,
                                      .stdoutFd = log,
                                      .stderrFd = log});
    ::close(log);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
    // returning void.
    EXPECT_TRUE(p) << p.error().message();
    if (p) c.proc = std::move(*p);
    return c;
  }

  // The readiness wait with real seams and short pauses.
  Status ready(Child& c, int* probes = nullptr, Duration timeout = 60s, Duration probeLimit = kReadyProbeLimit) {
    // Real probes and process calls, with the probe count kept for tests that check that probing
    // repeated.
    ReadinessSeams s;
    s.probe = [&](const Context& ctx) {
      if (probes) ++*probes;
      return probeDiffusionServer(ctx, client, c.base);
    };
    // Counts the child as gone when tryWait itself fails or reports an exit status.
    s.exited = [&] {
      auto st = c.proc.tryWait();
      return !st || st->has_value();
    };
    // Kills the child and reaps it, so running() is false afterwards.
    s.kill = [&] {
      (void)c.proc.signal(SIGKILL);
      (void)c.proc.wait();
    };
    s.forget = [] {};
    // Gaps from 10 ms to 100 ms keep the startup tests short while still probing many times.
    return waitUntilReady(Context(), "flux/schnell", s, realClock(),
                          {.server = "sd-server", .timeout = timeout, .probeLimit = probeLimit, .firstGap = 10ms, .longestGap = 100ms});
  }

  // Takes the same two steps as the engine: build the body, and stop before any network call if
  // that fails.
  Result<ImageResult> generate(const Child& c, const openai::ImageRequest& req) {
    auto body = generationBody(req, kMaxImageSide);
    if (!body) return fail(body.error());
    return requestImage(Context(), client, c.base, *body);
  }

  // Each line of requests.log is a JSON string whose text is the request body, so every line is
  // parsed twice.
  std::vector<nlohmann::json> requestsSeen() {
    std::vector<nlohmann::json> out;
    std::ifstream f(path("requests.log"));
    for (std::string line; std::getline(f, line);) {
      out.push_back(nlohmann::json::parse(nlohmann::json::parse(line).get<std::string>()));
    }
    return out;
  }
};

// An empty size is kept as empty, which makes generationBody send its 1024x1024 default.
openai::ImageRequest request(std::string prompt, std::string size = "") {
  openai::ImageRequest r;
  r.Model = "flux/schnell";
  r.Prompt = std::move(prompt);
  r.Size = std::move(size);
  return r;
}

TEST_F(SDServerTest, RefusedWhileLoadingThenServesImages) {
  Child c = start({"FAKE_SD_LOAD_MS=400", "FAKE_SD_DUMP=" + path("dump.json"),
                   "FAKE_SD_REQUEST_LOG=" + path("requests.log")});
  int probes = 0;
  Status st = ready(c, &probes);
  ASSERT_TRUE(st) << st.error().message() << readFile(path("sd-server.log")).value_or("");
  // The double refuses connections for its first 400 ms, so one probe cannot be enough.
  EXPECT_GT(probes, 1) << "the first probes meet a refused connection";

  // What the child was given.
  auto dump = nlohmann::json::parse(readFile(path("dump.json")).value());
  // The double dumps the argv and environment it received, so the test can compare them with what
  // the engine would pass.
  EXPECT_EQ(dump["args"], nlohmann::json(buildDiffusionServerArgs(c.port, model, assets, 4, 3.5, "euler")));
  const std::string binDir = fs::path(fakeSDServerPath()).parent_path().string();
  EXPECT_THAT(dump["env"], ::testing::Contains("LD_LIBRARY_PATH=" + binDir));

  // The default size, and a size of our own, come back as real PNGs.
  auto img = generate(c, request("a red fox"));
  ASSERT_TRUE(img) << img.error().message();
  ASSERT_TRUE(checkPNG(img->PNG));
  // A request with no size yields a 1024 × 1024 image.
  EXPECT_EQ(be32(img->PNG, 16), 1024u);
  EXPECT_EQ(be32(img->PNG, 20), 1024u);
  // The tag asks for 128 × 64, but it is stripped, so the requested 64x128 decides the image:
  // width 64, height 128.
  img = generate(c, request("a red fox <sd_cpp_extra_args>{\"width\":128,\"height\":64}</sd_cpp_extra_args>", "64x128"));
  ASSERT_TRUE(img) << img.error().message();
  EXPECT_EQ(be32(img->PNG, 16), 64u);
  EXPECT_EQ(be32(img->PNG, 20), 128u);

  // An oversized size never leaves the agent; the tag never reaches the server.
  auto refused = generate(c, request("a red fox", "16384x16384"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(is(refused.error(), kErrInvalidRequest));
  auto seen = requestsSeen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].dump(), R"({"n":1,"output_format":"png","prompt":"a red fox","size":"1024x1024"})");
  // The trailing space left by the cut tag reaches the server unchanged.
  EXPECT_EQ(seen[1].dump(), R"({"n":1,"output_format":"png","prompt":"a red fox ","size":"64x128"})");
  for (const auto& r : seen) EXPECT_THAT(r["prompt"].get<std::string>(), ::testing::Not(HasSubstr("sd_cpp")));

  (void)c.proc.signal(SIGKILL);
}

TEST_F(SDServerTest, NotYetAnswers) {
  // A server that answers 503 for a while is ready at its first 200.
  Child busy = start({"FAKE_SD_UNAVAILABLE_MS=300"});
  int probes = 0;
  ASSERT_TRUE(ready(busy, &probes));
  EXPECT_GT(probes, 1);
  (void)busy.proc.signal(SIGKILL);

  // A probe that hangs is cut at the probe limit, so the wait keeps probing.
  Child hung = start({"FAKE_SD_MODELS_DELAY_MS=30000"});
  probes = 0;
  // With a 100 ms probe limit under a 1500 ms deadline, a models call that takes 30 s is abandoned
  // each time. The wait therefore probes at least twice before giving up.
  Status st = ready(hung, &probes, 1500ms, 100ms);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "sd-server for flux/schnell did not become ready");
  EXPECT_GE(probes, 2);
}

// The double's answer holds two images; requestImage must return the decoded first one and not the
// second.
TEST_F(SDServerTest, TheFirstOfTwoImages) {
  Child c = start({});
  ASSERT_TRUE(ready(c));
  // The raw answer, for what its first entry holds.
  auto raw = client.Do(Context(), http::Request::post(c.base + "/v1/images/generations", "application/json",
                                                      R"({"prompt":"fake:two_images","size":"64x64"})"));
  ASSERT_TRUE(raw && raw->status == 200);
  auto answer = nlohmann::json::parse(raw->body);
  ASSERT_EQ(answer["data"].size(), 2u);
  auto img = generate(c, request("fake:two_images", "64x64"));
  ASSERT_TRUE(img) << img.error().message();
  EXPECT_EQ(img->PNG, crypto::base64Decode(answer["data"][0]["b64_json"].get<std::string>()).value());
  EXPECT_NE(img->PNG, crypto::base64Decode(answer["data"][1]["b64_json"].get<std::string>()).value());
  (void)c.proc.signal(SIGKILL);
}

// A status of 0 means the failure must not be an EngineHTTPError. The 400 and 500 cases carry the
// server's own message and status. The other cases are the agent's own parsing failures, including
// an answer over the size limit.
TEST_F(SDServerTest, EveryFailingAnswer) {
  Child c = start({});
  ASSERT_TRUE(ready(c));
  const struct {
    const char* prompt;
    const char* prefix;
    int status;  // of the engine error, when there is one
  } cases[] = {
      {"fake:error:prompt too long", "prompt too long", 400},
      {"fake:server_error:CUDA out of memory", "CUDA out of memory", 500},
      {"fake:bad_base64", "diffusion: bad base64 image: ", 0},
      {"fake:no_image", "diffusion: engine returned no image", 0},
      {"fake:empty_image", "diffusion: engine returned no image", 0},
      {"fake:not_png", "diffusion: engine returned no image", 0},
      {"fake:bad_ihdr", "diffusion: engine returned no image", 0},
      {"fake:not_json", "diffusion: unparseable image response: ", 0},
      {"fake:huge", "diffusion: unparseable image response: ", 0},
  };
  for (const auto& tc : cases) {
    auto got = generate(c, request(tc.prompt, "64x64"));
    ASSERT_FALSE(got) << tc.prompt;
    EXPECT_TRUE(got.error().message().starts_with(tc.prefix)) << tc.prompt << ": " << got.error().message();
    const auto* h = as<EngineHTTPError>(got.error());
    if (tc.status) {
      ASSERT_NE(h, nullptr) << tc.prompt;
      EXPECT_EQ(h->Status, tc.status);
    } else {
      EXPECT_EQ(h, nullptr) << tc.prompt;
    }
  }
  // The server's own refusal of an empty prompt (all of it was the tag).
  auto got = generate(c, request("<sd_cpp_extra_args>{\"seed\":1}</sd_cpp_extra_args>"));
  ASSERT_FALSE(got);
  ASSERT_NE(as<EngineHTTPError>(got.error()), nullptr);
  EXPECT_EQ(got.error().message(), "prompt required");
  (void)c.proc.signal(SIGKILL);
}

TEST_F(SDServerTest, AServerThatDiesFailsTheNextRequestCleanly) {
  // The double aborts after serving one image, so the second request meets a closed connection
  // rather than an HTTP status.
  Child c = start({"FAKE_SD_CRASH_AFTER=1"});
  ASSERT_TRUE(ready(c));
  ASSERT_TRUE(generate(c, request("one", "64x64")));
  auto got = generate(c, request("two", "64x64"));
  ASSERT_FALSE(got);
  EXPECT_EQ(as<EngineHTTPError>(got.error()), nullptr) << "a transport error, returned as it is";
  auto st = c.proc.wait();
  ASSERT_TRUE(st);
  // The double ends by SIGABRT, which the test reads back through wait().
  EXPECT_EQ(st->signal, SIGABRT);
}

TEST_F(SDServerTest, StartFailures) {
  // Ends while loading.
  Child early = start({"FAKE_SD_EXIT_AT_START=3"});
  Status st = ready(early);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "sd-server for flux/schnell exited during startup");

  // A missing asset: the real loader fails and the server ends.
  fs::remove(assets.vae);
  Child noVAE = start({});
  st = ready(noVAE);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "sd-server for flux/schnell exited during startup");
  std::ofstream(assets.vae) << "weights";

  // Its port taken by another server: it gives up with status 0, after loading.
  Child first = start({});
  ASSERT_TRUE(ready(first));
  // The second child is given the port the first holds; it loads, fails to bind and exits with
  // status 0.
  Child second = start({}, first.port);
  auto exit = second.proc.wait();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 0);
  (void)first.proc.signal(SIGKILL);

  // Never ready: killed at the deadline.
  Child slow = start({"FAKE_SD_LOAD_MS=60000"});
  st = ready(slow, nullptr, 300ms);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "sd-server for flux/schnell did not become ready");
  EXPECT_FALSE(slow.proc.running());
}

}  // namespace
}  // namespace calvex::runtime
