#include "packages/yamux/session.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace calvex::yamux {

namespace {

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

// Why the session ends after a failed connection write.
Error writeFailure(const Error& e) {
  return is(e, kErrConnectionWriteTimeout) ? Error(kErrConnectionWriteTimeout) : e.wrap("yamux write");
}

}  // namespace

// Judges the connection's writes by their progress. While a write is under
// way, a timer on the session's clock looks at the write time-out after the
// last progress whether anything has moved since; when nothing has, it ends
// every write with kErrConnectionWriteTimeout and the writer ends the session.
// The timer holds this object only, never the session, and never blocks.
struct Session::WriteWatch : std::enable_shared_from_this<WriteWatch> {
  WriteWatch(const Clock& c, Duration l, const Context& life) : clock(c), limit(l), writes(withCancel(life)) {}

  const Clock& clock;
  const Duration limit;
  const Cancelable writes;  // every connection write runs under writes.ctx

  std::mutex mu;  // a leaf lock: nothing else is taken while it is held
  bool writing = false;
  bool armed = false;  // a timer is pending
  SteadyTime lastProgress{};

  // A write starts (the write token is held).
  void begin() {
    SteadyTime at;
    bool arm;
    {
      std::lock_guard lk(mu);
      writing = true;
      lastProgress = clock.steadyNow();
      at = lastProgress + limit;
      arm = !std::exchange(armed, true);
    }
    if (arm) schedule(at);
  }
  // Some of it left.
  void progress() {
    std::lock_guard lk(mu);
    lastProgress = clock.steadyNow();
  }
  void end() {
    std::lock_guard lk(mu);
    writing = false;
  }

 private:
  void schedule(SteadyTime at) {
    clock.callAt(at, [self = shared_from_this()] { self->check(); });
  }
  void check() {
    SteadyTime at;
    {
      std::lock_guard lk(mu);
      if (!writing) {
        armed = false;
        return;
      }
      if (clock.steadyNow() - lastProgress >= limit) {
        armed = false;
        at = SteadyTime::max();
      } else {
        at = lastProgress + limit;
      }
    }
    if (at == SteadyTime::max()) {
      writes.cancel.cancel(Error(kErrConnectionWriteTimeout));
    } else {
      schedule(at);
    }
  }
};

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

// ---------------------------------------------------------------- Session

struct Session::Private {};

Session::Session(Private, std::unique_ptr<net::ByteStream> conn, Config cfg, bool client)
    : cfg_(cfg), clock_(cfg.clock ? *cfg.clock : realClock()), client_(client), conn_(std::move(conn)),
      life_(withCancel(Context())),
      watch_(std::make_shared<WriteWatch>(clock_, cfg_.connectionWriteTimeout, life_.ctx)),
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
  shutdown(Error(kErrSessionShutdown));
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
  for (auto& s : all) s->sessionEnded(err);
  std::lock_guard lk(wmu_);
  wcv_.notify_all();
  ctrlCv_.notify_all();
}

Error Session::sessionError() const {
  std::lock_guard lk(mu_);
  return dead_.load() ? deadErr_ : Error(kErrSessionShutdown);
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
  sending_.swap(pending_);
  wcv_.notify_all();  // the queue has room again
  lk.unlock();
  started = true;
  net::Bytes parts[3];
  std::size_t n = 0;
  if (!sending_.empty()) parts[n++] = net::Bytes(sending_);
  parts[n++] = net::Bytes(hb);
  if (!body.empty()) parts[n++] = body;
  auto st = writePieces(std::span<const net::Bytes>(parts, n));
  sending_.clear();
  {
    std::lock_guard lk2(wmu_);
    writing_ = false;
    wcv_.notify_all();
    if (!pending_.empty()) ctrlCv_.notify_one();
  }
  if (!st) {
    shutdown(writeFailure(st.error()));
    return fail(sessionError());
  }
  return ok();
}

Status Session::writePieces(std::span<const net::Bytes> parts) {
  lockorder::checkNoLocksHeld("writing the connection");
  watch_->begin();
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
    if (auto st = conn_->writev(watch_->writes.ctx, std::span<const net::Bytes>(piece, n)); !st) {
      watch_->end();
      return st;
    }
    watch_->progress();
  }
  watch_->end();
  return ok();
}

