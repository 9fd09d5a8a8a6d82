// The built-in engine over its real parts: the store downloading from a
// loopback HTTP server, children played by the llama-server double, the
// OpenAI-compatible client talking to them.
#include "services/agent/internal/runtime/builtin/builtin.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <fstream>
#include <future>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "packages/core/clock_testing.h"
#include "packages/core/files.h"
#include "packages/http/test_server.h"
#include "packages/process/process_testing.h"
#include "packages/telemetry/log_lines_testing.h"
#include "packages/core/threads_testing.h"
#include "services/agent/internal/runtime/children/children_testing.h"
#include "services/agent/internal/runtime/engine/errors.h"
#include "services/agent/internal/runtime/gguf/gguf_testing.h"
#include "services/agent/internal/runtime/gguf/tiny_model_testing.h"
#include "tests/fakes/llama_server.h"

namespace calvex::runtime {
namespace {

namespace fs = std::filesystem;
namespace ht = http::testing;
using namespace std::chrono_literals;

// The tiny model's bytes, served by the file server below.
const std::string& modelBytes() {
  static const std::string bytes = runtime::testing::tinyLlamaModel();
  return bytes;
}

// Serves the tiny model at any path but those given their own answer (raw
// bytes) in `answers`; /missing answers 404. A held server sends the headers
// of a download and waits for release() before the body.
struct FileServer {
  std::mutex mu;
  std::condition_variable cv;
  bool held = false;
  std::atomic<int> downloads{0};
  std::map<std::string, std::string> answers;  // set before any request
  ht::TestServer srv{[this](const auto& req, ht::tcp::socket& s) {
    std::string target(req.target());
    if (target == "/missing") return ht::writeRaw(s, ht::answer(404, "not found"));
    ++downloads;
    if (auto it = answers.find(target); it != answers.end()) return ht::writeRaw(s, it->second);
    const std::string& body = modelBytes();
    ht::writeRaw(s, fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", body.size()));
    {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return !held; });
    }
    ht::writeRaw(s, body);
  }};
  void hold() {
    std::lock_guard lk(mu);
    held = true;
  }
  void release() {
    {
      std::lock_guard lk(mu);
      held = false;
    }
    cv.notify_all();
  }
  std::string url(std::string_view path) { return srv.url(path); }
};

openai::Message userMessage(std::string content) {
  openai::Message m;
  m.Role = "user";
  m.Content = json::Raw(std::move(content));
  return m;
}

using testing::noChildrenLeft;

// Pid of the running child serving id, from the registry's records.
pid_t childOf(const fs::path& pidsDir, const std::string& id) {
  if (!fs::exists(pidsDir)) return 0;
  for (const auto& e : fs::directory_iterator(pidsDir)) {
    auto text = readFile(e.path().string());
    if (text && text->find("\"model\":\"" + id + "\"") != std::string::npos) return std::stoi(e.path().stem());
  }
  return 0;
}

// Admits every load; once armed, the next warm-up round of a load (the
// child has started and is watched) takes away the process's threads.
struct ThreadStealingGate : LoadGate {
  std::atomic<bool> armed{false};
  std::optional<calvex::testing::NoNewThreads> none;
  bool AcceptLoad(int64_t sizeMB) override {
    if (sizeMB == 0 && armed.exchange(false)) none.emplace();
    return true;
  }
};

struct EngineTest : ::testing::Test {
  fs::path dir = fs::temp_directory_path() / ("calvex-engine-" + std::to_string(::getpid()));
  std::shared_ptr<telemetry::LogLines> lines = std::make_shared<telemetry::LogLines>();
  telemetry::Logger log = telemetry::newLoggerTo("debug", {lines});
  config::Config cfg;
  FileServer files;
  // For the tests that pass it to make(): declared first, it outlives the
  // engine, whose Close in TearDown still waits on it.
  FakeClock clock;
  std::unique_ptr<BuiltinEngine> engine;

