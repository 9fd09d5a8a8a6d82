// JobServer: runs the jobs the hub sends, one task per job stream.
//
// The hub opens a stream per job and writes one DISPATCH on it. The job's
// task reads it, runs the request on the engine by its kind (chat,
// embeddings, images: one function each), streams the output back as frames
// while a keepalive goes out every interval, ends with one trailer and
// closes the stream. No frame goes over the limit: an image or an embeddings
// response too big for one goes out in consecutive pieces, an error text is
// cut, and a trailer that cannot fit is replaced by an error trailer saying
// so. A dispatch whose request id is readable but whose record is not gets
// an "invalid_request" trailer naming the member; only one without a
// readable id just closes. A keepalive that cannot be written ends the job:
// the hub has reset the stream (or the session is gone), and a job whose
// engine writes nothing would otherwise wait on it for ever. The in-flight count covers every stream being
// handled, unreadable ones included; heartbeats and the local status read it.
//
// Threads: acceptJobs runs as one task per connection; job tasks run on the
// TaskGroup given at construction, whose owner waits for them before the
// JobServer goes. inflight() from any thread. onInflight is called with each
// new count from the job's task, in the order of the changes (under a lock of
// its own), so it must be short and must not block.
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
inline constexpr std::string_view kMsgJobsHeld = "node is pausing for an update";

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
            Duration keepaliveInterval, std::function<void(int64_t)> onInflight = {});
  JobServer(const JobServer&) = delete;
  JobServer& operator=(const JobServer&) = delete;

  // Starts a job task per accepted stream until accepting fails (the session
  // closed). ctx is the jobs' parent context; the connection does not end it.
  void acceptJobs(const Context& ctx, yamux::Session& session);
  // The whole life of one job stream.
  void handleJob(const Context& ctx, std::shared_ptr<yamux::Stream> stream);
  // Job streams being handled now.
  int64_t inflight() const { return inflight_.load(); }
  // While at least one hold is on, each new job stream is answered with a
  // "not_ready" trailer and not run, so the in-flight count only falls.
  // Holds nest; a release without a hold does nothing. Any thread.
  void hold();
  void release();

 private:
  struct Job;
  void runChat(Job& job);
  void runEmbeddings(Job& job);
  void runImages(Job& job);
  void countJob(int64_t delta);

  const std::shared_ptr<runtime::Engine> engine_;
  const telemetry::Logger log_;
  TaskGroup& tasks_;
  std::atomic<int64_t> inflight_{0};
  std::mutex countMu_;  // orders the changes of inflight_ and their reports
  const std::function<void(int64_t)> onInflight_;
  std::atomic<int> holds_{0};
  KeepaliveTimer keepalives_;
};

}  // namespace calvex::tunnel
