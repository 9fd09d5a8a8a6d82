/*
 * Implements the per-stream half of a yamux session. The session feeds each received frame through
 * admitData and then onFrame, checks time-outs with checkDeadlines and expire, and reports its own
 * end through sessionEnded, while user threads block in read and write. Every state change is made
 * under mu_, and a later notifyAll on wake_ makes waiting waitFor loops check their conditions
 * again. Outgoing frames go to the session through queueControl or writeData. When a call makes
 * the stream Closed or Reset, that call tells the session to forget the stream, but only after mu_
 * is released.
 */
#include "packages/yamux/stream.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "packages/yamux/session.h"

namespace calvex::yamux {

Stream::Stream(std::weak_ptr<Session> s, std::uint32_t id, std::uint32_t maxWindow, const Clock& clock)
    : session_(std::move(s)), id_(id), maxWindow_(maxWindow), clock_(clock) {}

// ---------------------------------------------------------------- transitions

bool Stream::finishLocalLocked(Session& sess) {
  // Our FIN goes out as a window update with a zero increment, so it carries no data and uses no
  // window.
  sess.queueControl({FrameType::WindowUpdate, kFlagFIN, id_, 0});
  wake_.notifyAll();
  if (state_ == StreamState::RemoteClosed) {
    state_ = StreamState::Closed;
    return true;
  }
  state_ = StreamState::LocalClosed;
  // Only a half-closed stream gets a close deadline; if the peer's FIN is still missing then,
  // checkDeadlines reports it.
  closeDeadline_ = clock_.steadyNow() + sess.cfg_.streamCloseTimeout;
  sess.timersChanged();
  return false;
}

bool Stream::resetLocked() {
  // A stream that is already Closed or Reset is left alone, so a late RST does not report done a
  // second time.
  if (finalLocked()) return false;
  state_ = StreamState::Reset;
  dropBuffers();
  wake_.notifyAll();
  return true;
}

void Stream::startOpening(SteadyTime ackDeadline) {
  std::lock_guard lk(mu_);
  // Our SYN grants the whole window up front, so the receive window starts at maxWindow_ and not
  // at kInitialWindow.
  recvWindow_ = maxWindow_;
  awaitingAck_ = true;
  openDeadline_ = ackDeadline;
}

std::uint32_t Stream::acceptWindow() {
  std::lock_guard lk(mu_);
  // The grant tops recvWindow_ up until recvWindow_ plus buffered_ equals maxWindow_; for example,
  // a maxWindow_ of 1000000 with nothing buffered and a recvWindow_ of 262144 gives 737856.
  std::uint64_t target = std::uint64_t{maxWindow_} - buffered_;
  if (target <= recvWindow_) return 0;
  auto delta = static_cast<std::uint32_t>(target - recvWindow_);
  recvWindow_ += delta;
  return delta;
}

Result<bool> Stream::admitData(std::uint32_t len) {
  std::lock_guard lk(mu_);
  // This runs before the payload is read, so an oversized frame is rejected without being
  // buffered; a zero-length frame always passes.
  if (len > recvWindow_) {
    return fail(Error(kErrProtocolError,
                      fmt::format("yamux: stream {} receive window exceeded ({} > {})", id_, len, recvWindow_)));
  }
  // False tells the caller to drop the payload unread, because after close() or a reset nobody
  // will read it.
  return !readerGone_ && state_ != StreamState::Reset;
}

Stream::Arrival Stream::onFrame(const Header& h, std::vector<std::uint8_t> payload, bool kept) {
  Arrival a = applyFrame(h, std::move(payload), kept);
  // Outside the lock: the woken reader or writer does not find it held.
  if (!a.violation) wake_.notifyAll();
  return a;
}

Stream::Arrival Stream::applyFrame(const Header& h, std::vector<std::uint8_t> payload, bool kept) {
  Arrival a;
  std::lock_guard lk(mu_);
  if ((h.flags & kFlagACK) && awaitingAck_) {
    awaitingAck_ = false;
    openDeadline_.reset();
    a.acked = true;
  }
  if (h.type == FrameType::Data) {
    // The length is subtracted even when the payload is dropped, because the peer counts it
    // against its window either way.
    recvWindow_ -= h.length;  // admitData checked it
    if (kept && !readerGone_ && state_ != StreamState::Reset && !payload.empty()) {
      buffered_ += payload.size();
      chunks_.push_back(std::move(payload));
    }
  } else if (h.length > 0) {
    // The increment is summed in 64 bits, so a total past the 32-bit limit can be detected here
    // rather than wrapping around.
    sendWindow_ += h.length;
    if (sendWindow_ > std::numeric_limits<std::uint32_t>::max()) {
      a.violation = Error(kErrProtocolError, fmt::format("yamux: stream {} send window overflow", id_));
      return a;
    }
  }
  if (h.flags & kFlagFIN) {
    // A FIN in RemoteClosed or Closed is a second FIN and breaks the protocol; in Reset it is
    // ignored.
    switch (state_) {
      case StreamState::Open:
        state_ = StreamState::RemoteClosed;
        break;
      case StreamState::LocalClosed:
        state_ = StreamState::Closed;
        a.done = true;
        break;
      case StreamState::RemoteClosed:
      case StreamState::Closed:
        a.violation = Error(kErrProtocolError, fmt::format("yamux: second FIN on stream {}", id_));
        return a;
      case StreamState::Reset:
        break;
    }
  }
  // An RST is handled last, after the ACK, data and FIN carried in the same frame.
  if ((h.flags & kFlagRST) && resetLocked()) a.done = true;
  return a;
}

Stream::Due Stream::checkDeadlines(SteadyTime t, SteadyTime& next) {
  std::lock_guard lk(mu_);
  Due d;
  if (openDeadline_) {
    // Unlike the close deadline, an overdue open deadline still lowers next; it stays set until
    // forgotten() clears it.
    d.open = t >= *openDeadline_;
    next = std::min(next, *openDeadline_);
  }
  if (closeDeadline_) {
    if (t >= *closeDeadline_) {
      d.close = true;
    } else {
      next = std::min(next, *closeDeadline_);
    }
  }
  return d;
}

bool Stream::expire() {
  std::lock_guard lk(mu_);
  return resetLocked();
}

void Stream::sessionEnded(const Error& err) {
  std::lock_guard lk(mu_);
  sessionErr_ = err;
  wake_.notifyAll();
}

bool Stream::forgotten() {
  std::lock_guard lk(mu_);
  openDeadline_.reset();
  closeDeadline_.reset();
  // The exchange clears the flag, so a second call returns false.
  return std::exchange(awaitingAck_, false);
}

// ---------------------------------------------------------------- calls

template <class Pred>
Status Stream::waitFor(std::unique_lock<OrderedMutex<LockLevel::Stream>>& lk, const Context& ctx,
                       const std::optional<SteadyTime>& deadline, Pred pred) {
  for (;;) {
    if (pred()) return ok();
    if (ctx.done()) return fail(ctx.err());
    // A changed deadline wakes the wait too; the loop reads it again.
    auto dl = deadline;
    if (dl && clock_.steadyNow() >= *dl) return fail(Error(kErrTimeout));
    // The count is read while lk is still held, so any notifyAll made under mu_ after this point
    // changes it, and waitChange returns instead of sleeping through the change.
    auto seen = wake_.seen();
    if (dl) {
      // The deadline becomes a derived context whose stop token ends the wait at dl as well as on
      // ctx's cancellation.
      auto limit = withDeadline(ctx, *dl, clock_);
      lk.unlock();
      wake_.waitChange(seen, limit.ctx.stopToken());
    } else {
      lk.unlock();
      wake_.waitChange(seen, ctx.stopToken());
    }
    lk.lock();
  }
}

void Stream::dropBuffers() {
  chunks_.clear();
  // Releases the buffer capacity as well, since no further reads will use it.
  chunks_.shrink_to_fit();
  head_ = headOff_ = buffered_ = 0;
}

std::size_t Stream::buffered() const {
  std::lock_guard lk(mu_);
  return buffered_;
}

Result<std::size_t> Stream::read(const Context& ctx, net::MutableBytes buf) {
  if (buf.empty()) return std::size_t{0};
  // Held for the whole call and released after mu_: should this be the last
  // reference, the session's teardown (which locks every stream) must not
  // run while we hold our own lock.
  auto sess = session_.lock();
  std::unique_lock lk(mu_);
  auto st = waitFor(lk, ctx, readDeadline_, [&] {
    return buffered_ > 0 || remoteDoneLocked() || state_ == StreamState::Reset || sessionErr_ || readerGone_;
  });
  // Checked before the buffered data, because a reset or close() has already emptied the buffers.
  if (state_ == StreamState::Reset) return fail(Error(kErrStreamReset));
  if (readerGone_) return fail(Error(kErrStreamClosed));
  if (buffered_ > 0) {
    std::size_t n = 0;
    while (n < buf.size() && head_ < chunks_.size()) {
      auto& c = chunks_[head_];
      std::size_t take = std::min(buf.size() - n, c.size() - headOff_);
      std::memcpy(buf.data() + n, c.data() + headOff_, take);
      n += take;
      headOff_ += take;
      if (headOff_ == c.size()) {
        // Swapping with an empty vector frees a consumed chunk's memory at once; its slot stays
        // until compaction.
        std::vector<std::uint8_t>().swap(c);
        ++head_;
        headOff_ = 0;
      }
    }
    if (head_ == chunks_.size()) {
      chunks_.clear();
      head_ = 0;
    } else if (head_ > 32 && head_ * 2 > chunks_.size()) {
      chunks_.erase(chunks_.begin(), chunks_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
    buffered_ -= n;
    // Grant the peer more window once half of it can be given back, as the
    // reference implementation does; fewer, larger updates.
    if (!remoteDoneLocked() && !sessionErr_) {
      std::uint64_t target = std::uint64_t{maxWindow_} - buffered_;
      if (target > recvWindow_) {
        auto delta = static_cast<std::uint32_t>(target - recvWindow_);
        // With a maxWindow_ of 262144, an update goes out only once delta reaches 131072.
        if (delta >= maxWindow_ / 2) {
          recvWindow_ += delta;
          if (sess) sess->queueControl({FrameType::WindowUpdate, 0, id_, delta});
        }
      }
    }
    return n;
  }
  // With nothing buffered, EOF and the session's error come before the wait's own error, so a
  // finished peer reads as EOF even when the deadline has also passed.
  if (remoteDoneLocked()) return fail(Error(kErrEOF));
  if (sessionErr_) return fail(*sessionErr_);
  return fail(st.error());
}

Status Stream::write(const Context& ctx, net::Bytes data) {
  auto sess = session_.lock();
  if (!sess) return fail(Error(kErrSessionShutdown));
  std::size_t off = 0;
  while (off < data.size()) {
    std::size_t n;
    {
      std::unique_lock lk(mu_);
      auto st = waitFor(lk, ctx, writeDeadline_, [&] {
        return sendWindow_ > 0 || state_ == StreamState::Reset || localDoneLocked() || sessionErr_;
      });
      if (sessionErr_) return fail(*sessionErr_);
      if (state_ == StreamState::Reset) return fail(Error(kErrStreamReset));
      if (localDoneLocked()) return fail(Error(kErrStreamClosed));
      if (!st) return st;
      // At most the current window goes into one frame; it is reserved under mu_ before the lock
      // is dropped for the session's write.
      n = static_cast<std::size_t>(std::min<std::uint64_t>(sendWindow_, data.size() - off));
      sendWindow_ -= n;
    }
    bool started = false;
    auto st = sess->writeData(ctx, {FrameType::Data, 0, id_, static_cast<std::uint32_t>(n)},
                              data.subspan(off, n), started);
    if (!st) {
      // The window is given back only if no byte of the frame went out; once sending has started,
      // the peer counts those bytes.
      if (!started) {
        std::lock_guard lk(mu_);
        sendWindow_ += n;
      }
      return st;
    }
    off += n;
  }
  return ok();
}

std::uint64_t Stream::sendWindow() const {
  std::lock_guard lk(mu_);
  return sendWindow_;
}

Status Stream::closeWrite() {
  auto sess = session_.lock();
  if (!sess) return fail(Error(kErrSessionShutdown));
  bool done = false;
  {
    std::lock_guard lk(mu_);
    if (sessionErr_) return fail(*sessionErr_);
    if (state_ == StreamState::Reset) return fail(Error(kErrStreamReset));
    if (localDoneLocked()) return ok();
    done = finishLocalLocked(*sess);
  }
  // forget is called after mu_ is released, because the session may take stream locks itself.
  if (done) sess->forget(this);
  return ok();
}

void Stream::close() {
  auto sess = session_.lock();
  bool done = false;
  {
    std::lock_guard lk(mu_);
    readerGone_ = true;
    dropBuffers();
    wake_.notifyAll();
    // A FIN is sent only while we may still write and the session is alive; a LocalClosed stream
    // has already sent its FIN.
    if (sess && !sessionErr_ && (state_ == StreamState::Open || state_ == StreamState::RemoteClosed)) {
      done = finishLocalLocked(*sess);
    }
  }
  if (done) sess->forget(this);
}

void Stream::reset() {
  auto sess = session_.lock();
  {
    std::lock_guard lk(mu_);
    // Nothing is sent after the session has ended or when the stream is already final.
    if (sessionErr_ || !resetLocked()) return;
    if (sess) sess->queueControl({FrameType::WindowUpdate, kFlagRST, id_, 0});
  }
  if (sess) sess->forget(this);
}

void Stream::setReadDeadline(std::optional<SteadyTime> t) {
  std::lock_guard lk(mu_);
  readDeadline_ = t;
  // Waking the waiters makes waitFor read the deadline again, since it holds the deadline by
  // reference.
  wake_.notifyAll();
}

void Stream::setWriteDeadline(std::optional<SteadyTime> t) {
  std::lock_guard lk(mu_);
  writeDeadline_ = t;
  wake_.notifyAll();
}

}  // namespace calvex::yamux
