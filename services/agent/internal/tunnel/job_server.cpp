#include "services/agent/internal/tunnel/job_server.h"

#include <optional>
#include <string_view>
#include <utility>

#include "packages/core/text.h"
#include "packages/protocol/control.h"
#include "services/agent/internal/runtime/engine/errors.h"
#include "services/agent/internal/tunnel/stream_io.h"

namespace calvex::tunnel {

Status LockedFrameWriter::write(const Context& ctx,
                                const std::function<Status(const Context&, ByteWriter&)>& frame) {
  std::lock_guard lk(mu_);
  buf_.bytes().clear();
  if (auto st = frame(ctx, buf_); !st) return st;
  return w_.write(ctx, buf_.bytes());
}

Result<bool> LockedFrameWriter::tryWrite(const Context& ctx, const std::function<bool()>& ready,
                                         const std::function<Status(const Context&, ByteWriter&)>& frame) {
  std::unique_lock lk(mu_, std::try_to_lock);
  if (!lk.owns_lock() || !ready()) return false;
  buf_.bytes().clear();
  CALVEX_TRY(frame(ctx, buf_));
  CALVEX_TRY(w_.write(ctx, buf_.bytes()));
  return true;
}

namespace {

// Longest error message a trailer carries, in characters: even escaped
// throughout (6 bytes a character) the trailer fits one frame.
constexpr size_t kMaxTrailerMessage = 4096;

// The error trailer (writeJobErrorW): no finish reason, usage or tool calls.
Status writeErrorTrailer(const Context& ctx, LockedFrameWriter& out, std::string_view requestID,
                         const std::string& code, std::string_view message) {
  protocol::JobError jobError{code, std::string(truncateChars(message, kMaxTrailerMessage))};
  return out.write(ctx, [&](const Context& c, ByteWriter& w) {
    return protocol::WriteTrailer(c, w, requestID, "", std::nullopt, json::Raw{}, jobError);
  });
}

}  // namespace

std::string jobErrorCode(const Error& err) {
  if (const auto* h = as<runtime::EngineHTTPError>(err); h && h->ClientError()) return "unsupported_content";
  if (is(err, runtime::kErrModelNotLoaded)) return "not_ready";
  if (is(err, runtime::kErrInvalidRequest)) return std::string(protocol::kJobInvalidRequest);
  return "node_error";
}

// One job whose dispatch was read: what the kind functions work with.
struct JobServer::Job {
  const protocol::Dispatch& dispatch;
  const Context& ctx;  // the job's own context
  LockedFrameWriter& out;
  const telemetry::Logger& log;

