/*
 * Tests checkGGUFLayout over files built in memory and over the tiny model, and checkGGUFFile over
 * real files. The builders write the header and the descriptors; padded rounds them up to the
 * default 32-byte alignment, so tensor offsets count from the padded end. Each test then appends
 * exactly as many data bytes as its case needs. Every broken file must fail with one exact
 * message, and the tiny model must fail at every cut short of its end.
 */
#include "services/agent/internal/runtime/gguf/gguf_layout.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "services/agent/internal/runtime/gguf/gguf_testing.h"
#include "services/agent/internal/runtime/gguf/tiny_model_testing.h"

namespace calvex::runtime {
namespace {

using testing::GGUFBuilder;
using testing::le32;
using testing::le64;

Status check(const std::string& bytes) {
  GGUFMemorySource src(bytes);
  return checkGGUFLayout(src);
}

// Two F32 tensors of 8 and 4 elements: 32 bytes at offset 0, 16 at offset 32.
GGUFBuilder twoTensors() {
  // Type 0 is F32 at 4 bytes per element: tensor a is 8 × 4 = 32 bytes at offset 0, and tensor b
  // is 2 × 2 × 4 = 16 bytes at offset 32.
  GGUFBuilder b;
  b.str("general.architecture", "llama").tensor("a", {8}, 0, 0).tensor("b", {2, 2}, 0, 32);
  return b;
}
// The bytes up to the data section, padded to 32.
std::string padded(const GGUFBuilder& b) {
  std::string s = b.bytes();
  // Rounds the length up to a multiple of 32; for twoTensors this gives 160 bytes, the file size
  // the descriptors-only case reports.
  s.resize((s.size() + 31) / 32 * 32, '\0');
  return s;
}

TEST(GGUFLayout, WholeFilesPass) {
  EXPECT_TRUE(check(testing::tinyLlamaModel()));
  // 48 = 32 + 16 data bytes, so the last tensor ends exactly at the end of the 208-byte file.
  std::string exact = padded(twoTensors()) + std::string(48, 'x');
  EXPECT_TRUE(check(exact));
  EXPECT_TRUE(check(exact + "trailing bytes do not matter"));
  // Alignment from the file; quantized blocks sized by their type.
  GGUFBuilder q;
  // Type 12 packs 256 elements into 144 bytes, so q4k is 512 / 256 × 144 × 2 rows = 576 bytes at
  // offset 0. Type 8 packs 32 elements into 34 bytes, so q8 is 2 × 34 = 68 bytes at offset 640 and
  // ends 708 bytes after the 64-aligned start.
  q.u32("general.alignment", 64).tensor("q4k", {512, 2}, 12, 0).tensor("q8", {64}, 8, 640);
  std::string s = q.bytes();
  s.resize((s.size() + 63) / 64 * 64, '\0');
  EXPECT_TRUE(check(s + std::string(640 + 68, 'x')));
  // One byte short of that end fails.
  EXPECT_FALSE(check(s + std::string(640 + 67, 'x')));
  // A type this build does not know is not sized, only placed.
  GGUFBuilder future;
  // Type 99 lies past the block table, so it gets no size; only its offset 0 must lie inside the
  // file.
  future.tensor("new", {4096}, 99, 0);
  EXPECT_TRUE(check(padded(future)));
}

// The byte counts follow from twoTensors: the good file is 208 bytes, one byte cut leaves 207, and
// the descriptors alone are 160. A tensor count the remaining bytes cannot hold at 24 bytes per
// descriptor fails before any descriptor is read. It fails with "EOF" because nothing at all
// follows the pairs.
TEST(GGUFLayout, BrokenFilesFail) {
  const std::string good = padded(twoTensors()) + std::string(48, 'x');
  const struct {
    const char* name;
    std::string bytes;
    const char* err;
  } cases[] = {
      {"empty body", "", "GGUF: empty file"},
      {"a text file", "<html><body>Not Found</body></html>\n", "not a GGUF file"},
      {"version 1", GGUFBuilder(1).bytes(), "unsupported GGUF version 1"},
      {"cut inside the key/value pairs", good.substr(0, 30), "unexpected EOF"},
      {"cut inside the tensor table", twoTensors().bytes().substr(0, twoTensors().tensorOffset() + 10),
       "GGUF: tensor table: unexpected EOF"},
      {"more tensors claimed than the file could hold", GGUFBuilder().tensorCount(1000).bytes(),
       "GGUF: tensor table: EOF"},
      {"tensor count above the limit", GGUFBuilder().tensorCount(1048577).bytes(),
       "implausible GGUF tensor count 1048577"},
      {"cut inside the data", good.substr(0, good.size() - 1),
       "GGUF: tensor \"b\": data at offset 32 (16 bytes) ends past the end of the file of 207 bytes"},
      {"descriptors only", padded(twoTensors()),
       "GGUF: tensor \"a\": data at offset 0 (32 bytes) ends past the end of the file of 160 bytes"},
      {"offset near 2^64", padded(GGUFBuilder().tensor("far", {1}, 0, ~0ULL - 8)),
       "GGUF: tensor \"far\": data at offset 18446744073709551607 (4 bytes) ends past the end of the file of 64 "
       "bytes"},
      {"size beyond 2^64", padded(GGUFBuilder().tensor("huge", {1ULL << 62, 8}, 0, 0)),
       "GGUF: tensor \"huge\": size beyond 2^64 bytes"},
      {"row not a whole number of blocks", padded(GGUFBuilder().tensor("q", {100}, 12, 0)),
       "GGUF: tensor \"q\": 100 elements per row is not a whole number of 256-element blocks"},
      {"unknown type placed past the end", padded(GGUFBuilder().tensor("new", {1}, 99, 4096)),
       "GGUF: tensor \"new\": data at offset 4096 (unknown bytes) ends past the end of the file of 64 bytes"},
      {"nine dimensions", padded(GGUFBuilder().tensor("d", {1, 1, 1, 1, 1, 1, 1, 1, 1}, 0, 0)),
       "GGUF: tensor \"d\": 9 dimensions"},
      {"alignment 0", padded(GGUFBuilder().u32("general.alignment", 0)), "GGUF: alignment 0 is not a power of two"},
      {"alignment 48", padded(GGUFBuilder().u32("general.alignment", 48)),
       "GGUF: alignment 48 is not a power of two"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = check(c.bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.err);
  }
}

// The tiny model cut anywhere short of its last tensor's end fails.
TEST(GGUFLayout, TruncatedModelFailsAtEveryCut) {
  const std::string full = testing::tinyLlamaModel();
  // Cuts every 997 bytes; the stride may miss the one-byte-short cut, so that cut is checked on
  // its own below.
  for (size_t len = 0; len < full.size(); len += 997) {
    SCOPED_TRACE(len);
    EXPECT_FALSE(check(full.substr(0, len)));
  }
  EXPECT_FALSE(check(full.substr(0, full.size() - 1)));
}

TEST(GGUFLayout, Files) {
  char dir[] = "/tmp/gguf_layout_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/m.gguf";
  // Before the file exists, the wrapper passes on the open error, which is not-found.
  EXPECT_TRUE(is(checkGGUFFile(path).error(), kErrNotFound));
  testing::writeTinyLlamaModel(path);
  EXPECT_TRUE(checkGGUFFile(path));
  // Once cut to 4096 bytes, the file must no longer pass.
  ASSERT_EQ(::truncate(path.c_str(), 4096), 0);
  EXPECT_FALSE(checkGGUFFile(path));
  ::unlink(path.c_str());
  ::rmdir(dir);
}

}  // namespace
}  // namespace calvex::runtime
