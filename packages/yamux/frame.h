// yamux frame headers: the fixed 12-byte header in front of every frame.
//
//   version(1) type(1) flags(2) stream id(4) length(4), big-endian
//
// For Data frames length counts the payload bytes that follow; for window
// updates it is the window increment, for pings the opaque ping id, for
// go-away the reason code.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "packages/core/result.h"

namespace calvex::yamux {

inline constexpr std::uint8_t kProtocolVersion = 0;
inline constexpr std::size_t kHeaderSize = 12;
// Every stream starts with this receive window on both sides; larger
// windows are granted through window updates.
inline constexpr std::uint32_t kInitialWindow = 256 * 1024;

enum class FrameType : std::uint8_t { Data = 0, WindowUpdate = 1, Ping = 2, GoAway = 3 };

inline constexpr std::uint16_t kFlagSYN = 1;
inline constexpr std::uint16_t kFlagACK = 2;
inline constexpr std::uint16_t kFlagFIN = 4;
inline constexpr std::uint16_t kFlagRST = 8;

inline constexpr std::uint32_t kGoAwayNormal = 0;
inline constexpr std::uint32_t kGoAwayProtocolError = 1;
inline constexpr std::uint32_t kGoAwayInternalError = 2;

struct Header {
  FrameType type = FrameType::Data;
  std::uint16_t flags = 0;
  std::uint32_t streamId = 0;
  std::uint32_t length = 0;
};

using HeaderBytes = std::array<std::uint8_t, kHeaderSize>;

HeaderBytes encodeHeader(const Header& h);

// Decodes one header; fails on an unknown version or frame type.
Result<Header> decodeHeader(std::span<const std::uint8_t, kHeaderSize> b);

}  // namespace calvex::yamux