  Status data(std::string_view bytes) {
    return out.write(ctx, [&](const Context& c, ByteWriter& w) { return protocol::WriteData(c, w, bytes); });
  }
  // Consecutive data frames of at most piece bytes (none for no bytes); the
  // hub joins the payloads in order. Stops at the first failed write.
  Status dataInPieces(std::string_view bytes, size_t piece) {
    for (size_t off = 0; off < bytes.size(); off += piece) {
      CALVEX_TRY(data(bytes.substr(off, piece)));
    }
    return ok();
  }
  Status reasoning(std::string_view text) {
    return out.write(ctx, [&](const Context& c, ByteWriter& w) { return protocol::WriteReasoning(c, w, text); });
  }
  Status trailer(std::string_view finishReason, const json::Raw& toolCalls) {
    auto st = out.write(ctx, [&](const Context& c, ByteWriter& w) {
      return protocol::WriteTrailer(c, w, dispatch.RequestID, finishReason, std::nullopt, toolCalls, std::nullopt);
    });
    // A trailer over the frame limit (tool calls of huge arguments) is
    // refused before anything is written; the hub is told why rather than
    // left with a job that ends in silence.
    if (!st && st.error().is(protocol::kErrFrameTooLarge)) {
      return errorTrailer(protocol::kJobNodeError,
                          fmt::format("the answer's trailer exceeds the {}-byte frame limit (tool calls of {} bytes)",
                                      protocol::kMaxJobFramePayload, toolCalls.size()));
    }
    return st;
  }
  Status errorTrailer(const std::string& code, std::string_view message) {
    return writeErrorTrailer(ctx, out, dispatch.RequestID, code, message);
  }
  Status engineFailed(const Error& err) { return errorTrailer(jobErrorCode(err), err.message()); }
};

JobServer::JobServer(std::shared_ptr<runtime::Engine> engine, telemetry::Logger log, const Clock& clock,
                     TaskGroup& tasks, Duration keepaliveInterval, std::function<void(int64_t)> onInflight)
    : engine_(std::move(engine)),
      log_(std::move(log)),
      tasks_(tasks),
      onInflight_(std::move(onInflight)),
      keepalives_(clock, keepaliveInterval, tasks) {}

void JobServer::countJob(int64_t delta) {
  std::lock_guard lk(countMu_);
  int64_t now = inflight_.fetch_add(delta) + delta;
  if (onInflight_) onInflight_(now);
}

void JobServer::hold() { holds_.fetch_add(1); }

void JobServer::release() {
  int n = holds_.load();
  while (n > 0 && !holds_.compare_exchange_weak(n, n - 1)) {
  }
}

void JobServer::acceptJobs(const Context& ctx, yamux::Session& session) {
  for (;;) {
    auto stream = session.accept(ctx);
    if (!stream) return;
    std::shared_ptr<yamux::Stream> s = std::move(*stream);
    if (auto started = tasks_.spawn([this, ctx, s]() mutable { handleJob(ctx, std::move(s)); }); !started) {
      // Out of threads: the hub sees the stream reset at once instead of a
      // job that never answers.
      log_.warn("job not started", {{"err", started.error()}});
      s->reset();
    }
  }
}

void JobServer::runChat(Job& job) {
  const auto& d = job.dispatch;
  if (!d.Chat) {
    (void)job.errorTrailer(protocol::kJobInvalidRequest, "missing chat request");
    return;
  }
  runtime::DeltaFunc onContent = [&](std::string_view piece) { return job.data(piece); };
  runtime::DeltaFunc onReasoning = [&](std::string_view piece) { return job.reasoning(piece); };
  auto res = engine_->Chat(job.ctx, *d.Chat, onContent, onReasoning);
  if (!res) {
    job.log.debug("chat job failed", {{"err", res.error()}});
    (void)job.engineFailed(res.error());
    return;
  }
  (void)job.trailer(res->FinishReason, res->ToolCalls);
}

void JobServer::runEmbeddings(Job& job) {
  const auto& d = job.dispatch;
  if (!d.Embeddings) {
    (void)job.errorTrailer(protocol::kJobInvalidRequest, "missing embeddings request");
    return;
  }
  auto res = engine_->Embeddings(job.ctx, *d.Embeddings);
  if (!res) {
    (void)job.engineFailed(res.error());
    return;
  }
  // One data frame when it fits; a larger response goes out in consecutive
  // frames of at most a frame's payload, which the hub joins in order.
  if (job.dataInPieces(json::encode(*res), protocol::kMaxJobFramePayload)) {
    (void)job.trailer(openai::kFinishStop, {});
  }
}

void JobServer::runImages(Job& job) {
  const auto& d = job.dispatch;
  if (!d.Image) {
    (void)job.errorTrailer(protocol::kJobInvalidRequest, "missing image request");
    return;
  }
  auto res = engine_->GenerateImage(job.ctx, *d.Image);
  if (!res) {
    (void)job.engineFailed(res.error());
    return;
  }
  if (job.dataInPieces(res->PNG, kImageChunk)) (void)job.trailer(openai::kFinishStop, {});
}

void JobServer::handleJob(const Context& ctx, std::shared_ptr<yamux::Stream> stream) {
  using KindFn = void (JobServer::*)(Job&);
  static constexpr std::pair<std::string_view, KindFn> kKinds[] = {
      {protocol::kKindChat, &JobServer::runChat},
      {protocol::kKindEmbeddings, &JobServer::runEmbeddings},
      {protocol::kKindImages, &JobServer::runImages},
  };

  countJob(1);
  StreamIO io(*stream);
  [&] {
    auto dispatch = protocol::ReadDispatch(ctx, io);
    if (!dispatch) {
      log_.debug("read dispatch failed", {{"err", dispatch.error()}});
      // Its id was readable: the hub learns which member it got wrong instead
      // of seeing the job vanish.
      if (const auto* bad = as<protocol::DispatchPayloadError>(dispatch.error())) {
        LockedFrameWriter out(io);
        (void)writeErrorTrailer(ctx, out, bad->RequestID, protocol::kJobInvalidRequest,
                                "invalid dispatch: " + dispatch.error().message());
      }
      return;
    }
    const protocol::Dispatch& d = *dispatch;
    Cancelable own = withCancel(ctx);
    telemetry::Logger log = log_.with({{"request_id", d.RequestID}, {"model", d.Model}});
    LockedFrameWriter out(io);
    Job job{d, own.ctx, out, log};
    // Counted before the hold is read: a drain that has seen the count at
    // zero after holding cannot miss a job that goes on to run.
    if (holds_.load() > 0) {
      (void)job.errorTrailer(protocol::kJobNotReady, std::string(kMsgJobsHeld));
      own.cancel();
      return;
    }

    // Keepalives while the job runs. When a frame is being written at that
    // moment, or the hub's window could not take the keepalive whole, it is
    // tried again shortly: the timer serves every job and must not wait on
    // one. A keepalive that cannot be written means the stream is gone (the
    // hub reset it, or the session closed): nobody can receive the answer, so
    // the job ends there, its upstream request included, even when the
    // engine has produced nothing to write for a long time.
    std::optional<KeepaliveTimer::Handle> keepalive;
    keepalive.emplace(keepalives_.add([&, kctx = own.ctx, endJob = own.cancel] {
      auto sent = out.tryWrite(
          kctx, [&] { return stream->sendWindow() >= protocol::kKeepaliveFrameSize; },
          [](const Context& c, ByteWriter& w) { return protocol::WriteKeepalive(c, w); });
      if (!sent) {
        endJob.cancel();
        return KeepaliveTimer::Sent::kFailed;
      }
      return *sent ? KeepaliveTimer::Sent::kYes : KeepaliveTimer::Sent::kNotNow;
    }));

    KindFn run = nullptr;
    for (const auto& [kind, fn] : kKinds) {
      if (d.Kind == kind) run = fn;
    }
    if (run) {
      (this->*run)(job);
    } else {
      (void)job.errorTrailer(protocol::kJobInvalidRequest, "unknown job kind: " + d.Kind);
    }

    // Way out, in order: keepalives stopped, the job's context cancelled.
    keepalive.reset();
    own.cancel();
  }();
  countJob(-1);
  stream->close();
}

}  // namespace calvex::tunnel
