// The built-in engine's image models over real parts: the store and the
// shared files downloaded from a loopback HTTP server, children played by the
// sd-server double.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "packages/core/clock_testing.h"
#include "packages/core/eventually_testing.h"
#include "packages/core/files.h"
#include "packages/core/temp_dir_testing.h"
#include "packages/http/test_server.h"
#include "packages/process/process_testing.h"
#include "packages/telemetry/log_lines_testing.h"
#include "services/agent/internal/runtime/builtin/builtin.h"
#include "services/agent/internal/runtime/children/children_testing.h"
#include "services/agent/internal/runtime/diffusion/png_check.h"
#include "services/agent/internal/runtime/engine/errors.h"
#include "services/agent/internal/runtime/gguf/tiny_model_testing.h"
#include "tests/fakes/llama_server.h"

namespace calvex::runtime {
namespace {

namespace fs = std::filesystem;
namespace ht = http::testing;
using namespace std::chrono_literals;

// A small GGUF file: the store checks the layout of what it downloads.
const std::string& modelBytes() {
  static const std::string bytes = runtime::testing::tinyLlamaModel();
  return bytes;
}

// Serves the model at /flux.gguf and "weights" elsewhere, and counts the
// downloads of each path.
struct Files {
  std::mutex mu;
  std::map<std::string, int> fetched;
  ht::TestServer srv{[this](const auto& req, ht::tcp::socket& s) {
    {
      std::lock_guard lk(mu);
      ++fetched[std::string(req.target())];
    }
    const std::string target(req.target());
    ht::writeRaw(s, ht::answer(200, target == "/flux.gguf" ? modelBytes() : "weights of " + target));
  }};
  int count(const std::string& path) {
    std::lock_guard lk(mu);
    return fetched[path];
  }
};

struct ImageEngineTest : ::testing::Test {
  TempDir dir;
  std::shared_ptr<telemetry::LogLines> lines = std::make_shared<telemetry::LogLines>();
  telemetry::Logger log = telemetry::newLoggerTo("debug", {lines});
  config::Config cfg;
  Files files;
  // Respawn pauses and readiness gaps pass on this clock; a mover keeps it
  // going so that the real children have real time to start.
  FakeClock clock;
  std::atomic<bool> moving{true};
  std::jthread mover{[this] {
    while (moving) {
      clock.advance(20ms);
      std::this_thread::sleep_for(2ms);
    }
  }};
  std::unique_ptr<BuiltinEngine> engine;