  void SetUp() override {
    fs::create_directories(dir / "models");
    cfg.DataDir = dir.string();
    cfg.ModelsDir = (dir / "models").string();
    cfg.LlamaServerBin = calvex::testing::fakeLlamaServerPath();
    cfg.LlamaCtxSize = 4096;
    cfg.MaxLoadedModels = 2;
    cfg.EngineSandbox = false;
  }
  void TearDown() override {
    engine.reset();
    EXPECT_TRUE(noChildrenLeft());
    fs::remove_all(dir);
  }
  BuiltinEngine& make(const Clock* clock = nullptr, std::shared_ptr<LoadGate> gate = nullptr) {
    BuiltinDeps deps;
    deps.clock = clock;
    deps.vram.freeMB = [] { return std::optional<int64_t>(); };
    deps.exeDir = "";
    deps.diskCapacity = [](const std::string&) { return platform::DiskCapacity{1 << 20, 1 << 19}; };
    cfg.Env = process::testing::currentEnvironment();  // the children's, as the test set it
    engine = std::make_unique<BuiltinEngine>(cfg, BuiltinOptions{.vramMB = 0, .gate = std::move(gate)}, log, deps);
    return *engine;
  }
  // Loads models found on disk while a mover keeps a fake clock going.
  void loadOnDisk(BuiltinEngine& e, FakeClock& clock, std::initializer_list<std::string> ids) {
    std::atomic<bool> loading{true};
    std::jthread mover([&] {
      while (loading) {
        clock.advance(50ms);
        std::this_thread::sleep_for(2ms);
      }
    });
    for (const std::string& id : ids) {
      runtime::testing::writeTinyLlamaModel((dir / "models" / (id + ".gguf")).string());
      ASSERT_TRUE(e.EnsureLoaded(Context(), id));
    }
    loading = false;
  }
  ModelSpec spec(const std::string& id, std::string ref = "/model.gguf") {
    ModelSpec s;
    s.ID = id;
    s.DownloadRef = ref.empty() ? "" : files.url(ref);
    s.SizeMB = 1;
    return s;
  }
  std::vector<std::string> listed() {
    std::vector<std::string> ids;
    auto models = engine->ListModels(Context());
    for (const auto& m : *models) ids.push_back(m.ID);
    return ids;
  }
};

TEST_F(EngineTest, DownloadsStartsServesAndUnloads) {
  auto& e = make();
  e.SetSpecs({spec("org/chat:q4")});
  ASSERT_TRUE(e.EnsureLoaded(Context(), "org/chat:q4"));
  EXPECT_TRUE(fileExists((dir / "models" / "org_chat_q4.gguf").string()));
  EXPECT_EQ(lines->count(R"x("msg":"model loaded (builtin)","id":"org/chat:q4")x"), 1u);

  // Listed once: the file on disk carries the sanitized id and is the same model.
  auto models = *e.ListModels(Context());
  ASSERT_EQ(models.size(), 1u);
  EXPECT_EQ(models[0].ID, "org/chat:q4");
  EXPECT_TRUE(models[0].Loaded && models[0].Resident);
  EXPECT_EQ(models[0].Features, (std::vector<std::string>{"chat", "tools"}));
  EXPECT_EQ(models[0].Ctx, 2048);

  openai::ChatRequest req;
  req.Model = "org/chat:q4";
  req.Messages.push_back(userMessage("\"hello there\""));
  std::string text;
  auto r = e.Chat(Context(), req, [&](std::string_view d) { text += d; return ok(); }, {});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(text, "You said: hello there");
  EXPECT_EQ(r->FinishReason, "stop");

  // An image part to a model without projector never reaches the child.
  req.Messages[0].Content = json::Raw(R"([{"type":"image_url","image_url":{"url":"data:x"}}])");
  auto refused = e.Chat(Context(), req, [](std::string_view) { return ok(); }, {});
  ASSERT_FALSE(refused);
  auto* h = as<EngineHTTPError>(refused.error());
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Status, 415);
  EXPECT_EQ(h->Message, kErrNoVisionProjector);

