#include "packages/protocol/frame.h"

#include <sys/mman.h>

#include <cstdint>

namespace calvex::protocol {

Status writeFrame(const Context& ctx, ByteWriter& w, uint8_t kind, std::string_view payload, size_t limit) {
  if (payload.size() > limit) return fail(kErrFrameTooLarge);
  const uint32_t len = static_cast<uint32_t>(payload.size() + 1);
  const char header[kFrameHeaderSize] = {static_cast<char>(len >> 24), static_cast<char>(len >> 16),
                                         static_cast<char>(len >> 8), static_cast<char>(len),
                                         static_cast<char>(kind)};
  CALVEX_TRY(w.write(ctx, std::string_view(header, kFrameHeaderSize)));
  if (!payload.empty()) CALVEX_TRY(w.write(ctx, payload));
  return ok();
}

namespace {

// A multi-megabyte frame lands in fresh memory; asking for huge pages turns
// thousands of first-touch page faults into a handful, which is most of the
// cost of reading a large dispatch. Advice only: failure changes nothing.
void adviseLargeBuffer(char* p, size_t n) {
#ifdef MADV_HUGEPAGE
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  if (n < 2 * kHuge) return;
  uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
  uintptr_t end = (reinterpret_cast<uintptr_t>(p) + n) & ~(kHuge - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)p;
  (void)n;
#endif
}

}  // namespace

Status readFrameInto(const Context& ctx, ByteReader& r, size_t limit, Frame& f) {
  unsigned char lenBytes[4];
  CALVEX_TRY(readFull(ctx, r, reinterpret_cast<char*>(lenBytes), 4));
  const uint64_t len = (uint64_t{lenBytes[0]} << 24) | (uint64_t{lenBytes[1]} << 16) |
                       (uint64_t{lenBytes[2]} << 8) | uint64_t{lenBytes[3]};
  if (len == 0) return fail(kErrZeroLengthFrame);
  if (len > uint64_t{limit} + 1) return fail(kErrFrameTooLarge);
  char kind = 0;
  auto st = readFull(ctx, r, &kind, 1);
  if (!st) {
    // The header promised more: the stream ended inside the frame.
    if (st.error().is(kErrEOF)) return fail(kErrUnexpectedEOF);
    return st;
  }
  f.kind = static_cast<uint8_t>(kind);
  const size_t n = static_cast<size_t>(len - 1);
  // The read overwrites every byte, so large payloads skip zero-filling.
  // (The callback returns n itself: some library versions pass it the
  // capacity rather than the size asked for.)
#if defined(__cpp_lib_string_resize_and_overwrite)
  f.payload.resize_and_overwrite(n, [n](char*, size_t) { return n; });
#else
  f.payload.resize(n);
#endif
  adviseLargeBuffer(f.payload.data(), n);
  if (n > 0) {
    st = readFull(ctx, r, f.payload.data(), n);
    if (!st) {
      f.payload.clear();
      if (st.error().is(kErrEOF)) return fail(kErrUnexpectedEOF);
      return st;
    }
  }
  return ok();
}

Result<Frame> readFrame(const Context& ctx, ByteReader& r, size_t limit) {
  Frame f;
  CALVEX_TRY(readFrameInto(ctx, r, limit, f));
  return f;
}

}  // namespace calvex::protocol
