#include "packages/yamux/session.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace calvex::yamux {

namespace {

SteadyTime now() { return std::chrono::steady_clock::now(); }

constexpr std::size_t kReadBufferSize = 64 * 1024;
// Ping replies beyond this many queued frames are dropped: a peer pinging
// faster than we can write must not grow our memory.
constexpr std::size_t kMaxQueuedDroppable = 4096 * kHeaderSize;
// While a write is in progress, a data frame up to this size is copied into
// the write queue instead of waiting for its turn; the queue then leaves as
// one transport write. Under load many small frames from many streams cost
// one write, and their writers do not wait for the connection. Other frames
// are written by their caller, uncopied.
constexpr std::size_t kMaxCoalescedFrame = 16 * 1024;
// Bytes the queue may hold before small writers wait for room.
constexpr std::size_t kMaxQueuedBytes = 1024 * 1024;
// Most bytes one transport write carries. The write time-out is judged from
// the last completed write, so a link must move this much within it: 64 KiB
// in 10 s is about 52 kbit/s. Larger writes would let a slow but working
// uplink look dead (a full queue plus a large frame is over 1 MiB).
constexpr std::size_t kMaxWriteBytes = 64 * 1024;

void append(std::vector<std::uint8_t>& q, net::Bytes b) { q.insert(q.end(), b.begin(), b.end()); }

}  // namespace

Status validateConfig(const Config& c) {
  if (c.acceptBacklog <= 0) return fail(errorf("yamux config: accept backlog must be positive"));
  if (c.enableKeepAlive && c.keepAliveInterval <= Duration::zero()) {
    return fail(errorf("yamux config: keep-alive interval must be positive"));
  }
  if (c.connectionWriteTimeout <= Duration::zero()) {
    return fail(errorf("yamux config: connection write timeout must be positive"));
  }
  if (c.maxStreamWindow < kInitialWindow) {
    return fail(errorf("yamux config: max stream window must be at least {}", kInitialWindow));
  }
  if (c.streamOpenTimeout <= Duration::zero() || c.streamCloseTimeout <= Duration::zero()) {
    return fail(errorf("yamux config: stream time-outs must be positive"));
  }
  return ok();
}

// ---------------------------------------------------------------- Stream

Stream::Stream(std::weak_ptr<Session> s, std::uint32_t id, std::uint32_t maxWindow)
    : session_(std::move(s)), id_(id), maxWindow_(maxWindow) {}

template <class Pred>
Status Stream::waitFor(std::unique_lock<OrderedMutex<LockLevel::Stream>>& lk, const Context& ctx,
                       const std::optional<SteadyTime>& deadline, Pred pred) {
  for (;;) {
    if (pred()) return ok();
    if (ctx.done()) return fail(ctx.err());
    auto dl = deadline;
    auto gen = deadlineGen_;
    if (dl && now() >= *dl) return fail(Error(kTimeout));
    auto woken = [&] { return pred() || deadlineGen_ != gen; };
    if (dl) {
      cv_.wait_until(lk, ctx.stopToken(), *dl, woken);
    } else {
      cv_.wait(lk, ctx.stopToken(), woken);
    }
  }
}

void Stream::dropBuffers() {
  chunks_.clear();
  chunks_.shrink_to_fit();
  head_ = headOff_ = buffered_ = 0;
}