  ASSERT_TRUE(e.EnsureUnloaded(Context(), "org/chat:q4"));
  auto gone = e.Chat(Context(), req, [](std::string_view) { return ok(); }, {});
  ASSERT_FALSE(gone);
  EXPECT_TRUE(is(gone.error(), kErrModelNotLoaded));
  EXPECT_EQ(gone.error().message(), "builtin engine: model \"org/chat:q4\": model not loaded");
  EXPECT_TRUE(noChildrenLeft());
  EXPECT_TRUE(e.EnsureUnloaded(Context(), "org/chat:q4"));  // not loaded: success
}

TEST_F(EngineTest, SecondLoadOfOneModelReturnsAtOnceAndProgressShowsTheDownload) {
  auto& e = make();
  e.SetSpecs({spec("m")});
  files.hold();
  std::jthread first([&] { EXPECT_TRUE(e.EnsureLoaded(Context(), "m")); });
  std::vector<capability::ProvStatus> prog;
  for (int i = 0; i < 1000 && prog.empty(); ++i) {
    prog = e.Provisioning();
    if (prog.empty()) std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(prog.size(), 1u);
  EXPECT_EQ(prog[0].Model, "m");
  EXPECT_EQ(prog[0].Phase, "downloading");
  EXPECT_TRUE(e.EnsureLoaded(Context(), "m"));  // returns while the first is still downloading
  EXPECT_TRUE(e.Loaded().empty());
  files.release();
  first.join();
  EXPECT_EQ(files.downloads.load(), 1);
  EXPECT_EQ(e.Loaded().size(), 1u);
  EXPECT_TRUE(e.Provisioning().empty());
}

TEST_F(EngineTest, FailedLoadsStartNothingAndLeaveNoProgress) {
  auto& e = make();
  ModelSpec vision = spec("v");
  vision.ProjectorRef = files.url("/missing");
  e.SetSpecs({vision, spec("broken", "/missing")});

  auto r = e.EnsureLoaded(Context(), "v");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("download projector v: ", 0), 0u) << r.error().message();
  EXPECT_TRUE(fileExists((dir / "models" / "v.gguf").string())) << "weights kept for the next attempt";

  auto b = e.EnsureLoaded(Context(), "broken");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message().rfind("download broken: ", 0), 0u) << b.error().message();

  auto unknown = e.EnsureLoaded(Context(), "nobody/knows");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "builtin engine: no download_ref known for \"nobody/knows\"");

  EXPECT_TRUE(e.Provisioning().empty());
  EXPECT_TRUE(e.Loaded().empty());
  EXPECT_FALSE(fs::exists(dir / "engine-pids") && !fs::is_empty(dir / "engine-pids"));
  EXPECT_TRUE(noChildrenLeft());
}

TEST_F(EngineTest, DiskOnlyModelIsListedAndLoadsWithItsProjector) {
  runtime::testing::writeTinyLlamaModel((dir / "models" / "local.gguf").string());
  runtime::testing::writeTinyLlamaModel((dir / "models" / "local.mmproj.gguf").string());
  cfg.LlamaServerBin = calvex::testing::fakeLlamaServerPath();
  auto& e = make();
  EXPECT_EQ(listed(), std::vector<std::string>{"local"});
  auto m = (*e.ListModels(Context()))[0];
  EXPECT_EQ(m.Features, (std::vector<std::string>{"chat", "tools", "vision"}));
  EXPECT_FALSE(m.Loaded);
  ASSERT_TRUE(e.EnsureLoaded(Context(), "local"));

  openai::ChatRequest req;
  req.Model = "local";
  req.Messages.push_back(
      userMessage(R"([{"type":"text","text":"look"},{"type":"image_url","image_url":{"url":"data:x"}}])"));
  auto r = e.Chat(Context(), req, [](std::string_view) { return ok(); }, {});
  EXPECT_TRUE(r) << r.error().message();
}

