// JobServer: runs the jobs the hub sends, one task per job stream.
//
// The hub opens a stream per job and writes one DISPATCH on it. The job's
// task reads it, runs the request on the engine by its kind (chat,
// embeddings, images: one function each), streams the output back as frames
// while a keepalive goes out every interval, ends with one trailer and
// closes the stream. A keepalive that cannot be written ends the job: the hub
// has reset the stream (or the session is gone), and a job whose engine
// writes nothing would otherwise wait on it for ever. The in-flight count
// covers every stream being handled, unreadable ones included; heartbeats
// and the local status read it.
//
// Threads: acceptJobs runs as one task per connection; job tasks run on the
// TaskGroup given at construction, whose owner waits for them before the
// JobServer goes. inflight() from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "packages/core/clock.h"
#include "packages/core/context.h"
#include "packages/core/stream.h"
#include "packages/protocol/messages.h"
#include "packages/telemetry/logger.h"
#include "packages/yamux/session.h"
#include "services/agent/internal/runtime/engine/engine.h"
#include "services/agent/internal/tunnel/keepalive.h"
#include "packages/core/tasks.h"

namespace calvex::tunnel {

inline constexpr size_t kImageChunk = 65536;

// A job stream shared by the job's task, the engine's callbacks and the
// keepalive timer. Each call writes one whole frame under the lock, header and
// payload in one stream write, so frames of different writers never
// interleave.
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

// The trailer error code for an engine error.
std::string jobErrorCode(const Error& err);

class JobServer {
 public:
  JobServer(std::shared_ptr<runtime::Engine> engine, telemetry::Logger log, const Clock& clock, TaskGroup& tasks,
            Duration keepaliveInterval);
  JobServer(const JobServer&) = delete;
  JobServer& operator=(const JobServer&) = delete;

  // Starts a job task per accepted stream until accepting fails (the session
  // closed). ctx is the jobs' parent context; the connection does not end it.
  void acceptJobs(const Context& ctx, yamux::Session& session);
  // The whole life of one job stream.
  void handleJob(const Context& ctx, std::shared_ptr<yamux::Stream> stream);
  // Job streams being handled now.
  int64_t inflight() const { return inflight_.load(); }

 private:
  struct Job;
  void runChat(Job& job);
  void runEmbeddings(Job& job);
  void runImages(Job& job);

  const std::shared_ptr<runtime::Engine> engine_;
  const telemetry::Logger log_;
  TaskGroup& tasks_;
  std::atomic<int64_t> inflight_{0};
  KeepaliveTimer keepalives_;
};

}  // namespace calvex::tunnel