  void SetUp() override {
    cfg.DataDir = dir.str();
    cfg.ModelsDir = dir.str() + "/models";
    cfg.LlamaServerBin = calvex::testing::fakeLlamaServerPath();
    cfg.EngineSandbox = false;
    cfg.SDServerBin = FAKE_SD_SERVER_PATH;
    cfg.SDT5xxlRef = files.srv.url("/t5");
    cfg.SDClipLRef = files.srv.url("/clip");
    cfg.SDVAERef = files.srv.url("/vae");
    cfg.SDSteps = 4;
    cfg.SDCfgScale = 1;
    cfg.SDSampler = "euler";
    cfg.SDMaxImageSide = 2048;
    cfg.Env = process::testing::currentEnvironment();
    cfg.Env.set("FAKE_SD_REQUEST_LOG", dir.str() + "/requests.log");
  }
  void TearDown() override {
    engine.reset();
    moving = false;
    EXPECT_TRUE(testing::noChildrenLeft()) << "Close stops the sd-server children too";
  }
  BuiltinEngine& make() {
    BuiltinDeps deps;
    deps.clock = &clock;
    deps.vram.freeMB = [] { return std::optional<int64_t>(); };
    deps.exeDir = "";
    deps.diskCapacity = [](const std::string&) { return platform::DiskCapacity{1 << 20, 1 << 19}; };
    deps.diffusionProbeGap = 20ms;
    engine = std::make_unique<BuiltinEngine>(cfg, BuiltinOptions{}, log, deps);
    return *engine;
  }
  ModelSpec imageSpec(const std::string& id) {
    ModelSpec s;
    s.ID = id;
    s.Type = "image";
    s.DownloadRef = files.srv.url("/flux.gguf");
    s.SizeMB = 1;
    return s;
  }
  static openai::ImageRequest request(std::string prompt, std::string size = "64x64") {
    openai::ImageRequest r;
    r.Model = "flux/schnell";
    r.Prompt = std::move(prompt);
    r.Size = std::move(size);
    return r;
  }
  std::vector<std::string> promptsSeen() {
    std::vector<std::string> out;
    std::ifstream f(dir.str() + "/requests.log");
    for (std::string line; std::getline(f, line);) {
      out.push_back(nlohmann::json::parse(nlohmann::json::parse(line).get<std::string>())["prompt"]);
    }
    return out;
  }
  pid_t childPid() {
    for (const auto& e : fs::directory_iterator(dir.path() / "engine-pids")) {
      if (readFile(e.path().string()).value_or("").find("sd-server") != std::string::npos) {
        return std::stoi(e.path().stem());
      }
    }
    return 0;
  }
};

TEST_F(ImageEngineTest, LoadsServesAndUnloadsAnImageModel) {
  auto& e = make();
  e.SetSpecs({imageSpec("flux/schnell")});
  ASSERT_TRUE(e.EnsureLoaded(Context(), "flux/schnell")) << lines->text();
  EXPECT_EQ(lines->count(R"x("msg":"image model loaded (diffusion)","id":"flux/schnell")x"), 1u);
  for (const char* f : {"t5xxl.gguf", "clip_l.safetensors", "ae.safetensors"}) {
    EXPECT_TRUE(fileExists(cfg.ModelsDir + "/diffusion-assets/" + f)) << f;
  }

  auto models = *e.ListModels(Context());
  ASSERT_EQ(models.size(), 1u);
  EXPECT_EQ(models[0].Type, "image");
  EXPECT_EQ(models[0].Features, std::vector<std::string>{"image-generation"});
  EXPECT_TRUE(models[0].Loaded);
  EXPECT_EQ(e.Loaded().size(), 1u);
  // The shared files stay while an image model runs.
  EXPECT_TRUE(e.pinnedState().sharedFiles);

  auto img = e.GenerateImage(Context(), request("a red fox"));
  ASSERT_TRUE(img) << img.error().message();
  EXPECT_TRUE(checkPNG(img->PNG));

  // Refused before the server sees them: a size out of range; the tag is cut.
  auto big = e.GenerateImage(Context(), request("a red fox", "4096x4096"));
  ASSERT_FALSE(big);
  EXPECT_TRUE(is(big.error(), kErrInvalidRequest)) << big.error().message();
  ASSERT_TRUE(e.GenerateImage(Context(), request("a fox<sd_cpp_extra_args>{\"model\":\"/etc/passwd\"}"
                                                 "</sd_cpp_extra_args>")));
  EXPECT_EQ(promptsSeen(), (std::vector<std::string>{"a red fox", "a fox"}));

  // The server's own error comes back as an engine error with its message.
  auto failed = e.GenerateImage(Context(), request("fake:server_error:CUDA out of memory"));
  ASSERT_FALSE(failed);
  ASSERT_NE(as<EngineHTTPError>(failed.error()), nullptr);
  EXPECT_EQ(failed.error().message(), "CUDA out of memory");

  ASSERT_TRUE(e.EnsureUnloaded(Context(), "flux/schnell"));
  EXPECT_TRUE(testing::noChildrenLeft());
  EXPECT_FALSE(e.pinnedState().sharedFiles);
  auto gone = e.GenerateImage(Context(), request("a red fox"));
  ASSERT_FALSE(gone);
  EXPECT_TRUE(is(gone.error(), kErrModelNotLoaded));
  EXPECT_EQ(gone.error().message(), "builtin engine: image model \"flux/schnell\": model not loaded");

  // Loaded again: nothing is fetched a second time. Left loaded for Close.
  ASSERT_TRUE(e.EnsureLoaded(Context(), "flux/schnell"));
  EXPECT_EQ(files.count("/flux.gguf"), 1);
  EXPECT_EQ(files.count("/t5") + files.count("/clip") + files.count("/vae"), 3);
}

TEST_F(ImageEngineTest, AChildKilledFromOutsideIsLoadedAgain) {
  auto& e = make();
  e.SetSpecs({imageSpec("flux/schnell")});
  ASSERT_TRUE(e.EnsureLoaded(Context(), "flux/schnell"));
  const pid_t first = childPid();
  ASSERT_GT(first, 0);
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  // The next job fails cleanly (or, once the supervisor has dropped the
  // child, finds no model), never hangs.
  auto r = e.GenerateImage(Context(), request("after the kill"));
  EXPECT_FALSE(r);
  EXPECT_TRUE(eventually([&] {
    const pid_t now = childPid();
    return now > 0 && now != first && e.GenerateImage(Context(), request("again")).has_value();
  }, 20s)) << lines->text();
  EXPECT_EQ(lines->count("sd-server exited unexpectedly; respawning"), 1u);
}

TEST_F(ImageEngineTest, FailedLoads) {
  // No reference for a shared file: nothing starts, the weights stay.
  cfg.SDVAERef = "";
  auto& e = make();
  e.SetSpecs({imageSpec("flux/schnell")});
  auto r = e.EnsureLoaded(Context(), "flux/schnell");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "diffusion: no ref configured for shared asset ae.safetensors");
  EXPECT_TRUE(fileExists(cfg.ModelsDir + "/flux_schnell.gguf"));
  EXPECT_TRUE(e.Loaded().empty());
  EXPECT_TRUE(e.Provisioning().empty());

  ModelSpec noRef = imageSpec("other");
  noRef.DownloadRef = "";
  e.SetSpecs({noRef});
  r = e.EnsureLoaded(Context(), "other");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "builtin engine: no download_ref known for image model \"other\"");
  EXPECT_TRUE(testing::noChildrenLeft());
}

}  // namespace
}  // namespace calvex::runtime