bool Stream::sendFINLocked(Session& sess) {
  localClosed_ = true;
  sess.queueControl({FrameType::WindowUpdate, kFlagFIN, id_, 0});
  if (remoteClosed_) return true;
  closeDeadline_ = now() + sess.cfg_.streamCloseTimeout;
  return false;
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
    return buffered_ > 0 || remoteClosed_ || reset_ || sessionDead_ || readClosed_;
  });
  if (reset_) return fail(Error(kStreamReset));
  if (readClosed_) return fail(Error(kStreamClosed));
  if (buffered_ > 0) {
    std::size_t n = 0;
    while (n < buf.size() && head_ < chunks_.size()) {
      auto& c = chunks_[head_];
      std::size_t take = std::min(buf.size() - n, c.size() - headOff_);
      std::memcpy(buf.data() + n, c.data() + headOff_, take);
      n += take;
      headOff_ += take;
      if (headOff_ == c.size()) {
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
    if (!remoteClosed_ && !sessionDead_) {
      std::uint64_t target = std::uint64_t{maxWindow_} - buffered_;
      if (target > recvWindow_) {
        auto delta = static_cast<std::uint32_t>(target - recvWindow_);
        if (delta >= maxWindow_ / 2) {
          recvWindow_ += delta;
          if (sess) sess->queueControl({FrameType::WindowUpdate, 0, id_, delta});
        }
      }
    }
    return n;
  }
  if (remoteClosed_) return fail(Error(kEOF));
  if (sessionDead_) return fail(deadErr_);
  return fail(st.error());
}

Status Stream::write(const Context& ctx, net::Bytes data) {
  auto sess = session_.lock();
  if (!sess) return fail(Error(kSessionShutdown));
  std::size_t off = 0;
  while (off < data.size()) {
    std::size_t n;
    {
      std::unique_lock lk(mu_);
      auto st = waitFor(lk, ctx, writeDeadline_,
                        [&] { return sendWindow_ > 0 || reset_ || localClosed_ || sessionDead_; });
      if (sessionDead_) return fail(deadErr_);
      if (reset_) return fail(Error(kStreamReset));
      if (localClosed_) return fail(Error(kStreamClosed));
      if (!st) return st;
      n = static_cast<std::size_t>(std::min<std::uint64_t>(sendWindow_, data.size() - off));
      sendWindow_ -= n;
    }
    bool started = false;
    auto st = sess->writeData(ctx, {FrameType::Data, 0, id_, static_cast<std::uint32_t>(n)},
                              data.subspan(off, n), started);
    if (!st) {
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
  if (!sess) return fail(Error(kSessionShutdown));
  bool forget = false;
  {
    std::lock_guard lk(mu_);
    if (sessionDead_) return fail(deadErr_);
    if (reset_) return fail(Error(kStreamReset));
    if (localClosed_) return ok();
    forget = sendFINLocked(*sess);
    cv_.notify_all();
  }
  if (forget) sess->forget(this);
  return ok();
}

void Stream::close() {
  auto sess = session_.lock();
  bool forget = false;
  {
    std::lock_guard lk(mu_);
    readClosed_ = true;
    dropBuffers();
    cv_.notify_all();
    if (!sess || sessionDead_ || reset_ || localClosed_) {
      forget = localClosed_ && remoteClosed_ && !forgotten_;
    } else {
      forget = sendFINLocked(*sess);
    }
  }
  if (forget && sess) sess->forget(this);
}

void Stream::reset() {
  auto sess = session_.lock();
  {
    std::lock_guard lk(mu_);
    if (reset_ || sessionDead_ || forgotten_) return;
    reset_ = true;
    dropBuffers();
    cv_.notify_all();
    if (sess) sess->queueControl({FrameType::WindowUpdate, kFlagRST, id_, 0});
  }
  if (sess) sess->forget(this);
}

void Stream::setReadDeadline(std::optional<SteadyTime> t) {
  std::lock_guard lk(mu_);
  readDeadline_ = t;
  ++deadlineGen_;
  cv_.notify_all();
}

void Stream::setWriteDeadline(std::optional<SteadyTime> t) {
  std::lock_guard lk(mu_);
  writeDeadline_ = t;
  ++deadlineGen_;
  cv_.notify_all();
}

// ---------------------------------------------------------------- Session

struct Session::Private {};

Session::Session(Private, std::unique_ptr<net::ByteStream> conn, Config cfg, bool client)
    : cfg_(cfg), client_(client), conn_(std::move(conn)), life_(withCancel(Context())),
      nextId_(client ? 1 : 2), rbuf_(kReadBufferSize) {
  nextKeepAlive_ = now() + cfg_.keepAliveInterval;
}

Result<std::shared_ptr<Session>> Session::client(std::unique_ptr<net::ByteStream> conn, Config cfg) {
  CALVEX_TRY(validateConfig(cfg));
  auto s = std::make_shared<Session>(Private{}, std::move(conn), cfg, true);
  s->start();
  return s;
}

Result<std::shared_ptr<Session>> Session::server(std::unique_ptr<net::ByteStream> conn, Config cfg) {
  CALVEX_TRY(validateConfig(cfg));
  auto s = std::make_shared<Session>(Private{}, std::move(conn), cfg, false);
  s->start();
  return s;
}

void Session::start() {
  reader_ = std::thread([this] { readerLoop(); });
  control_ = std::thread([this] { controlLoop(); });
}

Session::~Session() { close(); }

void Session::close() {
  shutdown(Error(kSessionShutdown));
  std::call_once(joinOnce_, [this] {
    auto self = std::this_thread::get_id();
    if (reader_.joinable()) {
      if (reader_.get_id() == self) reader_.detach(); else reader_.join();
    }
    if (control_.joinable()) {
      if (control_.get_id() == self) control_.detach(); else control_.join();
    }
  });
}

void Session::shutdown(Error err) {
  std::vector<std::shared_ptr<Stream>> all;
  {
    std::lock_guard lk(mu_);
    if (dead_.load()) return;
    deadErr_ = err;
    dead_.store(true);
    all.reserve(streams_.size());
    for (auto& [id, s] : streams_) all.push_back(std::move(s));
    streams_.clear();
    acceptQueue_.clear();
    acceptHead_ = 0;
    cv_.notify_all();
  }
  life_.cancel.cancel(err);
  conn_->close();
  for (auto& s : all) {
    std::lock_guard lk(s->mu_);
    s->sessionDead_ = true;
    s->forgotten_ = true;
    s->deadErr_ = err;
    s->cv_.notify_all();
  }
  std::lock_guard lk(wmu_);
  wcv_.notify_all();
  ctrlCv_.notify_all();
}

Error Session::sessionError() const {
  std::lock_guard lk(mu_);
  return dead_.load() ? deadErr_ : Error(kSessionShutdown);
}

Error Session::wait(const Context& ctx) const {
  std::unique_lock lk(mu_);
  cv_.wait(lk, ctx.stopToken(), [&] { return dead_.load(); });
  return dead_.load() ? deadErr_ : ctx.err();
}

std::size_t Session::numStreams() const {
  std::lock_guard lk(mu_);
  return streams_.size();
}

void Session::queueControl(const Header& h, bool droppable) {
  std::lock_guard lk(wmu_);
  if (dead_.load()) return;
  if (droppable && pending_.size() >= kMaxQueuedDroppable) return;
  auto hb = encodeHeader(h);
  append(pending_, net::Bytes(hb));
  if (!writing_) ctrlCv_.notify_one();
}

Status Session::writeData(const Context& ctx, const Header& h, net::Bytes body, bool& started) {
  started = false;
  lockorder::checkNoLocksHeld("waiting to write");
  auto hb = encodeHeader(h);
  std::unique_lock lk(wmu_);
  if (body.size() <= kMaxCoalescedFrame && writing_) {
    // The connection is busy: a small frame joins the queue, which goes out
    // as one write when the current one ends. The caller goes on at once;
    // frames keep their order.
    const std::size_t need = kHeaderSize + body.size();
    if (!wcv_.wait(lk, ctx.stopToken(),
                   [&] { return dead_.load() || pending_.size() + need <= kMaxQueuedBytes; })) {
      return fail(ctx.err());
    }
    if (dead_.load()) {
      lk.unlock();
      return fail(sessionError());
    }
    append(pending_, net::Bytes(hb));
    append(pending_, body);
    started = true;
    if (!writing_) ctrlCv_.notify_one();
    return ok();
  }
  if (!wcv_.wait(lk, ctx.stopToken(), [&] { return !writing_ || dead_.load(); })) {
    return fail(ctx.err());
  }
  if (dead_.load()) {
    lk.unlock();
    return fail(sessionError());
  }
  writing_ = true;
  lastProgress_ = now();
  sending_.swap(pending_);
  wcv_.notify_all();  // the queue has room again
  lk.unlock();
  started = true;
  net::Bytes parts[3];
  std::size_t n = 0;
  if (!sending_.empty()) parts[n++] = net::Bytes(sending_);
  parts[n++] = net::Bytes(hb);
  if (!body.empty()) parts[n++] = body;
  auto st = writePieces(std::span<const net::Bytes>(parts, n), false);
  sending_.clear();
  {
    std::lock_guard lk2(wmu_);
    writing_ = false;
    wcv_.notify_all();
    if (!pending_.empty()) ctrlCv_.notify_one();
  }
  if (!st) {
    shutdown(st.error().wrap("yamux write"));
    return fail(sessionError());
  }
  return ok();
}

Status Session::writePieces(std::span<const net::Bytes> parts, bool ownDeadline) {
  lockorder::checkNoLocksHeld("writing the connection");
  std::size_t i = 0, off = 0;
  while (i < parts.size()) {
    net::Bytes piece[4];
    std::size_t n = 0, size = 0;
    while (i < parts.size() && size < kMaxWriteBytes && n < std::size(piece)) {
      std::size_t take = std::min(parts[i].size() - off, kMaxWriteBytes - size);
      if (take > 0) piece[n++] = parts[i].subspan(off, take);
      size += take;
      off += take;
      if (off == parts[i].size()) {
        ++i;
        off = 0;
      }
    }
    if (n == 0) break;
    Status st;
    if (ownDeadline) {
      auto w = withTimeout(life_.ctx, cfg_.connectionWriteTimeout);
      st = conn_->writev(w.ctx, std::span<const net::Bytes>(piece, n));
    } else {
      st = conn_->writev(life_.ctx, std::span<const net::Bytes>(piece, n));
    }
    if (!st) return st;
    std::lock_guard lk(wmu_);
    lastProgress_ = now();
  }
  return ok();
}

void Session::sendFinal(const Header& h) {
  lockorder::checkNoLocksHeld("waiting to write");
  auto w = withTimeout(life_.ctx, cfg_.connectionWriteTimeout);
  {
    std::unique_lock lk(wmu_);
    if (!wcv_.wait(lk, w.ctx.stopToken(), [&] { return !writing_ || dead_.load(); })) return;
    if (dead_.load()) return;
    writing_ = true;
    lastProgress_ = now();
  }
  auto hb = encodeHeader(h);
  (void)conn_->writeAll(w.ctx, net::Bytes(hb));
  std::lock_guard lk(wmu_);
  writing_ = false;
  wcv_.notify_one();
}

Result<std::shared_ptr<Stream>> Session::open(const Context& ctx) {
  std::shared_ptr<Stream> s;
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, ctx.stopToken(),
             [&] { return dead_.load() || remoteGoAway_ || inflightSyn_ < cfg_.acceptBacklog; });
    if (dead_.load()) return fail(deadErr_);
    if (remoteGoAway_) return fail(Error(kRemoteGoAway));
    if (ctx.done()) return fail(ctx.err());
    if (nextId_ >= std::numeric_limits<std::uint32_t>::max() - 1) return fail(Error(kStreamsExhausted));
    std::uint32_t id = nextId_;
    nextId_ += 2;
    s = std::make_shared<Stream>(weak_from_this(), id, cfg_.maxStreamWindow);
    s->recvWindow_ = cfg_.maxStreamWindow;  // the SYN grants the difference
    s->synPending_ = true;
    s->openDeadline_ = now() + cfg_.streamOpenTimeout;
    streams_[id] = s;
    ++inflightSyn_;
  }
  queueControl({FrameType::WindowUpdate, kFlagSYN, s->id_, cfg_.maxStreamWindow - kInitialWindow});
  return s;
}

Result<std::shared_ptr<Stream>> Session::accept(const Context& ctx) {
  std::shared_ptr<Stream> s;
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, ctx.stopToken(), [&] { return dead_.load() || acceptHead_ < acceptQueue_.size(); });
    if (dead_.load()) return fail(deadErr_);
    if (acceptHead_ >= acceptQueue_.size()) return fail(ctx.err());
    s = std::move(acceptQueue_[acceptHead_++]);
    if (acceptHead_ == acceptQueue_.size()) {
      acceptQueue_.clear();
      acceptHead_ = 0;
    }
  }
  std::lock_guard lk(s->mu_);
  std::uint32_t delta = 0;
  std::uint64_t target = std::uint64_t{cfg_.maxStreamWindow} - s->buffered_;
  if (target > s->recvWindow_) delta = static_cast<std::uint32_t>(target - s->recvWindow_);
  s->recvWindow_ += delta;
  queueControl({FrameType::WindowUpdate, kFlagACK, s->id_, delta});
  return s;
}

