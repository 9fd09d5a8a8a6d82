/*
 * Reads GGUF model metadata from a positioned source to estimate KV-cache bytes per token and to
 * tell embedding models apart. GGUFReader buffers reads taken at fileOff_, and head_ and tail_
 * mark the unread part of the buffer. readGGUFHead checks the magic and version, then walks the
 * key/value section into GGUFTables. It keeps integer and string values, plus a non-zero count for
 * byte arrays ending in the sliding-window-pattern suffix, and skips the rest. readGGUFMeta picks
 * keys prefixed with the architecture, then reuses the same reader, positioned just after that
 * section, for a tensor pass. The size functions combine these figures.
 */
#include "services/agent/internal/runtime/gguf/gguf.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace calvex::runtime {

namespace {

template <class T>
T fromLittleEndian(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) {
    if constexpr (sizeof(T) == 2) v = __builtin_bswap16(v);
    if constexpr (sizeof(T) == 4) v = __builtin_bswap32(v);
    if constexpr (sizeof(T) == 8) v = __builtin_bswap64(v);
  }
  return v;
}

// Bytes per element of the fixed-size types; 0 for strings and arrays.
uint64_t fixedSize(uint32_t type) {
  switch (type) {
    case kGGUFUint8:
    case kGGUFInt8:
    case kGGUFBool:
      return 1;
    case kGGUFUint16:
    case kGGUFInt16:
      return 2;
    case kGGUFUint32:
    case kGGUFInt32:
    case kGGUFFloat32:
      return 4;
    case kGGUFUint64:
    case kGGUFInt64:
    case kGGUFFloat64:
      return 8;
    default:
      return 0;
  }
}

bool isByteType(uint32_t type) {
  return type == kGGUFUint8 || type == kGGUFInt8 || type == kGGUFBool;
}

// isEmbedding checks this list when the model has no pooling_type key.
constexpr std::array<std::string_view, 7> kEmbeddingArchs = {
    "bert", "roberta", "nomic-bert", "xlm-roberta", "jina-bert-v2", "jina-bert-v3",
    "nomic-bert-moe"};

// Any overflow, in either direction, gives INT64_MAX.
int64_t saturatingMul(int64_t a, int64_t b) {
  int64_t out;
  if (__builtin_mul_overflow(a, b, &out)) return INT64_MAX;
  return out;
}

}  // namespace

// ---- buffered reader ----

GGUFReader::GGUFReader(GGUFSource& src)
    : src_(src), size_(src.size()), buf_(std::make_unique<char[]>(kGGUFBufferSize)) {}

uint64_t GGUFReader::remaining() const {
  uint64_t pos = position();
  return pos < size_ ? size_ - pos : 0;
}

Error GGUFReader::shortRead() const {
  // Running out at exactly the end of the file is kErrEOF; running out partway through a value is
  // kErrUnexpectedEOF.
  return remaining() == 0 ? Error(kErrEOF) : Error(kErrUnexpectedEOF);
}

Status GGUFReader::fill() {
  // The buffer is emptied first, so a failed read leaves nothing stale to consume.
  head_ = tail_ = 0;
  auto got = src_.readAt(fileOff_, buf_.get(), kGGUFBufferSize);
  if (!got) return fail(got.error());
  // The source ended before the size it reported (file cut while we read).
  if (*got == 0) return fail(kErrUnexpectedEOF);
  tail_ = *got;
  fileOff_ += *got;
  return ok();
}

Status GGUFReader::readExact(char* out, size_t n) {
  // The check against the reported size comes first, so a read that cannot finish fails before
  // consuming anything.
  if (n > remaining()) return fail(shortRead());
  while (n > 0) {
    if (head_ == tail_) {
      if (n >= kGGUFBufferSize) {
        // Large values go straight to their destination.
        auto got = src_.readAt(fileOff_, out, n);
        if (!got) return fail(got.error());
        if (*got < n) return fail(kErrUnexpectedEOF);
        fileOff_ += n;
        return ok();
      }
      CALVEX_TRY(fill());
    }
    // The loop copies what is buffered, refilling as it goes; a direct read is only taken once the
    // buffer is empty.
    size_t k = std::min(n, tail_ - head_);
    std::memcpy(out, buf_.get() + head_, k);
    head_ += k;
    out += k;
    n -= k;
  }
  return ok();
}