void Session::sendFinal(const Header& h) {
  lockorder::checkNoLocksHeld("waiting to write");
  auto w = withTimeout(life_.ctx, cfg_.connectionWriteTimeout, clock_);
  {
    std::unique_lock lk(wmu_);
    if (!wcv_.wait(lk, w.ctx.stopToken(), [&] { return !writing_ || dead_.load(); })) return;
    if (dead_.load()) return;
    writing_ = true;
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
    if (remoteGoAway_) return fail(Error(kErrRemoteGoAway));
    if (ctx.done()) return fail(ctx.err());
    if (nextId_ >= std::numeric_limits<std::uint32_t>::max() - 1) return fail(Error(kErrStreamsExhausted));
    std::uint32_t id = nextId_;
    nextId_ += 2;
    s = std::make_shared<Stream>(weak_from_this(), id, cfg_.maxStreamWindow, clock_);
    s->startOpening(now() + cfg_.streamOpenTimeout);
    streams_[id] = s;
    ++inflightSyn_;
  }
  queueControl({FrameType::WindowUpdate, kFlagSYN, s->id_, cfg_.maxStreamWindow - kInitialWindow});
  timersChanged();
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
  queueControl({FrameType::WindowUpdate, kFlagACK, s->id_, s->acceptWindow()});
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
  if (s->forgotten()) --inflightSyn_;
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
      if (is(got.error(), kErrEOF)) return fail(Error(kErrConnectionLost, "yamux: connection closed by peer"));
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
        if (is(st.error(), kErrConnectionLost)) {
          return fail(Error(kErrUnexpectedEOF).wrap("yamux: connection closed mid-frame"));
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
        if (is(n.error(), kErrEOF)) return fail(Error(kErrUnexpectedEOF).wrap("yamux: connection closed mid-frame"));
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
          return fail(Error(kErrProtocolError, "yamux: peer reported a protocol error"));
        case kGoAwayInternalError:
          return fail(errorf("yamux: peer reported an internal error"));
        default:
          return protocolError(Error(kErrProtocolError, fmt::format("unexpected go-away code {}", h.length)));
      }
  }
  return ok();
}

Status Session::handleStreamFrame(const Header& h) {
  const std::uint32_t id = h.streamId;
  const bool isData = h.type == FrameType::Data;
  if (id == 0) return protocolError(Error(kErrProtocolError, "yamux: stream frame for stream 0"));
  std::shared_ptr<Stream> s;
  if (h.flags & kFlagSYN) {
    bool peerParity = client_ ? id % 2 == 0 : id % 2 == 1;
    if (!peerParity) {
      return protocolError(Error(kErrProtocolError, fmt::format("yamux: peer opened stream {} of our id space", id)));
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
        s = std::make_shared<Stream>(weak_from_this(), id, cfg_.maxStreamWindow, clock_);
        streams_[id] = s;
        acceptQueue_.push_back(s);
        cv_.notify_all();
      }
    }
    // Protocol errors are raised only once the locks are released: telling
    // the peer may wait for the connection.
    if (duplicate) return protocolError(Error(kErrProtocolError, fmt::format("yamux: duplicate stream {}", id)));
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
    auto admitted = s->admitData(h.length);
    if (!admitted) return protocolError(admitted.error());
    keep = *admitted;
    // The payload is read without holding the stream's lock so readers of
    // already buffered data are not held up by the network.
    if (keep) {
      CALVEX_TRY(readPayload(h.length, payload));
    } else {
      CALVEX_TRY(discard(h.length));
    }
  }
  auto arrival = s->onFrame(h, std::move(payload), keep);
  if (arrival.violation) return protocolError(*arrival.violation);
  if (arrival.acked) {
    std::lock_guard lk(mu_);
    --inflightSyn_;
    cv_.notify_all();
  }
  if (arrival.done) forget(s.get());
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
      auto due = s->checkDeadlines(t, next);
      if (due.open) openExpired = true;
      if (due.close) expired.push_back(s);
    }
  }
  if (keepAliveExpired) {
    shutdown(Error(kErrKeepAliveTimeout));
    return t;
  }
  if (openExpired) {
    shutdown(Error(kErrOpenTimeout));
    return t;
  }
  if (sendPing) queueControl({FrameType::Ping, kFlagSYN, 0, pingId});
  for (auto& s : expired) {
    // The peer never finished its side: reset and forget the stream.
    if (s->expire()) queueControl({FrameType::WindowUpdate, kFlagRST, s->id_, 0});
    forget(s.get());
  }
  return next;
}

void Session::timersChanged() {
  std::lock_guard lk(wmu_);
  timersChanged_ = true;
  ctrlCv_.notify_one();
}

void Session::controlLoop() {
  // Wakes this thread at the next timer, on the session's clock; replaced
  // when a timer falls due before it or once it has fired.
  Cancelable alarm;
  std::optional<SteadyTime> alarmAt;
  for (;;) {
    {
      std::lock_guard lk(wmu_);
      timersChanged_ = false;
    }
    SteadyTime wake = runTimers(now());
    if (dead_.load()) return;
    if (!alarmAt || wake < *alarmAt || alarm.ctx.done()) {
      alarm = withDeadline(life_.ctx, wake, clock_);
      alarmAt = wake;
    }
    std::unique_lock lk(wmu_);
    if (dead_.load()) return;
    if (!pending_.empty() && !writing_) {
      writing_ = true;
      sending_.swap(pending_);
      wcv_.notify_all();  // the queue has room again
      lk.unlock();
      net::Bytes queued(sending_);
      auto st = writePieces(std::span<const net::Bytes>(&queued, 1));
      sending_.clear();
      if (!st) shutdown(writeFailure(st.error()));
      lk.lock();
      writing_ = false;
      wcv_.notify_all();
      continue;
    }
    ctrlCv_.wait(lk, alarm.ctx.stopToken(),
                 [&] { return dead_.load() || timersChanged_ || (!pending_.empty() && !writing_); });
  }
}

}  // namespace calvex::yamux
