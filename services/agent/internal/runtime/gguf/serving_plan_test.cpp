/*
 * Tests the serving-plan sizing in two layers. A table of worked cases drives contextForModel,
 * servingPlan and footprintMB directly, so each expected number can be traced by hand. PlannerTest
 * then runs ServingPlanner end to end. It writes real GGUF files into a temporary directory,
 * supplies hooks for the model path, the hub's spec and the environment, and collects every log
 * line as JSON. That lets each test count how often a plan or a warning was logged, and so check
 * the per-file-version cache, the once-only Metal warning and the engine-lock ordering.
 */
#include "services/agent/internal/runtime/gguf/serving_plan.h"

#include <atomic>
#include <filesystem>
#include <thread>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "packages/core/temp_dir_testing.h"
#include "services/agent/internal/runtime/gguf/gguf_testing.h"

namespace calvex::runtime {
namespace {

using testing::GGUFBuilder;

// 131072 KV bytes per token, trained on 131072 tokens.
GGUFMeta kv131072(int64_t trained = 131072) {
  GGUFMeta m;
  m.arch = "llama";
  m.blockCount = 32, m.headCount = 32, m.headCountKV = 8, m.embeddingLength = 4096;
  m.contextLength = trained;
  return m;
}

// At 86016 bytes per token a 32768-token context costs 32768 × 86016 / 1048576 = 2688 MB of KV
// cache, the figure the sliding-window case adds to its footprint.
GGUFMeta swaModel() {  // 393216 raw, x 0.21875 = 86016 bytes per token
  GGUFMeta m;
  m.arch = "gemma3";
  m.blockCount = 48, m.headCountKV = 8, m.keyLength = 256;
  m.swaWindow = 1024, m.swaPattern = 6;
  return m;
}

struct PlanCase {
  const char* name;
  GGUFMeta meta;
  int64_t vram, maxLoaded, modelMB, ceiling, floor;
  bool datacenter;
  int64_t maxParallel;
  int64_t perSlot;
  SlotPlan plan;
  int64_t footprint;
};

// The numbers in the case names all follow one pattern: per-model share = vram / maxLoaded −
// modelMB − 1024 headroom, tokens = share × 1048576 / 131072 = share × 8. For example 24000 − 4500
// − 1024 = 18476 MB, giving 147808 tokens.
TEST(ServingPlan, Examples) {
  const int64_t k = 131072;
  // Reading the cases together: a per-slot result is rounded down to a multiple of 256 (19808 →
  // 19712, 3808 → 3584), and is clamped by the ceiling and by the trained length. Datacenter slots
  // are tokens / 32768: 80000 gives 595808 / 32768 = 18 slots, 589824 tokens. The budget-0 cases
  // take MaxParallel slots uncapped (100 × 32768).
  const PlanCase cases[] = {
      {"consumer: share 18476 MB fits 147808 tokens, ceiling wins", kv131072(), 24000, 1, 4500,
       32768, 16384, false, 0, 32768, {1, 32768}, 4500 + 4096 + 1024},
      {"max loaded 3: 19808 tokens rounded to 19712", kv131072(), 24000, 3, 4500, 32768, 16384,
       false, 0, 19712, {1, 19712}, 4500 + 19712 * k / 1048576 + 1024},
      {"max loaded 4: 3808 tokens, below the floor", kv131072(), 24000, 4, 4500, 32768, 16384,
       false, 0, -1, {1, -1}, 0},
      {"max loaded 0 counts as 1", kv131072(), 24000, 0, 4500, 32768, 16384, false, 0, 32768,
       {1, 32768}, 9620},
      {"trained on 8192: floor and context follow", kv131072(8192), 24000, 1, 4500, 32768, 16384,
       false, 0, 8192, {1, 8192}, 4500 + 1024 + 1024},
      {"trained on 8192 but only 4000 tokens fit", kv131072(8192), 6024, 1, 4500, 32768, 16384,
       false, 0, -1, {1, -1}, 0},
      {"no budget: the ceiling", kv131072(), 0, 1, 4500, 32768, 16384, false, 0, 32768,
       {1, 32768}, 9620},
      {"floor 0 means 16384", kv131072(), 24000, 4, 4500, 32768, 0, false, 0, -1, {1, -1}, 0},
      {"a lower configured floor admits 3808 tokens", kv131072(), 24000, 4, 4500, 32768, 2048,
       false, 0, 3584, {1, 3584}, 4500 + 448 + 1024},
      {"ceiling 0: never fits", kv131072(), 24000, 1, 4500, 0, 16384, false, 0, -1, {1, -1}, 0},
      {"negative ceiling: never fits", kv131072(), 0, 1, 0, -5, 16384, true, 4, -1, {1, -1}, 0},
      {"KV size unknown: context 0", GGUFMeta{}, 24000, 1, 4500, 32768, 16384, false, 0, 0,
       {1, 0}, 0},
      {"model larger than its share", kv131072(), 4000, 1, 4500, 32768, 16384, false, 0, -1,
       {1, -1}, 0},
      {"sliding window model: scaled KV", swaModel(), 24000, 1, 4500, 32768, 16384, false, 0,
       32768, {1, 32768}, 4500 + int64_t{32768} * 86016 / 1048576 + 1024},
      {"datacenter: 595808 tokens fit 18 slots", kv131072(), 80000, 1, 4500, 32768, 16384, true,
       0, 32768, {18, 589824}, 4500 + 589824 * k / 1048576 + 1024},
      {"datacenter: max parallel caps", kv131072(), 80000, 1, 4500, 32768, 16384, true, 5, 32768,
       {5, 163840}, 4500 + 20480 + 1024},
      {"datacenter: 242 slots fit, default cap 64", kv131072(), 1000000, 1, 4500, 32768, 16384,
       true, 0, 32768, {64, 2097152}, 4500 + 262144 + 1024},
      {"datacenter: max parallel 64 is outside 1-63, cap 64", kv131072(), 1000000, 1, 4500, 32768,
       16384, true, 100, 32768, {64, 2097152}, 4500 + 262144 + 1024},
      {"datacenter: budget 0, max parallel 4", kv131072(), 0, 1, 4500, 32768, 16384, true, 4,
       32768, {4, 131072}, 4500 + 16384 + 1024},
      {"datacenter: budget 0, max parallel 100 (no cap)", kv131072(), 0, 1, 4500, 32768, 16384,
       true, 100, 32768, {100, 3276800}, 4500 + 409600 + 1024},
      {"datacenter: budget 0, max parallel 0", kv131072(), 0, 1, 4500, 32768, 16384, true, 0,
       32768, {1, 32768}, 9620},
      {"datacenter: KV unknown, max parallel 4", GGUFMeta{}, 80000, 1, 4500, 32768, 16384, true,
       4, 0, {4, 0}, 0},
      {"datacenter: below the floor stays single", kv131072(), 24000, 4, 4500, 32768, 16384,
       true, 4, -1, {1, -1}, 0},
      {"absurd budget and ceiling do not overflow", kv131072(0), INT64_MAX, 1, 0, INT64_MAX,
       16384, true, 0, INT64_MAX - 255, {7, INT64_MAX}, INT64_MAX / 8 + 1024},
  };
  // SCOPED_TRACE tags every failure with the case name, since one loop checks all cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(contextForModel(c.vram, c.maxLoaded, c.modelMB, c.ceiling, c.floor, c.meta),
              c.perSlot);
    SlotPlan p = servingPlan(c.vram, c.maxLoaded, c.modelMB, c.ceiling, c.datacenter,
                             c.maxParallel, c.floor, c.meta);
    EXPECT_EQ(p.parallel, c.plan.parallel);
    EXPECT_EQ(p.ctx, c.plan.ctx);
    // The footprint is computed from the plan's total context, so a −1 plan yields 0. In the
    // datacenter example it yields 4500 + 589824 × 131072 / 1048576 + 1024 MB.
    EXPECT_EQ(footprintMB(c.modelMB, p.ctx, c.meta), c.footprint);
  }
}

