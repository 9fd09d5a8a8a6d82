// Job execution: one task per job stream.
#include "services/agent/internal/tunnel/jobs.h"

#include <optional>

#include "packages/protocol/control.h"
#include "services/agent/internal/runtime/errors.h"
#include "services/agent/internal/tunnel/stream_io.h"
#include "services/agent/internal/tunnel/tunnel.h"

namespace calvex::tunnel {

// The shared buffer is cleared and filled under the same lock that covers the stream write, so
// each frame reaches the stream as a single write. If the frame function fails, nothing is written
// and its status is returned unchanged.
Status LockedFrameWriter::write(const Context& ctx,
                                const std::function<Status(const Context&, ByteWriter&)>& frame) {
  std::lock_guard lk(mu_);
  buf_.bytes().clear();
  if (auto st = frame(ctx, buf_); !st) return st;
  return w_.write(ctx, buf_.bytes());
}

// try_to_lock means the keepalive timer never blocks behind a long data write. ready() is checked
// only once the lock is held, so no other frame can slip in between the window check and this
// write. The result means three things: false is "try later", an error is a failed frame or stream
// write, and true is written.
Result<bool> LockedFrameWriter::tryWrite(const Context& ctx, const std::function<bool()>& ready,
                                         const std::function<Status(const Context&, ByteWriter&)>& frame) {
  std::unique_lock lk(mu_, std::try_to_lock);
  if (!lk.owns_lock() || !ready()) return false;
  buf_.bytes().clear();
  CALVEX_TRY(frame(ctx, buf_));
  CALVEX_TRY(w_.write(ctx, buf_.bytes()));
  return true;
}

// The HTTP client-error check runs first, so an error matching both tests gets
// "unsupported_content". A model that is not loaded gets "not_ready", and everything else falls
// back to "node_error".
std::string jobErrorCode(const Error& err) {
  if (const auto* h = as<runtime::EngineHTTPError>(err); h && h->ClientError()) return "unsupported_content";
  if (is(err, runtime::ErrModelNotLoaded)) return "not_ready";
  return "node_error";
}

// Each task gets its own copy of ctx, so a job outlives this loop but not ctx. The loop returns on
// the first accept that yields no stream.
void Tunnel::acceptJobs(const Context& ctx, yamux::Session& session) {
  for (;;) {
    auto stream = session.accept(ctx);
    if (!stream) return;
    tasks_.spawn([this, ctx, s = std::move(*stream)]() mutable { handleJob(ctx, std::move(s)); });
  }
}

namespace {

// An error trailer carries only the request id, code and message. Its finish reason, optional
// field and raw field are left empty.
Status writeJobErrorW(const Context& ctx, LockedFrameWriter& w, const std::string& requestID,
                      const std::string& code, const std::string& message) {
  return w.write(ctx, [&](const Context& c, ByteWriter& bw) {
    return protocol::WriteTrailer(c, bw, requestID, "", std::nullopt, json::Raw{},
                                  protocol::JobError{code, message});
  });
}

// This is the closing trailer of embeddings and image jobs. It has finish reason "stop" and no
// error, and it is written only after every data frame went out.
Status writeStop(const Context& ctx, LockedFrameWriter& w, const std::string& requestID) {
  return w.write(ctx, [&](const Context& c, ByteWriter& bw) {
    return protocol::WriteTrailer(c, bw, requestID, "stop", std::nullopt, json::Raw{}, std::nullopt);
  });
}

}  // namespace

void Tunnel::handleJob(const Context& ctx, std::shared_ptr<yamux::Stream> stream) {
  // The count goes up before the dispatch is read, so streams with an unreadable dispatch are
  // counted too. The decrement after the lambda runs on every way out.
  inflight_.fetch_add(1);
  StreamIO io(*stream);
  // The lambda is called at once, so each early return still reaches the shared decrement and
  // close below.
  [&] {
    auto dispatch = protocol::ReadDispatch(ctx, io);
    // Without a readable dispatch there is no request id to answer with, so the stream is only
    // closed.
    if (!dispatch) {
      log_.debug("read dispatch failed", {{"err", dispatch.error()}});
      return;
    }
    const protocol::Dispatch& d = *dispatch;
    // This is a child of ctx, so cancelling the connection's context reaches the engine call. The
    // job's own context is cancelled on the way out.
    WithCancel job = withCancel(ctx);
    telemetry::Logger log = log_.with({{"request_id", d.RequestID}, {"model", d.Model}});
    LockedFrameWriter w(io);

    // Keepalives while the job runs. When a frame is being written at that
    // moment, or the hub's window could not take the keepalive whole, it is
    // tried again shortly: the timer serves every job and must not wait on
    // one.
    std::optional<KeepaliveTimer::Handle> keepalive;
    // The callback holds w and stream by reference. This holds because the handle is reset before
    // they go, and dropping the handle waits for a running send. A write error maps to kFailed
    // (this job's keepalives stop), false maps to kNotNow (retried shortly), and true maps to
    // kYes.
    keepalive.emplace(keepalives_.add([&, kctx = job.ctx] {
      auto sent = w.tryWrite(
          kctx, [&] { return stream->sendWindow() >= protocol::kKeepaliveFrameSize; },
          [](const Context& c, ByteWriter& bw) { return protocol::WriteKeepalive(c, bw); });
      if (!sent) return KeepaliveTimer::Sent::kFailed;
      return *sent ? KeepaliveTimer::Sent::kYes : KeepaliveTimer::Sent::kNotNow;
    }));

    const Context& jc = job.ctx;
    if (d.Kind == "chat") {
      if (!d.Chat) {
        (void)writeJobErrorW(jc, w, d.RequestID, "invalid_request", "missing chat request");
      } else {
        // Each content piece goes out as its own data frame as the engine produces it. A failed
        // write's status is handed back to the engine.
        runtime::DeltaFunc onContent = [&](std::string_view piece) {
          return w.write(jc, [&](const Context& c, ByteWriter& bw) { return protocol::WriteData(c, bw, piece); });
        };
        // Reasoning pieces use the same writer, so they interleave with content only at
        // whole-frame boundaries.
        runtime::DeltaFunc onReasoning = [&](std::string_view piece) {
          return w.write(jc,
                         [&](const Context& c, ByteWriter& bw) { return protocol::WriteReasoning(c, bw, piece); });
        };
        // Both callbacks run inside this call. The result's finish reason and tool calls go into
        // the trailer.
        auto res = engine_->Chat(jc, *d.Chat, onContent, onReasoning);
        if (res) {
          (void)w.write(jc, [&](const Context& c, ByteWriter& bw) {
            return protocol::WriteTrailer(c, bw, d.RequestID, res->FinishReason, std::nullopt, res->ToolCalls,
                                          std::nullopt);
          });
        } else {
          // The error is logged at debug level only; the hub learns of it through the trailer code
          // and message.
          log.debug("chat job failed", {{"err", res.error()}});
          (void)writeJobErrorW(jc, w, d.RequestID, jobErrorCode(res.error()), res.error().message());
        }
      }
    } else if (d.Kind == "embeddings") {
      if (!d.Embeddings) {
        (void)writeJobErrorW(jc, w, d.RequestID, "invalid_request", "missing embeddings request");
      } else if (auto res = engine_->Embeddings(jc, *d.Embeddings); !res) {
        (void)writeJobErrorW(jc, w, d.RequestID, jobErrorCode(res.error()), res.error().message());
      } else {
        // The whole embeddings response is encoded and sent as one data frame. The "stop" trailer
        // follows only if that write succeeded.
        std::string body = json::encode(*res);
        auto st = w.write(jc, [&](const Context& c, ByteWriter& bw) { return protocol::WriteData(c, bw, body); });
        if (st) (void)writeStop(jc, w, d.RequestID);
      }
    } else if (d.Kind == "images") {
      if (!d.Image) {
        (void)writeJobErrorW(jc, w, d.RequestID, "invalid_request", "missing image request");
      } else if (auto res = engine_->GenerateImage(jc, *d.Image); !res) {
        (void)writeJobErrorW(jc, w, d.RequestID, jobErrorCode(res.error()), res.error().message());
      } else {
        // The PNG goes out in kImageChunk pieces. For example, 150000 bytes become 65536, 65536
        // and 18928. The loop stops at the first failed write, and then no trailer is sent. An
        // empty image sends no data and only the "stop" trailer.
        std::string_view png = res->PNG;
        bool sent = true;
        for (size_t off = 0; off < png.size() && sent; off += kImageChunk) {
          std::string_view piece = png.substr(off, kImageChunk);
          sent = bool(w.write(jc, [&](const Context& c, ByteWriter& bw) { return protocol::WriteData(c, bw, piece); }));
        }
        if (sent) (void)writeStop(jc, w, d.RequestID);
      }
    } else {
      (void)writeJobErrorW(jc, w, d.RequestID, "invalid_request", "unknown job kind: " + d.Kind);
    }

    // Way out, in order: keepalives stopped, the job's context cancelled.
    keepalive.reset();
    // Cancelling after the keepalive is removed means no keepalive send is still running under
    // this context.
    job.cancel();
  }();
  // The count drops before the close, so a stream being closed is no longer reported as in flight.
  inflight_.fetch_sub(1);
  stream->close();
}

}  // namespace calvex::tunnel
