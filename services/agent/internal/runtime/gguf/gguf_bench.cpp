// Reading the metadata of a large-vocabulary model header from a warm page
// cache: time, read system calls and bytes allocated per read.
//
// The synthetic file is shaped like a current 8B chat model: ~40 scalar keys,
// a 256000-entry vocabulary with token types and scores, 280000 merges, a
// chat template, 292 tensor descriptors, then tensor data that must never be
// read.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>
#include <unistd.h>

#include "packages/core/alloc_watch_testing.h"
#include "services/agent/internal/runtime/gguf/gguf.h"
#include "services/agent/internal/runtime/gguf/gguf_testing.h"

namespace calvex::runtime {
namespace {

using testing::GGUFBuilder;

// Vocabulary and merge-list sizes. With the token types and scores they make four arrays the
// reader must skip, each far larger than its 64 KiB buffer.
constexpr int kVocab = 256000;
constexpr int kMerges = 280000;

// Builds deterministic token text of i % 7 + 1 letters, picked from the product x by repeated
// division by 26, with the marker prefix on every third index. For example, word(0) is the marker
// followed by "e", since x is 0 and alpha[0] is 'e'.
std::string word(uint64_t i) {
  static const char* alpha = "etaoinshrdlucmfwypvbgkqjxz";
  std::string w = (i % 3 == 0) ? "\xc4\xa0" : "";  // byte-level BPE space marker
  for (uint64_t n = i % 7 + 1, x = i * 2654435761u; n > 0; --n, x /= 26) w += alpha[x % 26];
  return w;
}

// Sizes the counters report next to the timings; headerBytes is also how much of the file the
// memory benchmark loads.
struct Fixture {
  std::string path;
  uint64_t headerBytes = 0;  // up to the end of the tensor descriptors
  uint64_t fileBytes = 0;
  uint64_t keptBytes = 0;  // key and text bytes the reader keeps in its tables
};

// Built once on first use as a function-local static and shared by both benchmarks, so the file is
// written a single time per process.
Fixture& sharedFixture() {
  static Fixture f = [] {
    Fixture fx;
    GGUFBuilder b(3);
    // Counts the key and, for string values, the value bytes. Only keys added through str and u32
    // are counted, so the two f32 keys and the four arrays stay out of kept_KiB.
    auto keep = [&](std::string_view k, size_t valueBytes = 0) {
      fx.keptBytes += k.size() + valueBytes;
    };
    auto str = [&](std::string_view k, std::string_view v) { b.str(k, v); keep(k, v.size()); };
    auto u32 = [&](std::string_view k, uint32_t v) { b.u32(k, v); keep(k); };
    str("general.architecture", "llama");
    str("general.type", "model");
    str("general.name", "Synthetic Instruct 8B");
    str("general.finetune", "Instruct");
    str("general.basename", "Synthetic");
    str("general.size_label", "8B");
    str("general.license", "other");
    u32("general.file_type", 15);
    u32("general.quantization_version", 2);
    u32("llama.block_count", 32);
    u32("llama.context_length", 131072);
    u32("llama.embedding_length", 4096);
    u32("llama.feed_forward_length", 14336);
    u32("llama.attention.head_count", 32);
    u32("llama.attention.head_count_kv", 8);
    u32("llama.rope.dimension_count", 128);
    u32("llama.vocab_size", kVocab);
    b.f32("llama.rope.freq_base").f32("llama.attention.layer_norm_rms_epsilon");
    str("tokenizer.ggml.model", "gpt2");
    str("tokenizer.ggml.pre", "llama-bpe");
    std::vector<std::string> tokens, merges;
    std::vector<uint64_t> types, scores;
    for (int i = 0; i < kVocab; ++i) {
      tokens.push_back(word(i));
      // The first 256 tokens get type 6 and the rest type 1; the values only need to be
      // well-formed int32 elements for the reader to skip.
      types.push_back(i < 256 ? 6 : 1);
      scores.push_back(0xbf800000);
    }
    // Each merge is two generated words joined by a space, taken from different indices so that
    // the pairs vary.
    for (int i = 0; i < kMerges; ++i) merges.push_back(word(i + 7) + " " + word(i * 31 + 3));
    b.strings("tokenizer.ggml.tokens", tokens);
    b.array("tokenizer.ggml.token_type", kGGUFInt32, types);
    b.array("tokenizer.ggml.scores", kGGUFFloat32, scores);
    b.strings("tokenizer.ggml.merges", merges);
    u32("tokenizer.ggml.bos_token_id", 128000);
    u32("tokenizer.ggml.eos_token_id", 128009);
    std::string tmpl;
    while (tmpl.size() < 6000) tmpl += "{% for message in messages %}{{ message['content'] }}";
    str("tokenizer.chat_template", tmpl);

    b.tensor("token_embd.weight", {4096, kVocab}, 12);
    // One embedding, 32 layers of 9 descriptors each and three more after the loop: 292
    // descriptors in all.
    for (int l = 0; l < 32; ++l) {
      for (const char* t : {"attn_q", "attn_output"}) {
        b.tensor(fmt::format("blk.{}.{}.weight", l, t), {4096, 4096}, 12);
      }
      // Key and value width 1024 in every layer: 32 × (1024 + 1024) = 65536, the summed width
      // behind the 131072 the result check expects.
      for (const char* t : {"attn_k", "attn_v"}) {
        b.tensor(fmt::format("blk.{}.{}.weight", l, t), {4096, 1024}, 12);
      }
      for (const char* t : {"ffn_gate", "ffn_up"}) {
        b.tensor(fmt::format("blk.{}.{}.weight", l, t), {4096, 14336}, 12);
      }
      b.tensor(fmt::format("blk.{}.ffn_down.weight", l), {14336, 4096}, 14);
      b.tensor(fmt::format("blk.{}.attn_norm.weight", l), {4096}, 0);
      b.tensor(fmt::format("blk.{}.ffn_norm.weight", l), {4096}, 0);
    }
    b.tensor("output_norm.weight", {4096}, 0).tensor("output.weight", {4096, kVocab}, 14);
    b.tensor("rope_freqs.weight", {64}, 0);
    std::string bytes = b.bytes();
    // Taken before the filler is appended, so it ends exactly at the last tensor descriptor.
    fx.headerBytes = bytes.size();
    // 64 MiB of filler after the descriptors; a reader that strayed into tensor data would show it
    // in read_calls and in time.
    bytes += std::string(64 << 20, '\x5a');  // tensor data: never to be read
    fx.fileBytes = bytes.size();

    const char* tmp = std::getenv("TMPDIR");
    // Uses TMPDIR when it is set and non-empty, else /tmp; the process id keeps concurrent runs
    // from sharing a file.
    fx.path = fmt::format("{}/gguf_bench_{}.gguf", tmp && *tmp ? tmp : "/tmp", ::getpid());
    std::ofstream(fx.path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    std::atexit([] { std::remove(sharedFixture().path.c_str()); });
    return fx;
  }();
  return f;
}

// read system calls of this process so far (Linux).
uint64_t syscr() {
  // Scans whitespace-separated key and value pairs. Returns 0 when the file or the syscr line is
  // absent, which makes the syscr counter meaningless off Linux.
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t v = 0;
  while (io >> key >> v) {
    if (key == "syscr:") return v;
  }
  return 0;
}

void BM_ReadGGUFMetaFile(benchmark::State& state) {
  Fixture& fx = sharedFixture();
  { auto warm = readGGUFMeta(fx.path); benchmark::DoNotOptimize(warm); }  // page cache
  uint64_t preads = 0, sysReads = 0, iterations = 0;
  size_t allocBytes = 0, allocCalls = 0;
  for (auto _ : state) {
    uint64_t before = syscr();
    // Started after the first syscr read and stopped before the second, so the allocation figures
    // cover only opening the source and parsing.
    AllocWatch watch;
    auto src = GGUFFileSource::open(fx.path);
    auto meta = readGGUFMeta(*src);
    watch.stop();
    sysReads += syscr() - before;
    allocBytes += watch.bytes();
    allocCalls += watch.calls();
    // 131072 is the tensor-pass figure from the attn_k and attn_v shapes, so a result that fell
    // back to the header figures or stopped early is reported as an error, not timed.
    if (!meta || meta->tensorKVBytes != 131072) {
      state.SkipWithError("unexpected result");
      break;
    }
    preads += src->readCalls();
    ++iterations;
    benchmark::DoNotOptimize(meta);
  }
  // Every counter below is a per-iteration average; with no completed iteration there is nothing
  // to divide by.
  if (iterations == 0) return;
  auto per = [&](double v) { return v / static_cast<double>(iterations); };
  state.counters["header_MiB"] = static_cast<double>(fx.headerBytes) / 1048576;
  state.counters["file_MiB"] = static_cast<double>(fx.fileBytes) / 1048576;
  state.counters["read_calls"] = per(static_cast<double>(preads));
  // The read of /proc/self/io that takes the second figure counts itself.
  state.counters["syscr"] = per(static_cast<double>(sysReads)) - 1;
  // The fewest 64 KiB buffer fills the header could take; compare it with read_calls to see how
  // close the reader comes to one pread per fill.
  state.counters["header_div_64KiB"] = static_cast<double>(fx.headerBytes) / kGGUFBufferSize;
  state.counters["alloc_KiB"] = per(static_cast<double>(allocBytes)) / 1024;
  state.counters["allocs"] = per(static_cast<double>(allocCalls));
  state.counters["kept_KiB"] = static_cast<double>(fx.keptBytes) / 1024;
}
BENCHMARK(BM_ReadGGUFMetaFile)->Unit(benchmark::kMillisecond);

// The same bytes from memory: the parsing cost alone.
void BM_ReadGGUFMetaMemory(benchmark::State& state) {
  Fixture& fx = sharedFixture();
  // Loads only the header bytes, so this source ends right after the last descriptor and the loop
  // makes no file system calls.
  std::ifstream in(fx.path, std::ios::binary);
  std::string header(fx.headerBytes, '\0');
  in.read(header.data(), static_cast<std::streamsize>(header.size()));
  for (auto _ : state) {
    // A fresh source per iteration, as in the file benchmark.
    GGUFMemorySource src(header);
    auto meta = readGGUFMeta(src);
    benchmark::DoNotOptimize(meta);
  }
}
BENCHMARK(BM_ReadGGUFMetaMemory)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace calvex::runtime

BENCHMARK_MAIN();