// The view points into the buffer and holds until the next read. It may be shorter than max,
// because it never crosses a refill.
Result<std::string_view> GGUFReader::next(size_t max) {
  if (max == 0) return std::string_view{};
  if (remaining() == 0) return fail(kErrEOF);
  if (head_ == tail_) CALVEX_TRY(fill());
  size_t k = std::min(max, tail_ - head_);
  std::string_view v(buf_.get() + head_, k);
  head_ += k;
  return v;
}

Result<uint8_t> GGUFReader::u8() {
  if (head_ < tail_) return static_cast<uint8_t>(buf_[head_++]);
  char c;
  CALVEX_TRY(readExact(&c, 1));
  return static_cast<uint8_t>(c);
}

Result<uint32_t> GGUFReader::u32() {
  if (tail_ - head_ >= 4) {
    auto v = fromLittleEndian<uint32_t>(buf_.get() + head_);
    head_ += 4;
    return v;
  }
  char b[4];
  CALVEX_TRY(readExact(b, 4));
  return fromLittleEndian<uint32_t>(b);
}

Result<uint64_t> GGUFReader::u64() {
  if (tail_ - head_ >= 8) {
    auto v = fromLittleEndian<uint64_t>(buf_.get() + head_);
    head_ += 8;
    return v;
  }
  char b[8];
  CALVEX_TRY(readExact(b, 8));
  return fromLittleEndian<uint64_t>(b);
}

// Example: with 10 bytes buffered, discarding 100 moves fileOff_ on by 90 and empties the buffer,
// so the next read fills from the new offset.
Status GGUFReader::discard(uint64_t n) {
  if (n > remaining()) return fail(shortRead());
  uint64_t buffered = tail_ - head_;
  if (n <= buffered) {
    head_ += n;
    return ok();
  }
  // The source is positioned, so skipping past the buffer is just a move of
  // the offset: skipped bytes are never read.
  fileOff_ += n - buffered;
  head_ = tail_ = 0;
  return ok();
}

Status GGUFReader::skipStrings(uint64_t n) {
  while (n > 0) {
    // Fast path: length and bytes both inside the buffer.
    if (tail_ - head_ >= 8) {
      uint64_t len = fromLittleEndian<uint64_t>(buf_.get() + head_);
      // The subtraction cannot underflow here, because at least 8 bytes are known to be buffered.
      if (len <= kGGUFMaxStringLength && len <= tail_ - head_ - 8) {
        head_ += 8 + len;
        --n;
        continue;
      }
    }
    CALVEX_TRY(readGGUFString(*this, nullptr));
    --n;
  }
  return ok();
}

// ---- strings, values, arrays ----

Status readGGUFString(GGUFReader& r, std::string* out) {
  // The length is checked against the cap and the remaining bytes before resize, so a forged
  // length cannot force a huge allocation.
  auto len = r.u64();
  if (!len) return fail(len.error());
  if (*len > kGGUFMaxStringLength) return fail(errorf("implausible GGUF string length {}", *len));
  if (*len > r.remaining()) return fail(r.shortRead());
  // With no destination, the string bytes are skipped without copying.
  if (!out) return r.discard(*len);
  out->resize(*len);
  return r.readExact(out->data(), *len);
}

Status readGGUFArray(GGUFReader& r, const std::string& key, GGUFTables& tables) {
  auto elemType = r.u32();
  if (!elemType) return fail(elemType.error());
  auto count = r.u64();
  if (!count) return fail(count.error());
  if (*count > kGGUFMaxArrayLength) return fail(errorf("implausible GGUF array length {}", *count));
  // Nested arrays and types above kGGUFFloat64 are rejected.
  if (*elemType == kGGUFArray || *elemType > kGGUFFloat64) {
    return fail(errorf("unknown GGUF array element type {}", *elemType));
  }
  uint64_t n = *count;

  // Example: the pattern [1,1,1,0,1,1,1,0] is stored as {6, 8}; readGGUFMeta later counts the 2
  // zero entries as global layers.
  if (isByteType(*elemType) && key.ends_with(kSlidingWindowPatternSuffix)) {
    if (n > r.remaining()) return fail(r.shortRead());
    uint64_t nonZero = 0;
    for (uint64_t left = n; left > 0;) {
      auto chunk = r.next(static_cast<size_t>(std::min<uint64_t>(left, kGGUFBufferSize)));
      if (!chunk) return fail(chunk.error());
      for (char c : *chunk) nonZero += c != 0;
      left -= chunk->size();
    }
    tables.patterns[key] = {nonZero, n};
    return ok();
  }
  // Fixed-size elements are skipped in one discard of count times element size, which fails if the
  // file is too short.
  if (uint64_t size = fixedSize(*elemType); size > 0) return r.discard(n * size);

  // Strings: every one has at least its 8-byte length, so a count the rest of
  // the file cannot hold fails before the loop starts.
  if (n > r.remaining() / 8) return fail(r.shortRead());
  return r.skipStrings(n);
}