// ---- the planner ----

// Log lines as JSON objects.
class MemWriter : public telemetry::LogWriter {
 public:
  // Each log line is parsed into JSON so tests can match fields. The lock is needed because the
  // concurrency test logs from four threads at once.
  bool write(std::string_view line) override {
    std::lock_guard lock(mu);
    lines.push_back(nlohmann::json::parse(line));
    return true;
  }
  std::mutex mu;
  std::vector<nlohmann::json> lines;
};

// The serving settings at their configured defaults.
config::Config settings() {
  config::Config c;
  c.MaxLoadedModels = 1;
  c.ServingProfile = "consumer";
  c.LlamaCtxSize = 32768;
  return c;
}

class PlannerTest : public ::testing::Test {
 protected:

  std::string path(const std::string& id) { return dir_ + "/" + id + ".gguf"; }

  // Builds a planner whose hooks mimic the engine. hubSpec takes mu_ the way the engine's main
  // lock would be taken, so the lock-order test exercises the real order: mu_ before the planner's
  // ctxMu.
  std::unique_ptr<ServingPlanner> make(int64_t vram, const config::Config& s, bool apple = false) {
    ServingPlanner::Hooks h;
    h.modelPath = [this](const std::string& id) { return path(id); };
    h.hubSpec = [this](const std::string& id) {
      std::lock_guard lock(mu_);  // the engine's main lock
      auto it = hints_.find(id);
      return it == hints_.end() ? ModelHint{} : it->second;
    };
    h.appleGPU = apple;
    // Only the Metal key is answered, with allow_. Because getenv is supplied, the configuration's
    // AllowMetalBatch plays no part in these planners.
    h.getenv = [this](const char* key) { return key == std::string(kEnvAllowMetalBatch) ? allow_ : ""; };
    return std::make_unique<ServingPlanner>(s, vram, telemetry::newLoggerTo("debug", {mem_}),
                                            std::move(h));
  }