Status Session::goAway() {
  {
    std::lock_guard lk(mu_);
    if (dead_.load()) return fail(deadErr_);
    localGoAway_ = true;
  }
  queueControl({FrameType::GoAway, 0, 0, kGoAwayNormal});
  return ok();
}

Result<Duration> Session::ping(const Context& ctx) {
  std::uint32_t id;
  {
    std::lock_guard lk(mu_);
    if (dead_.load()) return fail(deadErr_);
    id = nextPingId_++;
    pings_[id] = false;
  }
  auto start = now();
  queueControl({FrameType::Ping, kFlagSYN, 0, id});
  std::unique_lock lk(mu_);
  cv_.wait(lk, ctx.stopToken(), [&] { return dead_.load() || pings_[id]; });
  bool answered = pings_[id];
  pings_.erase(id);
  if (answered) return std::chrono::duration_cast<Duration>(now() - start);
  if (dead_.load()) return fail(deadErr_);
  return fail(ctx.err());
}

void Session::forget(Stream* s) {
  std::lock_guard lk(mu_);
  auto it = streams_.find(s->id_);
  if (it != streams_.end() && it->second.get() == s) streams_.erase(it);
  std::lock_guard slk(s->mu_);
  if (s->synPending_) {
    s->synPending_ = false;
    --inflightSyn_;
  }
  s->forgotten_ = true;
  s->openDeadline_.reset();
  s->closeDeadline_.reset();
  cv_.notify_all();
}