namespace {

// A later duplicate key overwrites an earlier one in the tables. Float values are skipped, not
// stored.
Status readValue(GGUFReader& r, std::string key, uint32_t type, GGUFTables& tables) {
  switch (type) {
    case kGGUFUint8:
    case kGGUFInt8:
    case kGGUFBool: {
      auto v = r.u8();
      if (!v) return fail(v.error());
      tables.ints[std::move(key)] = *v;
      return ok();
    }
    case kGGUFUint16:
    case kGGUFInt16: {
      char b[2];
      CALVEX_TRY(r.readExact(b, 2));
      // 16-bit values are zero-extended, like the 32-bit case below.
      tables.ints[std::move(key)] = fromLittleEndian<uint16_t>(b);
      return ok();
    }
    case kGGUFUint32:
    case kGGUFInt32: {
      auto v = r.u32();
      if (!v) return fail(v.error());
      tables.ints[std::move(key)] = *v;  // zero-extended: int32 -1 reads 4294967295
      return ok();
    }
    case kGGUFUint64:
    case kGGUFInt64: {
      auto v = r.u64();
      if (!v) return fail(v.error());
      tables.ints[std::move(key)] = *v;
      return ok();
    }
    case kGGUFFloat32:
      return r.discard(4);
    case kGGUFFloat64:
      return r.discard(8);
    case kGGUFString: {
      std::string text;
      CALVEX_TRY(readGGUFString(r, &text));
      tables.texts[std::move(key)] = std::move(text);
      return ok();
    }
    case kGGUFArray:
      return readGGUFArray(r, key, tables);
    default:
      return fail(errorf("unknown GGUF value type {}", type));
  }
}

// A missing key reads as 0.
int64_t lookupInt(const GGUFTables& t, const std::string& key) {
  auto it = t.ints.find(key);
  // Two's-complement view: values above the signed range turn negative and
  // then count as missing wherever a positive number is required.
  return it == t.ints.end() ? 0 : static_cast<int64_t>(it->second);
}

}  // namespace

// r must sit at the first tensor descriptor, which directly follows the key/value section. Each
// per-layer K or V tensor named blk.*.attn_k.weight or blk.*.attn_v.weight adds
// elements/embeddingLength to the width, and the total is doubled for two bytes per element.
// Example: 32 layers of 4096x1024 K and V with an embedding length of 4096 give 32*2*1024 = 65536,
// and 131072 bytes.
Result<int64_t> readKVBytesFromTensors(GGUFReader& r, uint64_t tensorCount,
                                       int64_t embeddingLength) {
  if (tensorCount > kGGUFMaxTensorCount) {
    return fail(errorf("implausible GGUF tensor count {}", tensorCount));
  }
  // A non-positive embedding length would make the per-tensor division meaningless, so the pass
  // returns 0 without reading.
  if (embeddingLength <= 0) return int64_t{0};
  auto emb = static_cast<uint64_t>(embeddingLength);
  std::string name;  // reused: tensor names are short
  uint64_t sum = 0;
  for (uint64_t i = 0; i < tensorCount; ++i) {
    CALVEX_TRY(readGGUFString(r, &name));
    auto dims = r.u32();
    if (!dims) return fail(dims.error());
    if (*dims > kGGUFMaxTensorDims) {
      return fail(errorf("implausible GGUF tensor dim count {}", *dims));
    }
    uint64_t elements = 1;
    bool overflow = false;
    for (uint32_t d = 0; d < *dims; ++d) {
      auto dim = r.u64();
      if (!dim) return fail(dim.error());
      overflow |= __builtin_mul_overflow(elements, *dim, &elements);
    }
    // The type and offset are read even after an overflow, so the check below sees the whole
    // descriptor first.
    CALVEX_TRY(r.u32());  // element type: not needed
    CALVEX_TRY(r.u64());  // data offset: not needed
    // A wrapped product would turn into a plausible-looking but wrong size.
    if (overflow) return fail(errorf("implausible GGUF tensor shape for {:?}", name));
    if (name.starts_with("blk.") &&
        (name.ends_with(".attn_k.weight") || name.ends_with(".attn_v.weight"))) {
      if (__builtin_add_overflow(sum, elements / emb, &sum)) {
        return fail(errorf("implausible GGUF tensor shape for {:?}", name));
      }
    }
  }
  if (sum == 0) return int64_t{0};
  // This guard keeps the doubling below from overflowing.
  if (sum > static_cast<uint64_t>(INT64_MAX) / 2) {
    return fail(errorf("implausible GGUF KV width {}", sum));
  }
  return static_cast<int64_t>(sum * 2);
}