TEST_F(EngineTest, ListingKeepsModelsOnDiskLoadedLoadingOrDesired) {
  // Descriptions the hub no longer sends, of models that never reached the
  // disk, are forgotten: the list stays as long as what the node holds or is
  // asked for, however many ids the hub has named over time.
  runtime::testing::writeTinyLlamaModel((dir / "models" / "disk.gguf").string());
  auto& e = make();
  ModelSpec disk = spec("disk");
  disk.Type = "embedding";
  e.SetSpecs({spec("org/run"), disk});
  ASSERT_TRUE(e.EnsureLoaded(Context(), "org/run"));
  e.SetSpecs({spec("old-1", "/missing"), spec("old-2", "/missing"), spec("slow")});
  EXPECT_FALSE(e.EnsureLoaded(Context(), "old-1"));
  files.hold();
  std::jthread slow([&] { EXPECT_TRUE(e.EnsureLoaded(Context(), "slow")); });
  for (int i = 0; i < 1000 && e.Provisioning().empty(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(e.Provisioning().size(), 1u);
  e.SetSpecs({spec("now", "/missing")});

  auto ids = listed();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"disk", "now", "org/run", "slow"}));
  auto models = *e.ListModels(Context());
  auto it = std::find_if(models.begin(), models.end(), [](const auto& m) { return m.ID == "disk"; });
  ASSERT_NE(it, models.end());
  EXPECT_EQ(it->Type, "embedding") << "a model on disk keeps its description";
  // A forgotten model is one the node knows nothing more about.
  auto old = e.EnsureLoaded(Context(), "old-2");
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().message(), "builtin engine: no download_ref known for \"old-2\"");

  files.release();
  slow.join();
  // Loaded and no longer desired: still listed, as on disk.
  e.SetSpecs({spec("now", "/missing")});
  ids = listed();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"disk", "now", "org/run", "slow"}));
}

TEST_F(EngineTest, ModelBelowTheUsableFloorIsNeverAdvertised) {
  runtime::testing::writeTinyLlamaModel((dir / "models" / "small.gguf").string());
  cfg.LlamaCtxSize = 1024;  // below the model's own 2048-token floor
  auto& e = make();
  EXPECT_TRUE(listed().empty());
  EXPECT_TRUE(listed().empty());
  EXPECT_EQ(lines->count(R"("msg":"not advertising model: usable-window floor","model":"small")"), 2u);
  auto r = e.EnsureLoaded(Context(), "small");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("refusing to serve"), std::string::npos);
}

// Close stops every child at once: with children that ignore SIGINT, all
// three wait out their grace together and are then killed.
TEST_F(EngineTest, CloseStopsChildrenIgnoringSigintInParallel) {
  ::setenv("FAKE_LLAMA_IGNORE_SIGINT", "1", 1);
  auto& e = make(&clock);
  // Loading probes sleep on the clock; keep it moving until the loads are done.
  std::atomic<bool> loading{true};
  std::jthread mover([&] {
    while (loading) {
      clock.advance(50ms);
      std::this_thread::sleep_for(2ms);
    }
  });
  for (std::string id : {"a", "b", "c"}) {
    runtime::testing::writeTinyLlamaModel((dir / "models" / (id + ".gguf")).string());
    ASSERT_TRUE(e.EnsureLoaded(Context(), id));
  }
  loading = false;
  mover.join();
  ::unsetenv("FAKE_LLAMA_IGNORE_SIGINT");
  ASSERT_EQ(e.Loaded().size(), 3u);

  size_t before = clock.sleeps().size();
  std::jthread closer([&] { e.Close(); });
  ASSERT_TRUE(clock.waitForSleeps(Context(), before + 3)) << "the three stops did not wait at the same time";
  clock.advance(5s);
  closer.join();
  EXPECT_TRUE(e.Loaded().empty());
  EXPECT_TRUE(noChildrenLeft());
  EXPECT_EQ(lines->count("respawn"), 0u);
}

