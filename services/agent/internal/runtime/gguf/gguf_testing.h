// Test helper: writes GGUF files from a short description, so each test
// builds exactly the file that shows its case (including broken ones: lying
// counts, bad types, raw bytes anywhere).
//
//   auto bytes = GGUFBuilder(3).str("general.architecture", "llama")
//                    .u32("llama.block_count", 32)
//                    .tensor("blk.0.attn_k.weight", {4096, 1024})
//                    .bytes();
#pragma once

#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "services/agent/internal/runtime/gguf/gguf.h"

namespace calvex::runtime::testing {

inline void putLE(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
inline std::string le32(uint32_t v) {
  std::string s;
  putLE(s, v, 4);
  return s;
}
inline std::string le64(uint64_t v) {
  std::string s;
  putLE(s, v, 8);
  return s;
}
// A GGUF string: 64-bit length, bytes.
inline std::string ggufString(std::string_view s) { return le64(s.size()) + std::string(s); }

class GGUFBuilder {
 public:
  // Versions 2 and 3 share the layout this reader handles; only the number differs.
  explicit GGUFBuilder(uint32_t version = 3) : version_(version) {}

  GGUFBuilder& magic(std::string m) { magic_ = std::move(m); return *this; }
  // Claims other counts than the entries actually written.
  GGUFBuilder& kvCount(uint64_t n) { kvCountOverride_ = n; hasKVCount_ = true; return *this; }
  GGUFBuilder& tensorCount(uint64_t n) { tensorCountOverride_ = n; hasTensorCount_ = true; return *this; }

  // One key/value pair whose value bytes (after the type) are given verbatim.
  GGUFBuilder& raw(std::string_view key, uint32_t type, std::string value) {
    kv_ += ggufString(key) + le32(type) + value;
    ++kvs_;
    return *this;
  }
  GGUFBuilder& u8(std::string_view k, uint8_t v) { return fixed(k, kGGUFUint8, v, 1); }
  GGUFBuilder& boolean(std::string_view k, bool v) { return fixed(k, kGGUFBool, v, 1); }
  GGUFBuilder& u16(std::string_view k, uint16_t v) { return fixed(k, kGGUFUint16, v, 2); }
  GGUFBuilder& u32(std::string_view k, uint32_t v) { return fixed(k, kGGUFUint32, v, 4); }
  GGUFBuilder& i32(std::string_view k, int32_t v) {
    return fixed(k, kGGUFInt32, static_cast<uint32_t>(v), 4);
  }
  GGUFBuilder& u64(std::string_view k, uint64_t v) { return fixed(k, kGGUFUint64, v, 8); }
  GGUFBuilder& i64(std::string_view k, int64_t v) {
    return fixed(k, kGGUFInt64, static_cast<uint64_t>(v), 8);
  }
  GGUFBuilder& f32(std::string_view k) { return fixed(k, kGGUFFloat32, 0x3f800000, 4); }
  GGUFBuilder& f64(std::string_view k) { return fixed(k, kGGUFFloat64, 0x3ff0000000000000, 8); }
  GGUFBuilder& str(std::string_view k, std::string_view v) {
    return raw(k, kGGUFString, ggufString(v));
  }
  // Array of a fixed-size element type, each element given as an integer.
  GGUFBuilder& array(std::string_view k, uint32_t elemType, const std::vector<uint64_t>& elems) {
    std::string v = le32(elemType) + le64(elems.size());
    int size = elemType == kGGUFUint8 || elemType == kGGUFInt8 || elemType == kGGUFBool ? 1
               : elemType == kGGUFUint16 || elemType == kGGUFInt16                     ? 2
               : elemType == kGGUFUint64 || elemType == kGGUFInt64 ||
                       elemType == kGGUFFloat64
                   ? 8
                   : 4;
    for (uint64_t e : elems) putLE(v, e, size);
    return raw(k, kGGUFArray, std::move(v));
  }
  GGUFBuilder& strings(std::string_view k, const std::vector<std::string>& elems) {
    std::string v = le32(kGGUFString) + le64(elems.size());
    for (const auto& e : elems) v += ggufString(e);
    return raw(k, kGGUFArray, std::move(v));
  }

  GGUFBuilder& tensor(std::string_view name, std::initializer_list<uint64_t> dims,
                      uint32_t type = 1, uint64_t offset = 0) {
    return tensor(name, std::vector<uint64_t>(dims), type, offset);
  }
  GGUFBuilder& tensor(std::string_view name, const std::vector<uint64_t>& dims,
                      uint32_t type = 1, uint64_t offset = 0) {
    tensors_ += ggufString(name) + le32(static_cast<uint32_t>(dims.size()));
    for (uint64_t d : dims) tensors_ += le64(d);
    tensors_ += le32(type) + le64(offset);
    ++tensorN_;
    return *this;
  }
  // Bytes appended after the descriptors (stand-in tensor data), or anywhere
  // in the tensor section for broken descriptors.
  GGUFBuilder& tensorBytes(std::string b) { tensors_ += b; return *this; }

  std::string bytes() const {
    std::string out = magic_ + le32(version_);
    out += le64(hasTensorCount_ ? tensorCountOverride_ : tensorN_);
    out += le64(hasKVCount_ ? kvCountOverride_ : kvs_);
    return out + kv_ + tensors_;
  }
  // Offset where the tensor descriptors start.
  size_t tensorOffset() const { return 4 + 4 + 8 + 8 + kv_.size(); }

  void writeTo(const std::string& path) const {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    auto b = bytes();
    f.write(b.data(), static_cast<std::streamsize>(b.size()));
  }

 private:
  GGUFBuilder& fixed(std::string_view k, uint32_t type, uint64_t v, int size) {
    std::string b;
    putLE(b, v, size);
    return raw(k, type, std::move(b));
  }

  uint32_t version_;
  std::string magic_ = "GGUF";
  std::string kv_, tensors_;
  uint64_t kvs_ = 0, tensorN_ = 0;
  uint64_t kvCountOverride_ = 0, tensorCountOverride_ = 0;
  bool hasKVCount_ = false, hasTensorCount_ = false;
};

}  // namespace calvex::runtime::testing