// ---------------------------------------------------------------- reader

void Session::readerLoop() {
  Status st = [&]() -> Status {
    for (;;) {
      CALVEX_TRY(fill(kHeaderSize));
      auto h = decodeHeader(std::span<const std::uint8_t, kHeaderSize>(rbuf_.data() + rpos_, kHeaderSize));
      if (!h) return protocolError(h.error());
      rpos_ += kHeaderSize;
      CALVEX_TRY(handleFrame(*h));
    }
  }();
  shutdown(st.error());
}

Status Session::fill(std::size_t n) {
  if (rend_ - rpos_ >= n) return ok();
  if (rbuf_.size() - rpos_ < n) {
    std::memmove(rbuf_.data(), rbuf_.data() + rpos_, rend_ - rpos_);
    rend_ -= rpos_;
    rpos_ = 0;
  }
  lockorder::checkNoLocksHeld("reading the connection");
  while (rend_ - rpos_ < n) {
    auto got = conn_->readSome(life_.ctx, net::MutableBytes(rbuf_.data() + rend_, rbuf_.size() - rend_));
    if (!got) {
      if (is(got.error(), kEOF)) return fail(Error(kConnectionLost, "yamux: connection closed by peer"));
      return fail(got.error().wrap("yamux read"));
    }
    rend_ += *got;
  }
  return ok();
}