std::string ok200(std::string_view body, std::optional<size_t> length = std::nullopt) {
  return fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
                     length.value_or(body.size())) +
         std::string(body);
}

std::string chatText(BuiltinEngine& e, const std::string& model) {
  openai::ChatRequest req;
  req.Model = model;
  req.Messages.push_back(userMessage("\"hi\""));
  std::string text;
  auto r = e.Chat(Context(), req, [&](std::string_view d) { text += d; return ok(); }, {});
  return r ? text : "error: " + r.error().message();
}

// A "complete" download that is no model is never kept: it fails with a
// clear error, leaves no file and starts no child.
TEST_F(EngineTest, BrokenDownloadsAreDeletedNotKept) {
  const std::string& model = modelBytes();
  files.answers = {{"/text", ok200("<html><body>Not Found</body></html>\n")},
                   {"/empty", ok200("")},
                   {"/truncated", ok200(std::string_view(model).substr(0, model.size() / 2))},
                   {"/longer", ok200(model, model.size() - 1000)}};
  auto& e = make();
  for (std::string id : {"text", "empty", "truncated", "longer"}) {
    SCOPED_TRACE(id);
    e.SetSpecs({spec(id, "/" + id)});
    auto r = e.EnsureLoaded(Context(), id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind("download " + id + ": ", 0), 0u) << r.error().message();
    EXPECT_FALSE(fs::exists(dir / "models" / (id + ".gguf")));
    EXPECT_FALSE(fs::exists(dir / "models" / (id + ".gguf.part")));
  }
  EXPECT_TRUE(e.Loaded().empty());
  EXPECT_EQ(lines->count("starting llama-server"), 0u);
}

// A model whose child dies while loading, three times in a row, is deleted
// and fetched once more; three more and it is backed off instead of being
// started again at every reconciliation.
TEST_F(EngineTest, ChildThatExitsDuringStartIsFetchedAgainThenBackedOff) {
  // Children get the environment the engine was made with, so the server
  // program is a wrapper that makes the double exit while a flag file exists.
  const std::string flag = (dir / "exit-at-start").string();
  const std::string wrapper = (dir / "bin" / "llama-server").string();
  fs::create_directories(dir / "bin");
  ASSERT_TRUE(writeFileAtomic(wrapper,
                              "#!/bin/sh\n[ -e '" + flag + "' ] && export FAKE_LLAMA_EXIT_AT_START=3\nexec '" +
                                  cfg.LlamaServerBin + "' \"$@\"\n",
                              0755));
  ASSERT_TRUE(writeFileAtomic(flag, "", 0644));
  cfg.LlamaServerBin = wrapper;
  auto& e = make(&clock);
  e.launcher().setProbeGaps(0ms, 0ms);  // probes never wait on the fake clock
  e.SetSpecs({spec("m")});
  auto starts = [&] { return lines->count(R"("msg":"starting llama-server","model":"m")"); };
  for (int i = 1; i <= 3; ++i) ASSERT_FALSE(e.EnsureLoaded(Context(), "m"));
  EXPECT_EQ(lines->count("model exits during start; deleting it to download it again"), 1u);
  EXPECT_FALSE(fs::exists(dir / "models" / "m.gguf"));
  EXPECT_EQ(files.downloads.load(), 1);

  for (int i = 1; i <= 3; ++i) ASSERT_FALSE(e.EnsureLoaded(Context(), "m"));
  EXPECT_EQ(files.downloads.load(), 2);  // fetched once more, not again
  EXPECT_EQ(lines->count("model exits during start; backing off"), 1u);
  EXPECT_EQ(starts(), 6u);

  auto r = e.EnsureLoaded(Context(), "m");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "builtin engine: \"m\" exited during start 3 times in a row; next try in 5m0s");
  EXPECT_EQ(starts(), 6u);

  clock.advance(kStartBackoffFirst);
  fs::remove(flag);
  ASSERT_TRUE(e.EnsureLoaded(Context(), "m"));
  EXPECT_EQ(starts(), 7u);
  EXPECT_EQ(files.downloads.load(), 2);
  // Stopped before the clock goes: the stop may wait on it.
  std::atomic<bool> closed{false};
  std::jthread closer([&] {
    e.Close();
    closed = true;
  });
  while (!closed) {
    clock.advance(100ms);
    std::this_thread::sleep_for(2ms);
  }
}

