/*
 * Checks the first 33 bytes of a PNG and returns the first failure as an error. It checks the
 * 8-byte signature, then the header chunk's length, type, sizes, depth and colour type, methods
 * and CRC. Offsets are fixed: length at 8, type at 12, width at 16, height at 20, depth at 24,
 * colour type at 25, methods at 26 to 28, and the CRC at 29.
 */
#include "services/agent/internal/runtime/diffusion/png_check.h"

#include <array>
#include <cstdint>

namespace calvex::runtime {

namespace {

constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);
constexpr uint32_t kHeaderLength = 13;
constexpr uint32_t kMaxDimension = 0x7fffffffu;

// Built at compile time: the table for the reflected CRC-32 that PNG chunk CRCs use.
constexpr std::array<uint32_t, 256> crcTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
    t[n] = c;
  }
  return t;
}

uint32_t crc32(std::string_view bytes) {
  static constexpr auto kTable = crcTable();
  uint32_t c = 0xffffffffu;
  for (unsigned char b : bytes) c = kTable[(c ^ b) & 0xff] ^ (c >> 8);
  return c ^ 0xffffffffu;
}

// Reads four bytes starting at at as a big-endian value; callers must make sure at+3 is within b.
uint32_t be32(std::string_view b, size_t at) {
  return (uint32_t(uint8_t(b[at])) << 24) | (uint32_t(uint8_t(b[at + 1])) << 16) |
         (uint32_t(uint8_t(b[at + 2])) << 8) | uint32_t(uint8_t(b[at + 3]));
}

// The bit depths each colour type allows.
bool validDepth(uint8_t colourType, uint8_t depth) {
  switch (colourType) {
    case 0: return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case 3: return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case 2:
    case 4:
    case 6: return depth == 8 || depth == 16;
    default: return false;
  }
}

}  // namespace

Status checkPNG(std::string_view b) {
  if (b.size() < kSignature.size() || b.substr(0, kSignature.size()) != kSignature) {
    return fail(Error("png: no PNG signature"));
  }
  // Past this check, every read, up to the CRC's last byte at 32, is within b.
  if (b.size() < kPNGHeadBytes) return fail(errorf("png: {} bytes, too short for a header", b.size()));
  if (be32(b, 8) != kHeaderLength || b.substr(12, 4) != "IHDR") return fail(Error("png: no header chunk first"));
  const uint32_t width = be32(b, 16), height = be32(b, 20);
  if (width == 0 || height == 0 || width > kMaxDimension || height > kMaxDimension) {
    return fail(errorf("png: invalid size {}x{}", width, height));
  }
  const auto depth = uint8_t(b[24]), colourType = uint8_t(b[25]);
  if (!validDepth(colourType, depth)) {
    return fail(errorf("png: invalid bit depth {} for colour type {}", depth, colourType));
  }
  // Compression and filter methods must be 0, and the interlace method 0 or 1.
  if (b[26] != 0 || b[27] != 0 || (b[28] != 0 && b[28] != 1)) return fail(Error("png: unknown header methods"));
  // The CRC covers the chunk type and its 13 data bytes (17 bytes starting at 12), not the length
  // field.
  if (crc32(b.substr(12, 4 + kHeaderLength)) != be32(b, 29)) return fail(Error("png: header CRC mismatch"));
  return ok();
}

}  // namespace calvex::runtime