  int count(std::string_view msg) {
    std::lock_guard lock(mem_->mu);
    int n = 0;
    for (const auto& l : mem_->lines) n += l["msg"] == msg;
    return n;
  }
  nlohmann::json last() {
    std::lock_guard lock(mem_->mu);
    return mem_->lines.back();
  }

  // 131072 KV bytes per token.
  static GGUFBuilder llama() {
    GGUFBuilder b;
    b.str("general.architecture", "llama").u32("llama.block_count", 32)
        .u32("llama.attention.head_count", 32).u32("llama.attention.head_count_kv", 8)
        .u32("llama.embedding_length", 4096);
    return b;
  }

  // tmp_ must be declared before dir_: members initialise in declaration order, and dir_ reads
  // tmp_.str().
  TempDir tmp_{"serving_plan_test"};
  std::string dir_ = tmp_.str();
  std::mutex mu_;
  std::unordered_map<std::string, ModelHint> hints_;
  // Shared between the fixture and each logger it creates, so lines from several planners built in
  // one test land in the same list.
  std::shared_ptr<MemWriter> mem_ = std::make_shared<MemWriter>();
  std::string allow_;
};

TEST_F(PlannerTest, PlansOncePerVersionOfTheFile) {
  config::Config s = settings();
  s.MinUsableCtx = 8192;
  auto p = make(6000, s);
  llama().writeTo(path("m"));

  // With no weights the share is 6000 − 1024 = 4976 MB, that is 39808 tokens, so the 32768 ceiling
  // applies. The footprint is 32768 / 8 = 4096 MB plus the 1024 headroom.
  ServePlan first = p->servedPlan("m");
  // Share 4976 MB of a 0 MB model fits 39808 tokens: the 32768 ceiling.
  EXPECT_EQ(first, (ServePlan{1, 32768, 0 + 4096 + 1024, false, 4096, 0, false}));
  ASSERT_EQ(count("serving plan"), 1);
  nlohmann::json line = last();
  EXPECT_EQ(line["level"], "INFO");
  EXPECT_EQ(line["model"], "m");
  EXPECT_EQ(line["parallel"], 1);
  EXPECT_EQ(line["ctx"], 32768);
  EXPECT_EQ(line["nLayers"], 32);
  EXPECT_EQ(line["autoKVScale"], 1.0);
  for (const char* k : {"swaWindow", "swaPattern", "swaGlobalLayers"}) EXPECT_EQ(line[k], 0);
  // Listing after listing: the file is not read or logged again.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(p->servedPlan("m"), first);
  EXPECT_EQ(count("serving plan"), 1);

  // Another build under the same id (evicted and downloaded anew, or
  // replaced by the owner): planned again from the new file.
  const std::string next = dir_ + "/next.gguf";
  GGUFBuilder().str("general.architecture", "bert").u32("bert.embedding_length", 384).writeTo(next);
  // The rename gives the path a new inode, so the cached identity no longer matches even though
  // the id is unchanged.
  ASSERT_EQ(::rename(next.c_str(), path("m").c_str()), 0);
  ServePlan bert = p->servedPlan("m");
  EXPECT_TRUE(bert.embedding);
  EXPECT_EQ(bert.dim, 384);
  EXPECT_EQ(count("serving plan"), 2);
  // Rewritten in place, with another size.
  llama().u32("llama.context_length", 4096).writeTo(path("m"));
  EXPECT_EQ(p->servedPlan("m").ctx, 4096);
  EXPECT_EQ(count("serving plan"), 3);
  // Deleted: nothing is kept.
  ::unlink(path("m").c_str());
  // A missing file gives the empty plan, and the old version's plan is not returned.
  EXPECT_EQ(p->servedPlan("m"), ServePlan{});

  // Missing file: the empty plan, planned once the file is there.
  EXPECT_EQ(p->servedPlan("later"), ServePlan{});
  llama().writeTo(path("later"));
  EXPECT_EQ(p->servedPlan("later").ctx, 32768);

  // Not GGUF: the empty plan, read again each time (nothing logged).
  GGUFBuilder().magic("PK\3\4").writeTo(path("zip"));
  int before = count("serving plan");
  EXPECT_EQ(p->servedPlan("zip"), ServePlan{});
  EXPECT_EQ(p->servedPlan("zip"), ServePlan{});
  // No KV size: context 0, planned and logged once.
  GGUFBuilder().str("general.architecture", "llama").writeTo(path("nokv"));
  EXPECT_EQ(p->servedPlan("nokv").ctx, 0);
  EXPECT_EQ(p->servedPlan("nokv").ctx, 0);
  EXPECT_EQ(count("serving plan"), before + 1);
}

