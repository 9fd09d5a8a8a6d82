#include "packages/protocol/frame.h"

namespace calvex::protocol {

Status writeFrame(const Context& ctx, ByteWriter& w, uint8_t kind, std::string_view payload, size_t limit) {
  if (payload.size() > limit) return fail(ErrFrameTooLarge);
  const uint32_t len = static_cast<uint32_t>(payload.size() + 1);
  const char header[kFrameHeaderSize] = {static_cast<char>(len >> 24), static_cast<char>(len >> 16),
                                         static_cast<char>(len >> 8), static_cast<char>(len),
                                         static_cast<char>(kind)};
  CALVEX_TRY(w.write(ctx, std::string_view(header, kFrameHeaderSize)));
  if (!payload.empty()) CALVEX_TRY(w.write(ctx, payload));
  return ok();
}

Status readFrameInto(const Context& ctx, ByteReader& r, size_t limit, Frame& f) {
  unsigned char lenBytes[4];
  CALVEX_TRY(readFull(ctx, r, reinterpret_cast<char*>(lenBytes), 4));
  const uint64_t len = (uint64_t{lenBytes[0]} << 24) | (uint64_t{lenBytes[1]} << 16) |
                       (uint64_t{lenBytes[2]} << 8) | uint64_t{lenBytes[3]};
  if (len == 0) return fail(ErrZeroLengthFrame);
  if (len > uint64_t{limit} + 1) return fail(ErrFrameTooLarge);
  char kind = 0;
  auto st = readFull(ctx, r, &kind, 1);
  if (!st) {
    // The header promised more: the stream ended inside the frame.
    if (st.error().is(kEOF)) return fail(kUnexpectedEOF);
    return st;
  }
  f.kind = static_cast<uint8_t>(kind);
  const size_t n = static_cast<size_t>(len - 1);
  f.payload.resize(n);
  if (n > 0) {
    st = readFull(ctx, r, f.payload.data(), n);
    if (!st) {
      if (st.error().is(kEOF)) return fail(kUnexpectedEOF);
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