// "org/m" and "org_m" sanitize to one file name: each gets its own file and
// its own child, and each answers as itself.
TEST_F(EngineTest, TwoIdsWithOneFileNameServeTheirOwnModels) {
  runtime::testing::TinyModelOptions other;
  other.fakeScript = R"({"content":"I am org_m"})";
  files.answers = {{"/other.gguf", ok200(runtime::testing::tinyLlamaModel(other))}};
  auto& e = make();
  e.SetSpecs({spec("org/m"), spec("org_m", "/other.gguf")});
  ASSERT_TRUE(e.EnsureLoaded(Context(), "org/m"));
  ASSERT_TRUE(e.EnsureLoaded(Context(), "org_m"));
  EXPECT_EQ(files.downloads.load(), 2);
  EXPECT_EQ(chatText(e, "org/m"), "You said: hi");
  EXPECT_EQ(chatText(e, "org_m"), "I am org_m");
  EXPECT_NE(e.store().pathFor("org/m"), e.store().pathFor("org_m"));
  std::vector<std::string> ids = listed();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"org/m", "org_m"}));
}

// A file whose header promises more than any machine holds is listed with
// no context and no VRAM figure, warned about once, and never started.
TEST_F(EngineTest, ImplausibleModelIsListedWithoutFiguresAndNeverStarted) {
  runtime::testing::GGUFBuilder()
      .str("general.architecture", "llama")
      .u64("llama.block_count", 1ULL << 40)
      .u32("llama.attention.head_count", 32)
      .u64("llama.attention.key_length", 1ULL << 40)
      .u32("llama.embedding_length", 4096)
      .writeTo((dir / "models" / "hostile.gguf").string());
  runtime::testing::writeTinyLlamaModel((dir / "models" / "fine.gguf").string());
  auto& e = make();
  for (int i = 0; i < 3; ++i) {
    auto models = *e.ListModels(Context());
    ASSERT_EQ(models.size(), 2u);
    for (const auto& m : models) {
      SCOPED_TRACE(m.ID);
      EXPECT_EQ(m.VRAMRequiredMB, m.ID == "hostile" ? 0 : 1024);
      EXPECT_EQ(m.Ctx, m.ID == "hostile" ? 0 : 2048);
    }
  }
  EXPECT_EQ(lines->count(R"("msg":"model file figures exceed any real machine; not planning it","model":"hostile")"),
            1u);
  EXPECT_EQ(lines->count(R"("msg":"serving plan","model":"fine")"), 1u);
  auto r = e.EnsureLoaded(Context(), "hostile");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "builtin engine: model \"hostile\": its file's figures exceed any real machine; not loading it");
  EXPECT_EQ(lines->count("starting llama-server"), 0u);
}