Status Session::readPayload(std::uint32_t len, std::vector<std::uint8_t>& out) {
  out.resize(len);
  std::size_t got = std::min<std::size_t>(len, rend_ - rpos_);
  std::memcpy(out.data(), rbuf_.data() + rpos_, got);
  rpos_ += got;
  while (got < len) {
    std::size_t rem = len - got;
    if (rem < rbuf_.size() / 2) {
      // Small rest: read through the buffer so the next header comes along.
      if (auto st = fill(rem); !st) {
        if (is(st.error(), kConnectionLost)) {
          return fail(Error(kUnexpectedEOF).wrap("yamux: connection closed mid-frame"));
        }
        return st;
      }
      std::memcpy(out.data() + got, rbuf_.data() + rpos_, rem);
      rpos_ += rem;
      got += rem;
    } else {
      lockorder::checkNoLocksHeld("reading the connection");
      auto n = conn_->readSome(life_.ctx, net::MutableBytes(out.data() + got, rem));
      if (!n) {
        if (is(n.error(), kEOF)) return fail(Error(kUnexpectedEOF).wrap("yamux: connection closed mid-frame"));
        return fail(n.error().wrap("yamux read"));
      }
      got += *n;
    }
  }
  return ok();
}

Status Session::discard(std::uint32_t len) {
  std::size_t left = len;
  while (left > 0) {
    std::size_t avail = rend_ - rpos_;
    if (avail == 0) {
      CALVEX_TRY(fill(1));
      continue;
    }
    std::size_t take = std::min(avail, left);
    rpos_ += take;
    left -= take;
  }
  return ok();
}

Status Session::protocolError(Error e) {
  sendFinal({FrameType::GoAway, 0, 0, kGoAwayProtocolError});
  return fail(std::move(e));
}