Result<GGUFHeader> readGGUFHead(GGUFReader& r, GGUFTables& t) {
  char magic[4];
  CALVEX_TRY(r.readExact(magic, 4));
  if (std::memcmp(magic, "GGUF", 4) != 0) return fail(Error("not a GGUF file"));
  GGUFHeader h;
  auto version = r.u32();
  if (!version) return fail(version.error());
  // Only versions 2 and 3 are accepted. The tensor count is bounded later, in the tensor pass.
  if (*version != 2 && *version != 3) {
    return fail(errorf("unsupported GGUF version {}", *version));
  }
  h.version = *version;
  auto tensorCount = r.u64();
  if (!tensorCount) return fail(tensorCount.error());
  h.tensorCount = *tensorCount;
  auto kvCount = r.u64();
  if (!kvCount) return fail(kvCount.error());
  if (*kvCount > kGGUFMaxKVCount) return fail(errorf("implausible GGUF kv count {}", *kvCount));
  h.kvCount = *kvCount;

  // Each entry is a key string, a u32 type and a value. Any failure aborts the whole header.
  for (uint64_t i = 0; i < h.kvCount; ++i) {
    std::string key;
    CALVEX_TRY(readGGUFString(r, &key));
    auto type = r.u32();
    if (!type) return fail(type.error());
    CALVEX_TRY(readValue(r, std::move(key), *type, t));
  }
  return h;
}

Result<GGUFMeta> readGGUFMeta(GGUFSource& src) {
  GGUFReader r(src);
  GGUFTables t;
  auto head = readGGUFHead(r, t);
  if (!head) return fail(head.error());
  const uint64_t* tensorCount = &head->tensorCount;

  GGUFMeta m;
  if (auto it = t.texts.find("general.architecture"); it != t.texts.end()) m.arch = it->second;
  // A missing or empty architecture fails, since every later key is built from it.
  if (m.arch.empty()) return fail(Error("GGUF: missing general.architecture"));
  auto key = [&](std::string_view k) { return fmt::format("{}.{}", m.arch, k); };
  m.blockCount = lookupInt(t, key("block_count"));
  m.headCount = lookupInt(t, key("attention.head_count"));
  m.headCountKV = lookupInt(t, key("attention.head_count_kv"));
  m.embeddingLength = lookupInt(t, key("embedding_length"));
  m.keyLength = lookupInt(t, key("attention.key_length"));
  m.contextLength = lookupInt(t, key("context_length"));
  m.poolingType = lookupInt(t, key("pooling_type"));
  // hasPooling tells a pooling_type of 0 apart from no key at all.
  m.hasPooling = t.ints.contains(key("pooling_type"));
  m.swaWindow = lookupInt(t, key("attention.sliding_window"));
  m.swaPattern = lookupInt(t, key("attention.sliding_window_pattern"));
  auto pattern = t.patterns.find(key("attention.sliding_window_pattern"));
  // The zero entries of the pattern array count as global layers.
  if (pattern != t.patterns.end() && pattern->second.second > 0) {
    auto [nonZero, count] = pattern->second;
    m.swaGlobalLayers = static_cast<int64_t>(count - nonZero);
  }
  // A missing KV head count falls back to the head count.
  if (m.headCountKV == 0) m.headCountKV = m.headCount;
  // Without a block count, the pattern array's length stands in, one entry per layer.
  if (m.blockCount == 0 && pattern != t.patterns.end()) {
    m.blockCount = static_cast<int64_t>(pattern->second.second);
  }

  // The tensor pass only refines the KV size; a model whose descriptors
  // cannot be read still has its header figures.
  if (auto kv = readKVBytesFromTensors(r, *tensorCount, m.embeddingLength)) {
    m.tensorKVBytes = *kv;
  }
  return m;
}