// Hostile or broken headers: a plan beyond any machine, or one whose
// arithmetic overflows, is neither advertised with a VRAM figure nor sized
// for a start; one warning per version of the file, however often listed.
TEST_F(PlannerTest, ImplausibleFiguresGiveNoPlan) {
  const struct {
    const char* name;
    int64_t vram;
    GGUFBuilder file;
  } cases[] = {
      {"2^31 layers with no budget", 0,
       llama().u32("llama.block_count", 0x7fffffff).u32("llama.attention.head_count_kv", 0xffff)},
      {"KV bytes saturate", 0,
       llama().u64("llama.block_count", 1ULL << 40).u64("llama.attention.key_length", 1ULL << 40)},
      {"no fit within a budget", 24000,
       llama().u32("llama.block_count", 1 << 20).u32("llama.attention.key_length", 1024)},
      {"embedding width 2^40", 0,
       GGUFBuilder().str("general.architecture", "bert").u64("bert.embedding_length", 1ULL << 40)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared per case so the counts below cover only this case's planner.
    mem_->lines.clear();
    auto p = make(c.vram, settings());
    // Each case reuses the path but gets a fresh planner, so no cached plan from an earlier case
    // can answer.
    c.file.writeTo(path("hostile"));
    // Three listings check that the warning is not repeated while the file stays the same.
    for (int i = 0; i < 3; ++i) {
      ServePlan plan = p->servedPlan("hostile");
      EXPECT_TRUE(plan.implausible);
      EXPECT_EQ(plan.footprintMB, 0);
      EXPECT_EQ(plan.ctx, 0);
      EXPECT_EQ(plan.dim, 0);
    }
    EXPECT_EQ(count(kLogImplausibleModel), 1);
    EXPECT_EQ(count("serving plan"), 0);
  }
  // A real large model is not one of them: 405B-class weights and KV cache.
  mem_->lines.clear();
  auto p = make(0, settings());
  // The llama() base still sets 8 KV heads. With budget 0 the context is the 32768 ceiling, so
  // this large model stays under the 16 TiB plausibility limit.
  llama().u32("llama.block_count", 126).u32("llama.attention.head_count", 128)
      .u32("llama.embedding_length", 16384).writeTo(path("big"));
  ServePlan big = p->servedPlan("big");
  EXPECT_FALSE(big.implausible);
  EXPECT_GT(big.footprintMB, 0);
  EXPECT_EQ(count(kLogImplausibleModel), 0);
}

TEST_F(PlannerTest, ConfigChangeEmptiesCache) {
  config::Config s = settings();
  s.MinUsableCtx = 16384;
  auto p = make(6000, s);
  llama().writeTo(path("m"));
  EXPECT_EQ(p->servedPlan("m").ctx, 32768);

  // Same values or empty/zero ones change nothing and keep the cache.
  EXPECT_FALSE(p->SetServingConfig("", 0));
  EXPECT_FALSE(p->SetServingConfig("consumer", 1));
  EXPECT_EQ(count("serving config updated (applies on next model reload)"), 0);

  // Max loaded 1 -> 2: 1976 MB share fits 15808 tokens, below the floor.
  EXPECT_TRUE(p->SetServingConfig("", 2));
  ASSERT_EQ(count("serving config updated (applies on next model reload)"), 1);
  EXPECT_EQ(last()["maxLoaded"], 2);
  EXPECT_EQ(last()["profile"], "consumer");
  int before = count("serving plan");
  EXPECT_EQ(p->servedPlan("m"), (ServePlan{1, -1, 0, false, 4096, 0, false}));
  EXPECT_EQ(p->servedPlan("m").ctx, -1);
  EXPECT_EQ(count("serving plan"), before + 1);
  EXPECT_EQ(p->maxLoaded(), 2);

  // A profile is stored as given; only the exact "datacenter" selects it.
  EXPECT_TRUE(p->SetServingConfig("DataCenter", 0));
  EXPECT_EQ(p->profile(), "DataCenter");
  EXPECT_FALSE(p->datacenterEffective());
  EXPECT_TRUE(p->SetServingConfig("datacenter", 1));
  EXPECT_TRUE(p->datacenterEffective());
  // 4976 MB fits 39808 tokens: one 32768-token slot.
  EXPECT_EQ(p->servedPlan("m").parallel, 1);
}

TEST_F(PlannerTest, MetalDisablesDatacenterWithOneWarning) {
  config::Config s = settings();
  s.ServingProfile = "datacenter";
  s.MaxParallel = 4;
  // On a non-Apple build this same configuration gives 4 slots (checked at the end), so
  // single-slot results here come from the Metal rule alone.
  auto apple = make(0, s, /*apple=*/true);
  llama().writeTo(path("a"));
  llama().writeTo(path("b"));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(apple->servedPlan("a").parallel, 1);
    EXPECT_EQ(apple->servedPlan("b").parallel, 1);
    EXPECT_FALSE(apple->datacenterEffective());
  }
  // Two models over three rounds still log one warning. The test expects it to be the very first
  // line, ahead of any "serving plan".
  ASSERT_EQ(count(kMetalBatchWarning), 1);
  EXPECT_EQ(mem_->lines.front()["level"], "WARN");

  // The override is compared as text and needs exactly "1".
  allow_ = "true";  // only exactly "1" overrides
  EXPECT_FALSE(apple->datacenterEffective());
  allow_ = "1";
  EXPECT_TRUE(apple->datacenterEffective());
  // Plans cached while Metal forced single-slot would otherwise still be served, so the cache is
  // emptied through a real config change.
  ASSERT_TRUE(apple->SetServingConfig("", 2));  // empty the cache
  // Budget 0 with MaxParallel 4 gives 4 × 32768 = 131072 tokens and 131072 / 8 = 16384 MB of KV
  // cache, with no weights.
  EXPECT_EQ(apple->servedPlan("a"), (ServePlan{4, 131072, 16384 + 1024, false, 4096, 0, false}));
  EXPECT_EQ(count(kMetalBatchWarning), 1);

  allow_ = "";
  // allow_ is cleared first to show that a non-Apple planner needs no override.
  auto nonApple = make(0, s, /*apple=*/false);
  EXPECT_TRUE(nonApple->datacenterEffective());
  EXPECT_EQ(nonApple->servedPlan("a").parallel, 4);
}