Status Session::handleFrame(const Header& h) {
  switch (h.type) {
    case FrameType::Data:
    case FrameType::WindowUpdate:
      return handleStreamFrame(h);
    case FrameType::Ping:
      if (h.flags & kFlagSYN) {
        queueControl({FrameType::Ping, kFlagACK, 0, h.length}, true);
      } else if (h.flags & kFlagACK) {
        std::lock_guard lk(mu_);
        if (keepAlivePing_ && *keepAlivePing_ == h.length) keepAlivePing_.reset();
        if (auto it = pings_.find(h.length); it != pings_.end()) it->second = true;
        cv_.notify_all();
      }
      return ok();
    case FrameType::GoAway:
      switch (h.length) {
        case kGoAwayNormal: {
          std::lock_guard lk(mu_);
          remoteGoAway_ = true;
          cv_.notify_all();
          return ok();
        }
        case kGoAwayProtocolError:
          return fail(Error(kProtocolError, "yamux: peer reported a protocol error"));
        case kGoAwayInternalError:
          return fail(errorf("yamux: peer reported an internal error"));
        default:
          return protocolError(Error(kProtocolError, fmt::format("unexpected go-away code {}", h.length)));
      }
  }
  return ok();
}

Status Session::handleStreamFrame(const Header& h) {
  const std::uint32_t id = h.streamId;
  const bool isData = h.type == FrameType::Data;
  if (id == 0) return protocolError(Error(kProtocolError, "yamux: stream frame for stream 0"));
  std::shared_ptr<Stream> s;
  if (h.flags & kFlagSYN) {
    bool peerParity = client_ ? id % 2 == 0 : id % 2 == 1;
    if (!peerParity) {
      return protocolError(Error(kProtocolError, fmt::format("yamux: peer opened stream {} of our id space", id)));
    }
    bool refuse = false, duplicate = false;
    {
      std::lock_guard lk(mu_);
      if (dead_.load()) return fail(deadErr_);
      if (streams_.count(id)) {
        duplicate = true;
      } else if (localGoAway_ ||
          acceptQueue_.size() - acceptHead_ >= static_cast<std::size_t>(cfg_.acceptBacklog)) {
        refuse = true;
      } else {
        s = std::make_shared<Stream>(weak_from_this(), id, cfg_.maxStreamWindow);
        streams_[id] = s;
        acceptQueue_.push_back(s);
        cv_.notify_all();
      }
    }
    // Protocol errors are raised only once the locks are released: telling
    // the peer may wait for the connection.
    if (duplicate) return protocolError(Error(kProtocolError, fmt::format("yamux: duplicate stream {}", id)));
    if (refuse) {
      queueControl({FrameType::WindowUpdate, kFlagRST, id, 0}, true);
      return isData ? discard(h.length) : ok();
    }
  } else {
    std::lock_guard lk(mu_);
    if (auto it = streams_.find(id); it != streams_.end()) s = it->second;
  }
  if (!s) {
    // Frames still in flight for a stream we reset or forgot: drop them.
    return isData ? discard(h.length) : ok();
  }

  std::vector<std::uint8_t> payload;
  bool keep = false;
  if (isData && h.length > 0) {
    std::uint32_t window;
    {
      std::lock_guard lk(s->mu_);
      window = s->recvWindow_;
      keep = !s->readClosed_ && !s->reset_;
    }
    if (h.length > window) {
      return protocolError(Error(kProtocolError, fmt::format("yamux: stream {} receive window exceeded ({} > {})",
                                                             id, h.length, window)));
    }
    // The payload is read without holding the stream's lock so readers of
    // already buffered data are not held up by the network.
    if (keep) {
      CALVEX_TRY(readPayload(h.length, payload));
    } else {
      CALVEX_TRY(discard(h.length));
    }
  }

  bool acked = false, remove = false;
  std::optional<Error> violation;
  [&] {
    std::lock_guard lk(s->mu_);
    if (h.flags & kFlagACK) {
      if (s->synPending_) {
        s->synPending_ = false;
        s->openDeadline_.reset();
        acked = true;
      }
    }
    if (isData) {
      s->recvWindow_ -= h.length;
      if (keep && !s->readClosed_ && !s->reset_) {
        s->buffered_ += payload.size();
        s->chunks_.push_back(std::move(payload));
      }
    } else if (h.length > 0) {
      s->sendWindow_ += h.length;
      if (s->sendWindow_ > std::numeric_limits<std::uint32_t>::max()) {
        violation = Error(kProtocolError, fmt::format("yamux: stream {} send window overflow", id));
        return;
      }
    }
    if (h.flags & kFlagFIN) {
      if (s->remoteClosed_) {
        violation = Error(kProtocolError, fmt::format("yamux: second FIN on stream {}", id));
        return;
      }
      s->remoteClosed_ = true;
      if (s->localClosed_) remove = true;
    }
    if (h.flags & kFlagRST) {
      s->reset_ = true;
      s->dropBuffers();
      remove = true;
    }
    s->cv_.notify_all();
  }();
  if (violation) return protocolError(*violation);
  if (acked) {
    std::lock_guard lk(mu_);
    --inflightSyn_;
    cv_.notify_all();
  }
  if (remove) forget(s.get());
  return ok();
}

