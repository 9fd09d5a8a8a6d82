// Length-prefixed frames, the unit of every stream between node and hub.
//
//   offset 0  4 bytes  big-endian length = 1 + payload length (never 0)
//   offset 4  1 byte   kind
//   offset 5           payload (may be empty)
//
// The functions keep no state and never close the stream. A frame goes out
// in two write calls (header, then payload), so a stream written by several
// tasks needs one lock held around each whole frame. After any error the
// stream's position is undefined: callers must not read on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "packages/core/context.h"
#include "packages/core/result.h"
#include "packages/core/stream.h"

namespace calvex::protocol {

enum FrameKind : uint8_t {
  kFrameControl = 1,    // one Envelope as JSON
  kFrameData = 2,       // a piece of job output
  kFrameTrailer = 3,    // the job's Trailer, last on a job stream
  kFrameReasoning = 4,  // a piece of reasoning text
  kFrameKeepalive = 5,  // empty; tells the hub the job is alive
};

// Payload limits, in bytes without the 5-byte header.
inline constexpr size_t kMaxControlPayload = 65536;
inline constexpr size_t kMaxDispatchPayload = 8388608;
inline constexpr size_t kMaxJobFramePayload = 65536;
inline constexpr size_t kFrameHeaderSize = 5;

inline const ErrorKind kErrZeroLengthFrame{"protocol: zero-length frame"};
inline const ErrorKind kErrFrameTooLarge{"protocol: frame exceeds max size"};
inline const ErrorKind kErrExpectedControl{"protocol: expected control frame"};

struct Frame {
  uint8_t kind = 0;
  std::string payload;
};

// Writes one frame; a payload over limit is refused before anything is
// written. The first write error is returned unchanged.
Status writeFrame(const Context& ctx, ByteWriter& w, uint8_t kind, std::string_view payload, size_t limit);

// Reads one frame into f, reusing its buffer. A length over limit + 1 is
// refused before the payload is read; read errors (kErrEOF at a frame
// boundary, kErrUnexpectedEOF inside one) come back unchanged.
Status readFrameInto(const Context& ctx, ByteReader& r, size_t limit, Frame& f);
Result<Frame> readFrame(const Context& ctx, ByteReader& r, size_t limit);

}  // namespace calvex::protocol
