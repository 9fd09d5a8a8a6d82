// ByteStream: the connection a stream multiplexer or frame reader runs over.
//
// One reader and one writer may use a ByteStream at the same time (from two
// threads); several concurrent readers, or several concurrent writers, are
// not supported. close() may be called from any thread at any time and wakes
// both. A message-based transport (WebSocket) sends each writev() as one
// message, so callers hand a whole frame to one call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "packages/core/context.h"
#include "packages/core/result.h"

namespace calvex::net {

using Bytes = std::span<const std::uint8_t>;
using MutableBytes = std::span<std::uint8_t>;

class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // Blocks until at least one byte is read into buf (buf must not be empty).
  // Fails with kErrEOF when the peer ended the stream, with kErrClosed after
  // close(), with ctx's error when ctx ends first.
  virtual Result<std::size_t> readSome(const Context& ctx, MutableBytes buf) = 0;

  // Writes every byte of every part, in order. On failure an unknown prefix
  // may have been written; the stream is then unusable.
  virtual Status writev(const Context& ctx, std::span<const Bytes> parts) = 0;

  // Ends the connection at once (no graceful handshake). Idempotent.
  virtual void close() = 0;

  Status writeAll(const Context& ctx, Bytes data) { return writev(ctx, std::span<const Bytes>(&data, 1)); }
  // Reads exactly buf.size() bytes; kErrUnexpectedEOF when the stream ends early.
  Status readFull(const Context& ctx, MutableBytes buf);
};

}  // namespace calvex::net
