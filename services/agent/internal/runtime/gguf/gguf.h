// GGUF model-file metadata: what the serving plan needs to size a model.
//
// Reads the header, the key/value metadata and the tensor descriptors at the
// front of a GGUF file (versions 2 and 3) and never the tensor data. Every
// count and length from the file is checked against a plausibility limit and
// against what is left of the file before anything is allocated or looped
// over, so a damaged or hostile file gives an error quickly and cheaply.
// Arrays (vocabularies, merges, scores) are skipped through one 64 KiB buffer
// without being kept; only key names, string values and a few numbers are.
//
// All functions are pure apart from the file read; safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "packages/core/result.h"
#include "services/agent/internal/runtime/gguf/gguf_source.h"

namespace calvex::runtime {

// Value type numbers of the GGUF format.
enum GGUFType : uint32_t {
  kGGUFUint8 = 0,
  kGGUFInt8 = 1,
  kGGUFUint16 = 2,
  kGGUFInt16 = 3,
  kGGUFUint32 = 4,
  kGGUFInt32 = 5,
  kGGUFFloat32 = 6,
  kGGUFBool = 7,
  kGGUFString = 8,
  kGGUFArray = 9,
  kGGUFUint64 = 10,
  kGGUFInt64 = 11,
  kGGUFFloat64 = 12,
};

// Plausibility limits: far above any real model, far below what would let a
// broken file make us allocate or loop without end.
inline constexpr uint64_t kGGUFMaxKVCount = 1048576;
inline constexpr uint64_t kGGUFMaxStringLength = 16777216;
inline constexpr uint64_t kGGUFMaxArrayLength = 268435456;
inline constexpr uint64_t kGGUFMaxTensorCount = 1048576;
inline constexpr uint32_t kGGUFMaxTensorDims = 8;
inline constexpr size_t kGGUFBufferSize = 65536;

inline constexpr std::string_view kSlidingWindowPatternSuffix =
    ".attention.sliding_window_pattern";

struct GGUFMeta {
  std::string arch;
  int64_t blockCount = 0;
  int64_t headCount = 0;
  int64_t headCountKV = 0;
  int64_t embeddingLength = 0;
  int64_t keyLength = 0;
  int64_t contextLength = 0;  // the trained context
  int64_t poolingType = 0;
  bool hasPooling = false;
  int64_t tensorKVBytes = 0;  // KV bytes per token counted from tensor shapes; 0 = not found
  int64_t swaWindow = 0;
  int64_t swaPattern = 0;       // single-integer form of the pattern key
  int64_t swaGlobalLayers = 0;  // from the array form of the pattern key
  double kvScale = 0;           // set by the caller: configured scale, 0 or less = automatic
};

// Reads and parses the metadata of the GGUF file at path. Opens it
// read-only, reads through a 64 KiB buffer, closes it on every path.
Result<GGUFMeta> readGGUFMeta(const std::string& path);
// The same over any positioned source (memory in tests and fuzzing).
Result<GGUFMeta> readGGUFMeta(GGUFSource& src);

// KV-cache bytes per token of context, scaled by kvScale (or the automatic
// sliding-window factor when kvScale is 0 or less). 0 when unknown.
int64_t kvBytesPerToken(const GGUFMeta& meta);
// Unscaled KV bytes per token: tensor shapes when known, else the header.
int64_t rawKVBytesPerToken(const GGUFMeta& meta);
int64_t scaleKV(const GGUFMeta& meta, int64_t raw);
// Share of a full KV cache a sliding-window model keeps at a 16384-token
// reference context; 1 for models without a sliding window.
double autoKVScale(const GGUFMeta& meta);
// Embedding model: declares a pooling type, or has an encoder-only architecture.
bool isEmbedding(const GGUFMeta& meta);

// Buffered little-endian reader over a source: the building block of the
// functions below, exposed so the tensor pass can continue where the
// key/value pass stopped.
class GGUFReader {
 public:
  explicit GGUFReader(GGUFSource& src);

  uint64_t position() const { return fileOff_ - (tail_ - head_); }
  // Bytes between the position and the end of the source.
  uint64_t remaining() const;

  Status readExact(char* out, size_t n);
  // Consumes and returns up to max bytes straight from the buffer (at least
  // one; a read error at the end of the source).
  Result<std::string_view> next(size_t max);
  Result<uint8_t> u8();
  Result<uint32_t> u32();
  Result<uint64_t> u64();
  // Skips n bytes; past the end of the source is a read error.
  Status discard(uint64_t n);
  // Skips n GGUF strings, each checked against the string length limit.
  // Same result as n calls of readGGUFString without a target, but walks the
  // buffer directly: vocabularies and merge lists hold ~10^5-10^6 of them.
  Status skipStrings(uint64_t n);

  // The error of a read that wants more than is left: "EOF" when nothing at
  // all is left, "unexpected EOF" otherwise.
  Error shortRead() const;

 private:
  Status fill();
  GGUFSource& src_;
  const uint64_t size_;  // of the source, taken once
  std::unique_ptr<char[]> buf_;
  size_t head_ = 0;        // next unread byte in buf_
  size_t tail_ = 0;        // end of valid bytes in buf_
  uint64_t fileOff_ = 0;   // source offset of buf_[tail_]
};

// Reads a GGUF string into out, or skips it when out is null.
Status readGGUFString(GGUFReader& r, std::string* out);

// The three tables the key/value pass fills.
struct GGUFTables {
  std::unordered_map<std::string, uint64_t> ints;
  std::unordered_map<std::string, std::string> texts;
  // sliding-window pattern arrays: (non-zero elements, elements) by full key
  std::unordered_map<std::string, std::pair<uint64_t, uint64_t>> patterns;
};

// The fixed start of a file: version and the two counts.
struct GGUFHeader {
  uint32_t version = 0;
  uint64_t tensorCount = 0;
  uint64_t kvCount = 0;
};

// Reads the magic, the version, the counts and every key/value pair into
// tables, leaving the reader at the first tensor descriptor. Errors: "not a
// GGUF file", "unsupported GGUF version %d", "implausible GGUF kv count %d",
// those of the value readers, and the read errors of a file that ends early.
Result<GGUFHeader> readGGUFHead(GGUFReader& r, GGUFTables& tables);

// Reads an array value (after its type tag) for key: skipped, except a
// sliding-window pattern array of bytes, which is counted into tables.
Status readGGUFArray(GGUFReader& r, const std::string& key, GGUFTables& tables);

// KV bytes per token from the tensor descriptors: the reader stands at the
// first descriptor. Sums the widths of the per-layer key and value tensors.
Result<int64_t> readKVBytesFromTensors(GGUFReader& r, uint64_t tensorCount,
                                       int64_t embeddingLength);

}  // namespace calvex::runtime