// Without a lookup the configuration says whether Metal batching is allowed.
TEST_F(PlannerTest, MetalBatchingFromTheConfiguration) {
  config::Config s = settings();
  s.ServingProfile = "datacenter";
  for (bool allow : {false, true}) {
    s.AllowMetalBatch = allow;
    ServingPlanner::Hooks h;
    h.modelPath = [this](const std::string& id) { return path(id); };
    h.appleGPU = true;
    ServingPlanner p(s, 0, telemetry::newLoggerTo("debug", {mem_}), std::move(h));
    EXPECT_EQ(p.datacenterEffective(), allow);
  }
}

TEST_F(PlannerTest, TypeAndPooling) {
  auto p = make(0, settings());
  llama().writeTo(path("chat"));
  GGUFBuilder().str("general.architecture", "nomic-bert").writeTo(path("nomic"));
  // Writes one file per pooling_type value. The expected results map 0, 1 and unknown 7 to "mean",
  // and 2, 3 and 4 to "cls", "last" and "rank". Any pooling key makes a llama file an embedding
  // model.
  for (auto [id, pooling] : std::vector<std::pair<std::string, uint32_t>>{
           {"p0", 0}, {"p1", 1}, {"p2", 2}, {"p3", 3}, {"p4", 4}, {"p7", 7}}) {
    llama().u32("llama.pooling_type", pooling).writeTo(path(id));
  }
  // Hub hints take precedence over the file. An empty hub pooling falls back to "mean", hub-chat
  // stays a chat model despite its file's pooling key, and the hub's "weird" pooling is passed
  // through unchanged.
  hints_["hub-image"] = {"image", ""};
  hints_["hub-chat"] = {"chat", "cls"};
  hints_["hub-odd"] = {"Embedding", "weird"};
  llama().u32("llama.pooling_type", 2).writeTo(path("hub-chat"));
  llama().u32("llama.pooling_type", 2).writeTo(path("hub-odd"));

  const struct {
    const char* id;
    const char* type;
    const char* pooling;
  } cases[] = {
      {"chat", "chat", "mean"},          {"nomic", "embedding", "mean"},
      {"p0", "embedding", "mean"},       {"p1", "embedding", "mean"},
      {"p2", "embedding", "cls"},        {"p3", "embedding", "last"},
      {"p4", "embedding", "rank"},       {"p7", "embedding", "mean"},
      {"hub-image", "image", "mean"},    {"hub-chat", "chat", "cls"},
      {"hub-odd", "embedding", "weird"}, {"missing", "chat", "mean"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(p->modelType(c.id), c.type);
    EXPECT_EQ(p->poolingMode(c.id), c.pooling);
  }
}

// Callers holding the engine's lock call servedPlan while others go through
// modelType (engine lock, released, then the plan lock) and change the
// configuration: no deadlock, no race (run under the thread sanitizer too).
TEST_F(PlannerTest, LockOrderUnderConcurrency) {
  // Four threads each run 50 steps. Since (t + i) % 4 picks both the model and the operation,
  // every thread rotates through all four calls on every model.
  auto p = make(24000, settings());
  for (int i = 0; i < 4; ++i) llama().writeTo(path(fmt::format("m{}", i)));
  std::atomic<int> plans{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        std::string id = fmt::format("m{}", (t + i) % 4);
        switch ((t + i) % 4) {
          case 0: {
            // Holds mu_ across servedPlan, the mu-then-ctxMu order. modelType and poolingMode take
            // mu_ in hubSpec and release it before ctxMu, so no cycle can form.
            std::lock_guard lock(mu_);  // as the model listing does
            plans += p->servedPlan(id).ctx > 0;
            break;
          }
          case 1: plans += p->modelType(id) == "chat"; break;
          case 2: plans += p->poolingMode(id) == "mean"; break;
          // Toggling max loaded between 1 and 2 keeps a positive context: with 2 the share is
          // 12000 − 1024 = 10976 MB, that is 87808 tokens, still capped at 32768. So every step
          // counts.
          case 3: p->SetServingConfig("", 1 + i % 2); plans += 1; break;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // 4 threads × 50 steps each add exactly 1 when every answer is as expected, hence 200.
  EXPECT_EQ(plans.load(), 200);
}

}  // namespace
}  // namespace calvex::runtime
