/*
 * Tests readGGUFMeta and the KV sizing functions. Files built with GGUFBuilder check each figure
 * the reader extracts, along with the raw and scaled KV bytes per token. Hand-written byte strings
 * check that each kind of broken header fails with its exact message, while the largest allocation
 * stays within the 64 KiB buffer plus the input. Broken tensor descriptors must only drop the
 * tensor figure, a valid file is tried at every truncation, and a real file bounds the pread
 * count.
 */
#include "services/agent/internal/runtime/gguf/gguf.h"

#include <cstdlib>
#include <functional>
#include <new>
#include <unistd.h>

#include <gtest/gtest.h>

// The allocation watch of the hostile-file tests: the reader must never
// allocate more than the input could justify, whatever the file claims.
#include "packages/core/alloc_watch_testing.h"
#include "packages/core/temp_dir_testing.h"
#include "services/agent/internal/runtime/gguf/gguf_testing.h"

namespace calvex::runtime {
namespace {

using testing::GGUFBuilder;
using testing::ggufString;
using testing::le32;
using testing::le64;

Result<GGUFMeta> readBytes(const std::string& bytes) {
  GGUFMemorySource src(bytes);
  return readGGUFMeta(src);
}

// A header-only llama whose raw KV figure is 4 × 32 layers × 8 KV heads × (4096 / 32 = 128 key
// width) = 131072, the figure several tests compare against.
GGUFBuilder llama() {
  GGUFBuilder b;
  b.str("general.architecture", "llama")
      .u32("llama.block_count", 32)
      .u32("llama.attention.head_count", 32)
      .u32("llama.attention.head_count_kv", 8)
      .u32("llama.embedding_length", 4096)
      .u32("llama.context_length", 131072);
  return b;
}

// ---- figures read from files ----

struct MetaCase {
  const char* name;
  std::function<GGUFBuilder()> file;
  double kvScale;
  std::function<void(const GGUFMeta&)> check;
  int64_t rawKV;
  int64_t kv;
};

TEST(GGUFMeta, FiguresFromFiles) {
  const MetaCase cases[] = {
      {"header-based: width 4096/32, 8 KV heads, 32 layers", llama, 0,
       [](const GGUFMeta& m) {
         EXPECT_EQ(m.arch, "llama");
         EXPECT_EQ(m.contextLength, 131072);
         EXPECT_EQ(m.tensorKVBytes, 0);
         EXPECT_FALSE(isEmbedding(m));
       },
       131072, 131072},
      {"v2 file reads the same",
       [] {
         // Version 2 with the same keys as llama(), minus the context length, gives the same
         // 131072.
         return GGUFBuilder(2).str("general.architecture", "llama").u32("llama.block_count", 32)
             .u32("llama.attention.head_count", 32).u32("llama.attention.head_count_kv", 8)
             .u32("llama.embedding_length", 4096);
       },
       0, nullptr, 131072, 131072},
      {"no head_count_kv: all heads cached",
       [] {
         // Without head_count_kv the head count stands in: 4 × 32 × 32 × 128 = 524288.
         return GGUFBuilder().str("general.architecture", "llama").u32("llama.block_count", 32)
             .u32("llama.attention.head_count", 32).u32("llama.embedding_length", 4096);
       },
       0, [](const GGUFMeta& m) { EXPECT_EQ(m.headCountKV, 32); }, 524288, 524288},
      {"key_length wins over embedding/heads",
       [] { return llama().u32("llama.attention.key_length", 256); }, 0, nullptr, 262144, 262144},
      {"tensor shapes win over the header",
       [] {
         // The attn_q, token_embd and unprefixed attn_k tensors are there to be ignored; counting
         // any of them would move tensorKVBytes off 131072.
         auto b = llama();
         for (int i = 0; i < 32; ++i) {
           b.tensor(fmt::format("blk.{}.attn_k.weight", i), {4096, 1024});
           b.tensor(fmt::format("blk.{}.attn_v.weight", i), {4096, 1024});
           b.tensor(fmt::format("blk.{}.attn_q.weight", i), {4096, 4096});
         }
         // Per-layer key width 1024: 65536 summed, 2 bytes each.
         return b.tensor("token_embd.weight", {4096, 128256}).tensor("attn_k.weight", {4096, 8192});
       },
       0, [](const GGUFMeta& m) { EXPECT_EQ(m.tensorKVBytes, 131072); }, 131072, 131072},
      {"tensor shapes differ from the header: tensors win",
       [] {
         // A single layer of key and value width 4096: (4096 + 4096) × 2 = 16384, which replaces
         // the header's 131072.
         return llama().tensor("blk.0.attn_k.weight", {4096, 4096})
             .tensor("blk.0.attn_v.weight", {4096, 4096});
       },
       0, nullptr, 16384, 16384},
      {"sliding window 1024, pattern 6, 48 layers: factor 0.21875",
       [] {
         // Raw is 4 × 48 × 8 × 256 = 393216. Pattern 6 over 48 layers gives 8 global layers and 40
         // sliding ones, so the factor is (16384 × 8 + 40 × 1024) / (16384 × 48) = 172032 / 786432
         // = 0.21875.
         return GGUFBuilder().str("general.architecture", "gemma3").u32("gemma3.block_count", 48)
             .u32("gemma3.attention.head_count", 16).u32("gemma3.attention.head_count_kv", 8)
             .u32("gemma3.embedding_length", 3840).u32("gemma3.attention.key_length", 256)
             .u32("gemma3.attention.sliding_window", 1024)
             .u32("gemma3.attention.sliding_window_pattern", 6);
       },
       0,
       [](const GGUFMeta& m) {
         EXPECT_EQ(m.swaPattern, 6);
         EXPECT_DOUBLE_EQ(autoKVScale(m), 0.21875);
       },
       4 * 48 * 8 * 256, 86016},  // 393216 x 0.21875
      {"configured scale beats the automatic one",
       [] {
         // A configured 0.5 replaces the automatic factor: 393216 × 0.5 = 196608.
         return GGUFBuilder().str("general.architecture", "gemma3").u32("gemma3.block_count", 48)
             .u32("gemma3.attention.head_count_kv", 8).u32("gemma3.attention.key_length", 256)
             .u32("gemma3.attention.sliding_window", 1024)
             .u32("gemma3.attention.sliding_window_pattern", 6);
       },
       0.5, nullptr, 393216, 196608},
      {"configured scale exactly 1 leaves the raw value",
       [] {
         // A scale of exactly 1 is taken as configured, not as automatic, so the sliding-window
         // factor does not apply.
         return GGUFBuilder().str("general.architecture", "gemma3").u32("gemma3.block_count", 48)
             .u32("gemma3.attention.head_count_kv", 8).u32("gemma3.attention.key_length", 256)
             .u32("gemma3.attention.sliding_window", 1024)
             .u32("gemma3.attention.sliding_window_pattern", 6);
       },
       1, nullptr, 393216, 393216},
      {"pattern array: 26 booleans, 21 true, no block count",
       [] {
         // Every fifth element is 0, at indices 4, 9, 14, 19 and 24: 5 of 26 layers are global and
         // 21 slide.
         std::vector<uint64_t> p;
         for (int i = 0; i < 26; ++i) p.push_back(i % 5 == 4 ? 0 : 1);
         return GGUFBuilder().str("general.architecture", "gemma3n")
             .u32("gemma3n.attention.head_count_kv", 2).u32("gemma3n.attention.key_length", 256)
             .u32("gemma3n.attention.sliding_window", 512)
             .array("gemma3n.attention.sliding_window_pattern", kGGUFBool, p);
       },
       0,
       [](const GGUFMeta& m) {
         // The zeros count as global layers, and with no block_count key the element count 26
         // supplies the block count. Raw is 4 × 26 × 2 × 256 = 53248.
         EXPECT_EQ(m.swaGlobalLayers, 5);
         EXPECT_EQ(m.blockCount, 26);
         EXPECT_EQ(m.swaPattern, 0);  // the array form is not a single integer
         EXPECT_DOUBLE_EQ(autoKVScale(m), (16384.0 * 5 + 21 * 512) / (16384.0 * 26));
       },
       4 * 26 * 2 * 256, static_cast<int64_t>(53248 * ((16384.0 * 5 + 21 * 512) / (16384.0 * 26)))},
      {"pattern array of another element type is skipped",
       [] {
         // Only a pattern array of byte elements is counted. uint32 elements leave both figures at
         // 0, and a block count of 0 makes both KV figures 0.
         return GGUFBuilder().str("general.architecture", "gemma3n")
             .u32("gemma3n.attention.head_count_kv", 2).u32("gemma3n.attention.key_length", 256)
             .array("gemma3n.attention.sliding_window_pattern", kGGUFUint32, {1, 0, 1});
       },
       0, [](const GGUFMeta& m) { EXPECT_EQ(m.swaGlobalLayers, 0); EXPECT_EQ(m.blockCount, 0); },
       0, 0},
      {"int32 -1 reads as 4294967295; wrong-typed keys read as 0",
       [] {
         // An int32 is taken as its 32-bit pattern, so -1 becomes 4294967295. An array, a string
         // or a float under an integer key reads as 0, which leaves the block count at 0 and both
         // KV figures at 0.
         return GGUFBuilder().str("general.architecture", "llama")
             .i32("llama.context_length", -1)
             .array("llama.attention.head_count_kv", kGGUFUint32, {8, 8, 8})
             .str("llama.block_count", "32").f32("llama.embedding_length");
       },
       0,
       [](const GGUFMeta& m) {
         EXPECT_EQ(m.contextLength, 4294967295);
         EXPECT_EQ(m.headCountKV, 0);
         EXPECT_EQ(m.blockCount, 0);
         EXPECT_EQ(m.embeddingLength, 0);
       },
       0, 0},
      {"bert without pooling key is an embedding model",
       [] {
         // There is no key_length and no head_count_kv, so the width is 768 / 12 = 64 and all 12
         // heads are cached: 4 × 12 × 12 × 64 = 36864. No pooling key is present, yet isEmbedding
         // holds by architecture.
         return GGUFBuilder().str("general.architecture", "bert")
             .u32("bert.embedding_length", 768).u32("bert.block_count", 12)
             .u32("bert.attention.head_count", 12);
       },
       0,
       [](const GGUFMeta& m) {
         EXPECT_TRUE(isEmbedding(m));
         EXPECT_FALSE(m.hasPooling);
       },
       4 * 12 * 12 * 64, 4 * 12 * 12 * 64},
      {"pooling type of any integer size declares pooling",
       [] {
         // Covers the remaining scalar value types and a string array holding an empty string;
         // with no block count, both KV figures are 0.
         return GGUFBuilder().str("general.architecture", "qwen3").u8("qwen3.pooling_type", 3)
             .u64("qwen3.embedding_length", 1024).f64("general.something").boolean("x.flag", true)
             .u16("x.u16", 7).i64("x.i64", -2).strings("tokenizer.ggml.tokens", {"a", "bb", ""});
       },
       0,
       [](const GGUFMeta& m) {
         EXPECT_TRUE(m.hasPooling);
         EXPECT_EQ(m.poolingType, 3);
         EXPECT_EQ(m.embeddingLength, 1024);
         EXPECT_TRUE(isEmbedding(m));
       },
       0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = readBytes(c.file().bytes());
    ASSERT_TRUE(m) << m.error().message();
    m->kvScale = c.kvScale;
    if (c.check) c.check(*m);
    EXPECT_EQ(rawKVBytesPerToken(*m), c.rawKV);
    EXPECT_EQ(kvBytesPerToken(*m), c.kv);
  }
}

TEST(GGUFMeta, SizeArithmeticEdges) {
  GGUFMeta m;
  // The key width is set directly here: 4 × 32 × 8 × 128 = 131072.
  m.blockCount = 32, m.headCountKV = 8, m.keyLength = 128;
  EXPECT_EQ(kvBytesPerToken(m), 131072);
  m.headCountKV = INT64_MAX / 2;  // absurd header: saturates instead of wrapping
  EXPECT_EQ(kvBytesPerToken(m), INT64_MAX);
  m.kvScale = 1e30;
  EXPECT_EQ(kvBytesPerToken(m), INT64_MAX);
  m.headCountKV = -5;  // a 64-bit value above the signed range
  // A count that reads negative gives 0 rather than a negative size.
  EXPECT_EQ(kvBytesPerToken(m), 0);

  GGUFMeta swa;
  swa.blockCount = 4, swa.swaWindow = 100000, swa.swaGlobalLayers = 9;  // window above 16384, G > L
  EXPECT_DOUBLE_EQ(autoKVScale(swa), 1.0);
  swa.swaGlobalLayers = 0, swa.swaPattern = 1;  // pattern 1: no global layers derivable
  EXPECT_DOUBLE_EQ(autoKVScale(swa), 1.0);
  // Pattern 2 over 4 layers gives 2 global and 2 sliding layers at window 4096: (16384 × 2 + 2 ×
  // 4096) / (16384 × 4) = 40960 / 65536 = 0.625.
  swa.swaPattern = 2, swa.swaWindow = 4096;
  EXPECT_DOUBLE_EQ(autoKVScale(swa), (16384.0 * 2 + 2 * 4096) / (16384.0 * 4));
}

// ---- broken files ----

constexpr uint64_t kHuge = 0xffffffffffffffffULL;

// The fixed 24-byte start: magic, version, tensor count and key/value count, little-endian. The
// cases append whatever should follow it.
std::string header(uint32_t version, uint64_t tensors, uint64_t kvs) {
  return "GGUF" + le32(version) + le64(tensors) + le64(kvs);
}
// One complete pair: the architecture key, value type 8 (kGGUFString), then the name.
std::string archKV() { return ggufString("general.architecture") + le32(8) + ggufString("llama"); }

// The read errors tell two cases apart. "EOF" means nothing at all is left: empty input, nothing
// after the magic, or a claimed pair with no bytes. "unexpected EOF" means some bytes remain but
// too few. Counts and lengths above the limits fail by name before anything is allocated, and
// those within the limits still fail once the file cannot hold them.
TEST(GGUFMeta, BrokenFiles) {
  const struct {
    const char* name;
    std::string bytes;
    const char* err;
  } cases[] = {
      {"empty file", "", "EOF"},
      {"short magic", "GG", "unexpected EOF"},
      {"wrong magic", GGUFBuilder().magic("GGML").bytes(), "not a GGUF file"},
      {"version 1", GGUFBuilder(1).bytes(), "unsupported GGUF version 1"},
      {"version 4", GGUFBuilder(4).bytes(), "unsupported GGUF version 4"},
      {"version missing", "GGUF", "EOF"},
      {"kv count just above the limit", header(3, 0, 1048577), "implausible GGUF kv count 1048577"},
      {"kv count near 2^64", header(3, 0, kHuge), "implausible GGUF kv count 18446744073709551615"},
      {"kv count at the limit but the file ends", header(3, 0, 1048576), "EOF"},
      {"key length near 2^64", header(3, 0, 1) + le64(kHuge),
       "implausible GGUF string length 18446744073709551615"},
      {"key length above 16 MiB", header(3, 0, 1) + le64(16777217),
       "implausible GGUF string length 16777217"},
      {"key longer than the file", header(3, 0, 1) + le64(1000) + "general", "unexpected EOF"},
      {"string value longer than the file",
       header(3, 0, 1) + ggufString("general.architecture") + le32(8) + le64(16777216) + "x",
       "unexpected EOF"},
      {"value type 13", GGUFBuilder().raw("k", 13, "").bytes(), "unknown GGUF value type 13"},
      {"value type 2^32-1", GGUFBuilder().raw("k", 0xffffffff, "").bytes(),
       "unknown GGUF value type 4294967295"},
      {"array of arrays", GGUFBuilder().raw("k", 9, le32(9) + le64(1) + le32(0) + le64(0)).bytes(),
       "unknown GGUF array element type 9"},
      {"array element type 13", GGUFBuilder().raw("k", 9, le32(13) + le64(1)).bytes(),
       "unknown GGUF array element type 13"},
      {"array length above the limit", GGUFBuilder().raw("k", 9, le32(0) + le64(268435457)).bytes(),
       "implausible GGUF array length 268435457"},
      {"array length near 2^64", GGUFBuilder().raw("k", 9, le32(8) + le64(kHuge)).bytes(),
       "implausible GGUF array length 18446744073709551615"},
      {"2^28 strings in a tiny file", GGUFBuilder().raw("k", 9, le32(8) + le64(268435456)).bytes(),
       "EOF"},
      {"2^28 uint64 elements in a tiny file",
       GGUFBuilder().raw("k", 9, le32(10) + le64(268435456) + "abc").bytes(), "unexpected EOF"},
      {"2^28 pattern bytes in a tiny file",
       GGUFBuilder().raw("a.attention.sliding_window_pattern", 9, le32(7) + le64(268435456) + "\1")
           .bytes(),
       "unexpected EOF"},
      {"array string element longer than the limit",
       GGUFBuilder().raw("k", 9, le32(8) + le64(2) + ggufString("ok") + le64(kHuge - 1)).bytes(),
       "implausible GGUF string length 18446744073709551614"},
      {"no architecture", GGUFBuilder().u32("llama.block_count", 1).bytes(),
       "GGUF: missing general.architecture"},
      {"empty architecture", GGUFBuilder().str("general.architecture", "").bytes(),
       "GGUF: missing general.architecture"},
      {"architecture of another type", GGUFBuilder().u32("general.architecture", 7).bytes(),
       "GGUF: missing general.architecture"},
      {"more pairs claimed than present", GGUFBuilder().kvCount(2).str("general.architecture", "x")
           .bytes(), "EOF"},
      {"value cut in the middle", header(3, 0, 2) + archKV() + ggufString("n") + le32(10) + "1234",
       "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AllocWatch watch;
    auto m = readBytes(c.bytes);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(), c.err);
    // The largest single allocation may be the 64 KiB buffer plus what the input itself could
    // justify, never the size a count or length claims.
    EXPECT_LE(watch.largest(), kGGUFBufferSize + c.bytes.size());
  }
}

// Errors in the tensor pass never fail the read: the header figures stand.
TEST(GGUFMeta, BrokenTensorDescriptors) {
  // The first half reads the whole file and expects the header figures to stand. The second half
  // runs the tensor pass alone, to see the error the full read swallowed.
  const struct {
    const char* name;
    std::function<GGUFBuilder(GGUFBuilder)> tensors;
    std::string err;
  } cases[] = {
      {"tensor count above the limit", [](GGUFBuilder b) { return b.tensorCount(1048577); },
       "implausible GGUF tensor count 1048577"},
      {"tensor count near 2^64", [](GGUFBuilder b) { return b.tensorCount(kHuge); },
       "implausible GGUF tensor count 18446744073709551615"},
      {"more tensors claimed than present",
       [](GGUFBuilder b) { return b.tensorCount(1048576).tensor("blk.0.attn_k.weight", {4096, 8}); },
       "EOF"},
      {"nine dimensions",
       [](GGUFBuilder b) { return b.tensor("blk.0.attn_k.weight", {1, 1, 1, 1, 1, 1, 1, 1, 1}); },
       "implausible GGUF tensor dim count 9"},
      {"dimension product overflows",
       [](GGUFBuilder b) { return b.tensor("blk.0.attn_k.weight", {1ULL << 32, 1ULL << 32, 4096}); },
       "implausible GGUF tensor shape for \"blk.0.attn_k.weight\""},
      {"per-layer widths overflow the sum",
       [](GGUFBuilder b) {
         // 1100 single-dimension key tensors of kHuge elements each; the expected message reports
         // the sum of 1100 widths of kHuge / 4096.
         for (int i = 0; i < 1100; ++i) b.tensor(fmt::format("blk.{}.attn_k.weight", i), {kHuge});
         return b;
       },
       fmt::format("implausible GGUF KV width {}", 1100 * (kHuge / 4096))},
      {"name longer than the file",
       [](GGUFBuilder b) { return b.tensorCount(1).tensorBytes(le64(1 << 20) + "blk."); },
       "unexpected EOF"},
      {"name length near 2^64",
       [](GGUFBuilder b) { return b.tensorCount(1).tensorBytes(le64(kHuge)); },
       "implausible GGUF string length 18446744073709551615"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built on llama(), so the header still gives 131072 whatever the tensors do.
    auto b = c.tensors(llama());
    auto bytes = b.bytes();
    AllocWatch watch;
    auto m = readBytes(bytes);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->tensorKVBytes, 0);
    EXPECT_EQ(kvBytesPerToken(*m), 131072);
    EXPECT_LE(watch.largest(), kGGUFBufferSize + bytes.size());

    GGUFMemorySource src(bytes);
    GGUFReader r(src);
    // Skips the header and the pairs to stand at the first descriptor, where readGGUFHead leaves
    // the reader.
    ASSERT_TRUE(r.discard(b.tensorOffset()));
    uint64_t count = 0;
    // The tensor count sits at bytes 8 to 15, after the 4-byte magic and the 4-byte version.
    std::memcpy(&count, bytes.data() + 8, 8);
    // 4096 is the embedding length of llama().
    auto kv = readKVBytesFromTensors(r, count, 4096);
    ASSERT_FALSE(kv);
    EXPECT_EQ(kv.error().message(), c.err);
  }
}

// A valid file cut at every length: the key/value part gives a read error,
// the tensor part only loses the tensor figure; nothing large is allocated.
TEST(GGUFMeta, TruncatedAtEveryOffset) {
  // Two zeros among six elements give swaGlobalLayers 2 on the whole file.
  std::vector<uint64_t> pattern = {1, 1, 0, 1, 1, 0};
  auto b = GGUFBuilder()
               .str("general.architecture", "llama")
               .u32("llama.block_count", 2)
               .u16("llama.attention.head_count", 4)
               .u64("llama.embedding_length", 256)
               .f32("llama.rope.freq_base")
               .array("llama.attention.sliding_window_pattern", kGGUFBool, pattern)
               .strings("tokenizer.ggml.tokens", {"<s>", "</s>", "hello", ""})
               .array("tokenizer.ggml.token_type", kGGUFInt32, {1, 3, 1, 1})
               .str("tokenizer.chat_template", "{{ messages }}")
               .tensor("blk.0.attn_k.weight", {256, 64})
               .tensor("blk.0.attn_v.weight", {256, 64})
               .tensor("output.weight", {256, 4});
  const std::string full = b.bytes();
  const size_t kvEnd = b.tensorOffset();
  auto whole = readBytes(full);
  ASSERT_TRUE(whole) << whole.error().message();
  // One layer of key and value width 64: (64 + 64) × 2 = 256.
  EXPECT_EQ(whole->tensorKVBytes, 256);
  EXPECT_EQ(whole->swaGlobalLayers, 2);

  // The full length itself is excluded; the whole file was read above.
  for (size_t len = 0; len < full.size(); ++len) {
    SCOPED_TRACE(len);
    std::string cut = full.substr(0, len);
    AllocWatch watch;
    auto m = readBytes(cut);
    // Any cut inside the magic, the header or the pairs is a read error. From kvEnd on the pairs
    // are whole, so the read succeeds with the header figures and without the tensor figure, even
    // at exactly kvEnd, where no descriptor is present.
    if (len < kvEnd) {
      ASSERT_FALSE(m);
      EXPECT_TRUE(is(m.error(), kErrEOF) || is(m.error(), kErrUnexpectedEOF)) << m.error().message();
    } else {
      ASSERT_TRUE(m) << m.error().message();
      EXPECT_EQ(m->tensorKVBytes, 0);
      EXPECT_EQ(m->embeddingLength, 256);
    }
    // Tighter than the broken-file bound: no cut may allocate more than the buffer.
    EXPECT_LE(watch.largest(), kGGUFBufferSize);
  }
}

TEST(GGUFMeta, FileReader) {
  TempDir tmp{"gguf_test"};
  const std::string& dir = tmp.str();
  std::string path = dir + "/model.gguf";

  auto missing = readGGUFMeta(path);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is(missing.error(), kErrNotFound));
  // A directory fails too.
  EXPECT_FALSE(readGGUFMeta(dir));  // a directory

  // A large string array is skipped through the buffer, not element by element.
  std::vector<std::string> vocab;
  // 200000 short tokens, an array several times the size of the 64 KiB buffer.
  for (int i = 0; i < 200000; ++i) vocab.push_back(fmt::format("tok{}", i));
  auto b = llama().strings("tokenizer.ggml.tokens", vocab)
               .tensor("blk.0.attn_k.weight", {4096, 1024}).tensor("blk.0.attn_v.weight", {4096, 1024});
  // 3 MiB after the descriptors that the reader must not touch.
  b.tensorBytes(std::string(3 << 20, '\0'));  // tensor data that must not be read
  b.writeTo(path);
  auto src = GGUFFileSource::open(path);
  ASSERT_TRUE(src);
  auto m = readGGUFMeta(*src);
  ASSERT_TRUE(m) << m.error().message();
  // (1024 + 1024) × 2 bytes for the one layer.
  EXPECT_EQ(m->tensorKVBytes, 4096);
  // tensorOffset plus an allowance of 200 bytes for the two descriptors. At most one read per 64
  // KiB of that plus two is allowed, so skipping element by element or reading into the tensor
  // data would break the bound.
  uint64_t headerBytes = b.tensorOffset() + 200;
  EXPECT_LE(src->readCalls(), headerBytes / kGGUFBufferSize + 2);
  // The path overload opens and reads the same file.
  EXPECT_TRUE(readGGUFMeta(path));
}

}  // namespace
}  // namespace calvex::runtime
