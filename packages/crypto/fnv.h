// 32-bit FNV-1a: a cheap, stable hash for derived names and buckets, not for
// anything an attacker chooses.
#pragma once

#include <cstdint>
#include <string_view>

namespace calvex::crypto {

constexpr uint32_t fnv1a32(std::string_view data) {
  uint32_t h = 2166136261u;
  for (char c : data) {
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  return h;
}

}  // namespace calvex::crypto
