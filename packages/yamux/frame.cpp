/*
 * Converts yamux headers to and from their 12 fixed bytes: encoding writes version, type, flags
 * and both 32-bit fields big-endian, while decoding rejects a bad version or type before
 * reassembling them.
 */
#include "packages/yamux/frame.h"

#include "packages/yamux/errors.h"

namespace calvex::yamux {

HeaderBytes encodeHeader(const Header& h) {
  HeaderBytes b;
  b[0] = kProtocolVersion;
  b[1] = static_cast<std::uint8_t>(h.type);
  b[2] = static_cast<std::uint8_t>(h.flags >> 8);
  b[3] = static_cast<std::uint8_t>(h.flags);
  for (int i = 0; i < 4; ++i) {
    // Byte i of each 32-bit field takes bits 31-8i downward: streamId 0x01020304 yields b[4..7] =
    // 1, 2, 3, 4.
    b[4 + i] = static_cast<std::uint8_t>(h.streamId >> (24 - 8 * i));
    b[8 + i] = static_cast<std::uint8_t>(h.length >> (24 - 8 * i));
  }
  return b;
}

Result<Header> decodeHeader(std::span<const std::uint8_t, kHeaderSize> b) {
  if (b[0] != kProtocolVersion) {
    return fail(Error(kErrProtocolError, fmt::format("invalid protocol version {}", b[0])));
  }
  // GoAway is the highest frame type, so any larger value is unknown; flags are not checked here.
  if (b[1] > static_cast<std::uint8_t>(FrameType::GoAway)) {
    return fail(Error(kErrProtocolError, fmt::format("invalid message type {}", b[1])));
  }
  auto be32 = [&](int at) {
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
           (std::uint32_t{b[at + 2]} << 8) | std::uint32_t{b[at + 3]};
  };
  Header h;
  h.type = static_cast<FrameType>(b[1]);
  h.flags = static_cast<std::uint16_t>((b[2] << 8) | b[3]);
  h.streamId = be32(4);
  h.length = be32(8);
  return h;
}

}  // namespace calvex::yamux
