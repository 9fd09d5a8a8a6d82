// Job streams: the frame writer shared by a job's task, the engine's
// callbacks and the keepalive timer.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "packages/core/stream.h"
#include "packages/yamux/session.h"

namespace calvex::tunnel {

inline constexpr size_t kImageChunk = 65536;

// Each call writes one whole frame under the lock, header and payload in one
// stream write, so frames of different writers never interleave.
class LockedFrameWriter {
 public:
  explicit LockedFrameWriter(ByteWriter& w) : w_(w) {}
  // frame writes one frame (WriteData, WriteTrailer, ...) into the buffer it
  // is given; the buffered bytes then go out in one write.
  Status write(const Context& ctx, const std::function<Status(const Context&, ByteWriter&)>& frame);
  // Like write, but gives up at once (false) when another frame is being
  // written or ready() says this one would have to wait.
  Result<bool> tryWrite(const Context& ctx, const std::function<bool()>& ready,
                        const std::function<Status(const Context&, ByteWriter&)>& frame);

 private:
  std::mutex mu_;
  ByteWriter& w_;
  MemoryWriter buf_;
};

}  // namespace calvex::tunnel