Result<GGUFMeta> readGGUFMeta(const std::string& path) {
  auto src = GGUFFileSource::open(path);
  if (!src) return fail(src.error());
  return readGGUFMeta(*src);
}

// ---- sizes ----

int64_t rawKVBytesPerToken(const GGUFMeta& m) {
  // The figure summed from the tensors wins over the header formula.
  if (m.tensorKVBytes > 0) return m.tensorKVBytes;
  // keyLength is used when set. Otherwise it is embeddingLength/headCount, but only when headCount
  // is at least 1, which avoids a division by zero. Example: 32 blocks, 8 KV heads and a width of
  // 128 give 4*32*8*128 = 131072 bytes.
  int64_t headWidth =
      (m.keyLength > 0 || m.headCount < 1) ? m.keyLength : m.embeddingLength / m.headCount;
  if (m.blockCount < 1 || m.headCountKV < 1 || headWidth < 1) return 0;
  // Keys and values, two bytes each. Absurd header values saturate, which
  // makes the model not fit rather than wrap to a small size.
  return saturatingMul(saturatingMul(saturatingMul(4, m.blockCount), m.headCountKV), headWidth);
}

int64_t scaleKV(const GGUFMeta& m, int64_t raw) {
  if (raw <= 0) return raw;
  // A positive kvScale given on the meta overrides the automatic factor.
  double factor = m.kvScale > 0 ? m.kvScale : autoKVScale(m);
  // This rejects NaN and non-positive factors, and skips the scaling when the factor is exactly 1.
  if (!(factor > 0) || factor == 1) return raw;
  double v = static_cast<double>(raw) * factor;
  // The comparison also catches NaN and infinity, which both saturate to INT64_MAX.
  if (!(v < 9223372036854775807.0)) return INT64_MAX;
  return static_cast<int64_t>(v);
}

int64_t kvBytesPerToken(const GGUFMeta& m) { return scaleKV(m, rawKVBytesPerToken(m)); }

// The factor is the share of full KV memory at a 16384-token reference context. Global layers keep
// all 16384 tokens, and windowed layers keep min(window, 16384). Example: 48 layers, 8 global and
// a 1024 window give (16384*8 + 40*1024) / (16384*48) = 0.21875.
double autoKVScale(const GGUFMeta& m) {
  constexpr int64_t kRef = 16384;  // reference context
  if (m.swaWindow <= 0 || m.blockCount <= 0) return 1;
  int64_t global = m.swaGlobalLayers;
  // Without a pattern array, every swaPattern-th layer is taken as global, so 48 blocks with a
  // pattern of 6 give 8.
  if (global < 1 && m.swaPattern > 1) global = m.blockCount / m.swaPattern;
  if (global <= 0) return 1;
  int64_t layers = m.blockCount;
  int64_t g = std::min(global, layers);
  int64_t w = std::min(m.swaWindow, kRef);
  return (static_cast<double>(kRef) * static_cast<double>(g) +
          static_cast<double>(layers - g) * static_cast<double>(w)) /
         (static_cast<double>(kRef) * static_cast<double>(layers));
}

bool isEmbedding(const GGUFMeta& m) {
  // Any pooling_type key marks the model as an embedding model, whatever its value.
  if (m.hasPooling) return true;
  return std::find(kEmbeddingArchs.begin(), kEmbeddingArchs.end(), m.arch) !=
         kEmbeddingArchs.end();
}

}  // namespace calvex::runtime