// ---------------------------------------------------------------- control

SteadyTime Session::runTimers(SteadyTime t) {
  SteadyTime next = t + std::chrono::hours(1);
  bool sendPing = false;
  std::uint32_t pingId = 0;
  std::vector<std::shared_ptr<Stream>> expired;
  bool openExpired = false;
  bool keepAliveExpired = false;
  {
    std::lock_guard lk(mu_);
    if (dead_.load()) return t;
    if (cfg_.enableKeepAlive) {
      if (keepAlivePing_) {
        if (t - keepAliveSent_ >= cfg_.connectionWriteTimeout) {
          keepAliveExpired = true;
        } else {
          next = std::min(next, keepAliveSent_ + cfg_.connectionWriteTimeout);
        }
      } else if (t >= nextKeepAlive_) {
        pingId = nextPingId_++;
        keepAlivePing_ = pingId;
        keepAliveSent_ = t;
        nextKeepAlive_ = t + cfg_.keepAliveInterval;
        sendPing = true;
        next = std::min(next, t + cfg_.connectionWriteTimeout);
      } else {
        next = std::min(next, nextKeepAlive_);
      }
    }
    for (auto& [id, s] : streams_) {
      std::lock_guard slk(s->mu_);
      if (s->openDeadline_) {
        if (t >= *s->openDeadline_) openExpired = true;
        next = std::min(next, *s->openDeadline_);
      }
      if (s->closeDeadline_) {
        if (t >= *s->closeDeadline_) {
          expired.push_back(s);
        } else {
          next = std::min(next, *s->closeDeadline_);
        }
      }
    }
  }
  if (keepAliveExpired) {
    shutdown(Error(kKeepAliveTimeout));
    return t;
  }
  if (openExpired) {
    shutdown(Error(kOpenTimeout));
    return t;
  }
  if (sendPing) queueControl({FrameType::Ping, kFlagSYN, 0, pingId});
  for (auto& s : expired) {
    // The peer never finished its side: reset and forget the stream.
    {
      std::lock_guard lk(s->mu_);
      s->reset_ = true;
      s->dropBuffers();
      s->cv_.notify_all();
    }
    queueControl({FrameType::WindowUpdate, kFlagRST, s->id_, 0});
    forget(s.get());
  }
  return next;
}

void Session::controlLoop() {
  const auto wt = cfg_.connectionWriteTimeout;
  for (;;) {
    SteadyTime t = now();
    SteadyTime wake = runTimers(t);
    std::unique_lock lk(wmu_);
    if (dead_.load()) return;
    if (writing_ && t - lastProgress_ >= wt) {
      lk.unlock();
      shutdown(Error(kConnectionWriteTimeout));
      return;
    }
    if (!pending_.empty() && !writing_) {
      writing_ = true;
      lastProgress_ = t;
      sending_.swap(pending_);
      wcv_.notify_all();  // the queue has room again
      lk.unlock();
      // This thread watches the other writers; its own pieces each carry
      // their deadline.
      net::Bytes queued(sending_);
      auto st = writePieces(std::span<const net::Bytes>(&queued, 1), true);
      sending_.clear();
      if (!st) {
        shutdown(is(st.error(), kDeadlineExceeded) ? Error(kConnectionWriteTimeout) : st.error().wrap("yamux write"));
      }
      lk.lock();
      writing_ = false;
      wcv_.notify_all();
      continue;
    }
    wake = std::min(wake, writing_ ? lastProgress_ + wt : t + wt / 2);
    wake = std::min(wake, t + wt / 2);
    ctrlCv_.wait_until(lk, life_.ctx.stopToken(), wake,
                       [&] { return dead_.load() || (!pending_.empty() && !writing_); });
  }
}

}  // namespace calvex::yamux