// A download that resumes asks the disk budget only for what it still
// misses: the part already on disk is not asked for twice.
TEST_F(EngineTest, ResumedDownloadAsksOnlyForWhatItMisses) {
  std::string part = (dir / "models" / "m.gguf.part").string();
  { std::ofstream(part) << "x"; }
  fs::resize_file(part, 900 * 1048576ull);  // sparse: takes no real room
  BuiltinDeps deps;
  deps.vram.freeMB = [] { return std::optional<int64_t>(); };
  deps.exeDir = "";
  // 1000 MB free and 500 MB to keep: a whole 1000 MB download would not fit.
  deps.diskCapacity = [](const std::string&) { return platform::DiskCapacity{.totalMB = 100000, .availableMB = 1000}; };
  cfg.DiskReservedMB = 500;
  engine = std::make_unique<BuiltinEngine>(cfg, BuiltinOptions{}, log, deps);
  ModelSpec m = spec("m");
  m.SizeMB = 1000;
  engine->SetSpecs({m});
  auto r = engine->EnsureLoaded(Context(), "m");
  ASSERT_TRUE(r) << r.error().message();
}

// A child whose end never comes (stuck in the kernel: here a frozen tracer
// holds its exit back) costs Close its two 5 s waits and no more; Close says
// what it left, and the child is reaped once its end shows.
TEST_F(EngineTest, CloseKeepsItsLimitWhenAChildNeverEnds) {
  auto& e = make(&clock);
  loadOnDisk(e, clock, {"a"});
  testing::FrozenTracer stuck(childOf(dir / "engine-pids", "a"));
  if (!stuck.attached()) GTEST_SKIP() << "cannot trace a child here (ptrace refused)";

  size_t before = clock.sleeps().size();
  auto closed = std::async(std::launch::async, [&] { e.Close(); });
  for (size_t n = 1; n <= 2; ++n) {
    ASSERT_TRUE(clock.waitForSleeps(Context(), before + n));
    clock.advance(5s);
  }
  bool returned = closed.wait_for(20s) == std::future_status::ready;
  stuck.release();  // lets a hung Close go, so the test ends either way
  EXPECT_TRUE(returned) << "Close waited for a child that never ends";
  closed.get();
  EXPECT_EQ(lines->count(R"("msg":"engine close: child did not exit","model":"a")"), 1u);
  EXPECT_TRUE(e.Loaded().empty());
}

// Out of threads right after a child started: the load fails as a value, the
// child is killed and forgotten, and nothing of it stays in the engine.
TEST_F(EngineTest, LoadThatCannotStartItsSupervisorLeavesNoChild) {
  auto gate = std::make_shared<ThreadStealingGate>();
  auto& e = make(&clock, gate);
  loadOnDisk(e, clock, {"a"});
  runtime::testing::writeTinyLlamaModel((dir / "models" / "b.gguf").string());
  std::atomic<bool> loading{true};
  std::jthread mover([&] {
    while (loading) {
      clock.advance(50ms);
      std::this_thread::sleep_for(2ms);
    }
  });
  gate->armed = true;
  Status st;
  EXPECT_NO_THROW(st = e.EnsureLoaded(Context(), "b"));
  const bool refused = gate->none && gate->none->active();
  gate->none.reset();
  loading = false;
  if (!refused) GTEST_SKIP() << "threads cannot be refused on this system";
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("start task: "), std::string::npos) << st.error().message();
  ASSERT_EQ(e.Loaded().size(), 1u);
  EXPECT_EQ(e.Loaded()[0].ID, "a");
  EXPECT_EQ(childOf(dir / "engine-pids", "b"), 0);
  for (int i = 0; i < 1000 && testing::childPids().size() > 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(testing::childPids().size(), 1u) << "the child of b was left running";
}

// Out of threads when the agent stops: Close still stops every child, all
// of them together on its own thread, within the same limits.
TEST_F(EngineTest, CloseWithoutThreadsStillStopsEveryChild) {
  auto& e = make(&clock);
  loadOnDisk(e, clock, {"a", "b"});
  calvex::testing::NoNewThreads none;
  if (!none.active()) GTEST_SKIP() << "threads cannot be refused on this system";
  EXPECT_NO_THROW(e.Close());
  EXPECT_TRUE(e.Loaded().empty());
  EXPECT_TRUE(noChildrenLeft());
  EXPECT_EQ(lines->count("did not exit"), 0u);
}

}  // namespace
}  // namespace calvex::runtime
