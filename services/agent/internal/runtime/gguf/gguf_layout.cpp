#include "services/agent/internal/runtime/gguf/gguf_layout.h"

#include <array>

#include "services/agent/internal/runtime/gguf/gguf.h"

namespace calvex::runtime {

namespace {

// Elements per block and bytes per block of each tensor element type, by
// type number; {0, 0} for numbers that are unused or were retired.
struct BlockShape {
  uint32_t elements;
  uint32_t bytes;
};
constexpr std::array<BlockShape, 40> kBlockShapes = {{
    {1, 4},      // 0 F32
    {1, 2},      // 1 F16
    {32, 18},    // 2 Q4_0
    {32, 20},    // 3 Q4_1
    {0, 0},      // 4 retired
    {0, 0},      // 5 retired
    {32, 22},    // 6 Q5_0
    {32, 24},    // 7 Q5_1
    {32, 34},    // 8 Q8_0
    {32, 36},    // 9 Q8_1
    {256, 84},   // 10 Q2_K
    {256, 110},  // 11 Q3_K
    {256, 144},  // 12 Q4_K
    {256, 176},  // 13 Q5_K
    {256, 210},  // 14 Q6_K
    {256, 292},  // 15 Q8_K
    {256, 66},   // 16 IQ2_XXS
    {256, 74},   // 17 IQ2_XS
    {256, 98},   // 18 IQ3_XXS
    {256, 50},   // 19 IQ1_S
    {32, 18},    // 20 IQ4_NL
    {256, 110},  // 21 IQ3_S
    {256, 82},   // 22 IQ2_S
    {256, 136},  // 23 IQ4_XS
    {1, 1},      // 24 I8
    {1, 2},      // 25 I16
    {1, 4},      // 26 I32
    {1, 8},      // 27 I64
    {1, 8},      // 28 F64
    {256, 56},   // 29 IQ1_M
    {1, 2},      // 30 BF16
    {0, 0},      // 31 retired
    {0, 0},      // 32 retired
    {0, 0},      // 33 retired
    {256, 54},   // 34 TQ1_0
    {256, 66},   // 35 TQ2_0
    {0, 0},      // 36 retired
    {0, 0},      // 37 retired
    {0, 0},      // 38 retired
    {32, 17},    // 39 MXFP4
}};

std::string quoted(const std::string& s) { return fmt::format("{:?}", s); }

}  // namespace

Result<std::optional<uint64_t>> ggmlTensorBytes(uint32_t type, const std::vector<uint64_t>& dims) {
  if (type >= kBlockShapes.size() || kBlockShapes[type].elements == 0) return std::optional<uint64_t>();
  const BlockShape b = kBlockShapes[type];
  uint64_t row = dims.empty() ? 1 : dims[0];
  if (row % b.elements != 0) {
    return fail(errorf("{} elements per row is not a whole number of {}-element blocks", row, b.elements));
  }
  uint64_t bytes = row / b.elements;
  bool overflow = __builtin_mul_overflow(bytes, b.bytes, &bytes);
  for (size_t i = 1; i < dims.size(); ++i) overflow |= __builtin_mul_overflow(bytes, dims[i], &bytes);
  if (overflow) return fail(errorf("size beyond 2^64 bytes"));
  return std::optional<uint64_t>(bytes);
}

Status checkGGUFLayout(GGUFSource& src) {
  const uint64_t fileSize = src.size();
  if (fileSize == 0) return fail(errorf("GGUF: empty file"));
  GGUFReader r(src);
  GGUFTables tables;
  auto head = readGGUFHead(r, tables);
  if (!head) return fail(head.error());

  uint64_t alignment = kGGUFDefaultAlignment;
  if (auto it = tables.ints.find("general.alignment"); it != tables.ints.end()) alignment = it->second;
  if (alignment == 0 || (alignment & (alignment - 1)) != 0) {
    return fail(errorf("GGUF: alignment {} is not a power of two", alignment));
  }
  if (head->tensorCount > kGGUFMaxTensorCount) {
    return fail(errorf("implausible GGUF tensor count {}", head->tensorCount));
  }

  // Descriptors first: where the data section starts is known only after
  // the last one. Each descriptor is at least a name length, a dimension
  // count, a type and an offset, so a count the rest of the file cannot hold
  // fails before anything is kept.
  constexpr uint64_t kMinDescriptor = 8 + 4 + 4 + 8;
  if (head->tensorCount > r.remaining() / kMinDescriptor) return fail(r.shortRead().wrap("GGUF: tensor table"));
  struct Extent {
    std::string name;
    uint64_t offset;
    std::optional<uint64_t> bytes;
  };
  std::vector<Extent> extents;
  extents.reserve(head->tensorCount);
  std::vector<uint64_t> dims;
  for (uint64_t i = 0; i < head->tensorCount; ++i) {
    Extent e;
    if (auto s = readGGUFString(r, &e.name); !s) return fail(s.error().wrap("GGUF: tensor table"));
    auto n = r.u32();
    if (!n) return fail(n.error().wrap("GGUF: tensor table"));
    if (*n > kGGUFMaxTensorDims) return fail(errorf("GGUF: tensor {}: {} dimensions", quoted(e.name), *n));
    dims.clear();
    for (uint32_t d = 0; d < *n; ++d) {
      auto v = r.u64();
      if (!v) return fail(v.error().wrap("GGUF: tensor table"));
      dims.push_back(*v);
    }
    auto type = r.u32();
    if (!type) return fail(type.error().wrap("GGUF: tensor table"));
    auto offset = r.u64();
    if (!offset) return fail(offset.error().wrap("GGUF: tensor table"));
    auto bytes = ggmlTensorBytes(*type, dims);
    if (!bytes) return fail(bytes.error().wrap(fmt::format("GGUF: tensor {}", quoted(e.name))));
    e.offset = *offset;
    e.bytes = *bytes;
    extents.push_back(std::move(e));
  }

  const uint64_t end = r.position();
  const uint64_t dataStart = end + (alignment - end % alignment) % alignment;
  for (const auto& e : extents) {
    uint64_t last = 0;
    if (__builtin_add_overflow(dataStart, e.offset, &last) ||
        __builtin_add_overflow(last, e.bytes.value_or(0), &last) || last > fileSize) {
      return fail(errorf("GGUF: tensor {}: data at offset {} ({} bytes) ends past the end of the file of {} bytes",
                         quoted(e.name), e.offset, e.bytes ? fmt::to_string(*e.bytes) : "unknown", fileSize));
    }
  }
  return ok();
}

Status checkGGUFFile(const std::string& path) {
  auto src = GGUFFileSource::open(path);
  if (!src) return fail(src.error());
  return checkGGUFLayout(*src);
}

}  // namespace calvex::runtime
