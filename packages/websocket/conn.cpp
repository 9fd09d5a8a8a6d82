#include "packages/websocket/conn.h"

#include <arpa/inet.h>
#include <poll.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "packages/core/duration.h"
#include "packages/core/wakeup.h"
#include "packages/websocket/tcp_layer.h"
#include "packages/websocket/unsent.h"

namespace calvex::websocket {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
namespace bws = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Reading stops while this much received data waits for the caller, so a
// peer cannot make us buffer without bound.
constexpr std::size_t kHighWater = 1024 * 1024;
constexpr std::size_t kChunk = 64 * 1024;
// Writes wait while this much waits for the Asio thread to send it.
constexpr std::size_t kMaxQueued = 1024 * 1024;
// Sent message buffers kept for reuse.
constexpr std::size_t kSpareBuffers = 4;
// Longest message a writer sends itself when the connection is idle;
// longer ones always go through the queue.
constexpr std::size_t kDirectMax = 16 * 1024;
// A connection that sent nothing for this long, or heard from the peer since
// it last sent, is idle: its next small message leaves on the writer's
// thread. Messages that follow each other closer than this are a burst and
// go through the queue, so the Asio thread sends while the writer works on
// the next one.
constexpr Duration kIdleAfter = std::chrono::microseconds(500);
// Room kept free in the socket's send buffer beyond twice the message
// (framing, TLS records and the kernel's own accounting), so that a direct
// send never waits for the peer.
constexpr std::size_t kDirectSlack = 4096;
// A message's WebSocket header and mask and its TLS record overhead, at most.
constexpr std::size_t kFramingMax = 64;

// Runs each function on the connection's Asio thread under its I/O lock.
// Every handler of the stream's operations is bound to it, and through them
// every intermediate step of Beast's and Asio's composed operations, so a
// writer on another thread that holds the lock finds the stream between two
// steps, exactly as a handler on the same strand would.
class LockedExecutor {
 public:
  LockedExecutor(asio::io_context::executor_type inner, std::mutex* lock) noexcept : inner_(inner), lock_(lock) {}

  asio::execution_context& query(asio::execution::context_t) const noexcept { return inner_.context(); }
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.never;
  }
  template <class F>
  void execute(F&& f) const {
    asio::require(inner_, asio::execution::blocking.never)
        .execute([lock = lock_, f = std::forward<F>(f)]() mutable {
          std::lock_guard lk(*lock);
          std::move(f)();
        });
  }
  friend bool operator==(const LockedExecutor& a, const LockedExecutor& b) noexcept { return a.lock_ == b.lock_; }
  friend bool operator!=(const LockedExecutor& a, const LockedExecutor& b) noexcept { return a.lock_ != b.lock_; }

 private:
  asio::io_context::executor_type inner_;
  std::mutex* lock_;
};

Error beastError(const beast::error_code& ec, std::string_view what) {
  return errorf("{}: {}", what, ec.message());
}

bool isIpAddress(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

struct Target {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string hostHeader;
  std::string path;
};

Result<Target> parseUrl(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return fail(errorf("invalid websocket url {:?}: {}", url, u.error().message()));
  Target t;
  std::string scheme(u->scheme());
  if (scheme == "wss") {
    t.tls = true;
  } else if (scheme != "ws") {
    return fail(errorf("unsupported websocket url scheme {:?}", scheme));
  }
  t.host = std::string(u->encoded_host_address());
  if (t.host.size() > 2 && t.host.front() == '[') t.host = t.host.substr(1, t.host.size() - 2);
  if (t.host.empty()) return fail(errorf("websocket url {:?} has no host", url));
  t.port = u->has_port() ? std::string(u->port()) : (t.tls ? "443" : "80");
  t.hostHeader = std::string(u->encoded_host_and_port());
  t.path = std::string(u->encoded_path());
  if (t.path.empty()) t.path = "/";
  if (u->has_query()) t.path += "?" + std::string(u->encoded_query());
  return t;
}

// The parts shared by plain and TLS connections; Impl<WS> adds the stream.
class ConnBase : public net::ByteStream {
 public:
  ConnBase() : exec_(io_.get_executor(), &ioMu_) {}

  // The clock that tells an idle connection from a burst of writes.
  void useClock(const Clock& clock) { clock_ = &clock; }

  void startThread() {
    thread_ = std::thread([this] { runWhileBusy(); });
  }
  void stopThread() {
    {
      std::lock_guard lk(runMu_);
      runStop_ = true;
      io_.stop();
      runCv_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
  }
  void runWhileBusy() {
    for (;;) {
      {
        std::unique_lock lk(runMu_);
        runCv_.wait(lk, [&] { return runWanted_ || runStop_; });
        if (runStop_) return;
        runWanted_ = false;
        io_.restart();  // under runMu_: stopThread's stop() is never undone
      }
      io_.run();
    }
  }
  // Every function handed to the Asio thread, and every operation started
  // from another thread, is followed by this.
  void wakeRunner() {
    std::lock_guard lk(runMu_);
    if (!runWanted_) {
      runWanted_ = true;
      runCv_.notify_one();
    }
  }

  // Hands out what the Asio thread received first. With nothing received,
  // the caller reads the socket itself when it can (readDirect: no read and
  // no send of the Asio thread in flight). It then waits for the socket,
  // not for the Asio thread, and the data lands in buf without a copy.
  // Otherwise the Asio thread reads for it.
  Result<std::size_t> readSome(const Context& ctx, net::MutableBytes buf) override {
    if (buf.empty()) return std::size_t{0};
    std::unique_ptr<Context::Registration> wakeOnCancel;
    for (;;) {
      bool drained = false;
      bool viaAsio = false;
      {
        std::unique_lock lk(mu_);
        if (buffered_ > 0) return takeBuffered(buf);
        if (closed_) return fail(Error(kErrClosed));
        if (readErr_) return fail(*readErr_);
        if (ctx.done()) return fail(ctx.err());
        if (asyncRead_) {
          readCv_.wait(lk, ctx.stopToken(), [&] { return buffered_ > 0 || readErr_ || closed_ || !asyncRead_; });
          continue;
        }
        if (sending_ && !directSend_) {
          // The Asio thread is sending: it reads too, and the I/O lock it
          // holds for each step of its sends is left to it.
          asyncRead_ = viaAsio = true;
        } else {
          drained = std::exchange(drained_, false);
        }
      }
      if (viaAsio) {
        post([this] { readNext(); });
        continue;
      }
      auto r = drained ? DirectRead{Direct::kEmpty} : readDirect(buf);
      switch (r.kind) {
        case Direct::kGot:
          return r.n;
        case Direct::kAgain:
          break;
        case Direct::kEmpty:
          if (!wakeOnCancel && ctx.stopToken().stop_possible()) {
            wakeOnCancel = ctx.onCancel([this] { wake_->signal(); });
          }
          waitReadable();
          break;
        case Direct::kQueued:
          break;  // asyncRead_ is set: the next round waits for it
      }
    }
  }

  // When nothing of ours is being sent, the message is small and the socket
  // has room for it, the caller sends it itself: no hand-off to the Asio
  // thread and no wake-up of it. Otherwise it copies the parts into one
  // message for the Asio thread and returns: the caller does not wait for
  // the socket, only for room when kMaxQueued bytes are already waiting. A
  // failed queued send shows on the next call.
  Status writev(const Context& ctx, std::span<const net::Bytes> parts) override {
    std::size_t size = 0;
    for (const auto& p : parts) size += p.size();
    if (size <= kDirectMax) {
      if (auto st = writeDirect(ctx, parts, size)) return *st;
    }
    std::vector<std::uint8_t> msg;
    {
      std::lock_guard lk(mu_);
      if (!spare_.empty()) {
        msg = std::move(spare_.back());
        spare_.pop_back();
      }
    }
    msg.clear();
    for (const auto& p : parts) msg.insert(msg.end(), p.begin(), p.end());
    bool kick = false;
    {
      std::unique_lock lk(mu_);
      writeCv_.wait(lk, ctx.stopToken(), [&] {
        return closed_ || writeErr_ || queued_ == 0 || queued_ + msg.size() <= kMaxQueued;
      });
      if (closed_) return fail(Error(kErrClosed));
      if (writeErr_) return fail(*writeErr_);
      if (ctx.done()) return fail(ctx.err());
      queued_ += msg.size();
      outbound_.push_back(std::move(msg));
      kick = !sending_;
      sending_ = true;
    }
    if (kick) post([this] { sendNext(); });
    return ok();
  }

  // The direct send of writev; nullopt when the message has to be queued.
  std::optional<Status> writeDirect(const Context& ctx, std::span<const net::Bytes> parts, std::size_t size) {
    {
      std::lock_guard lk(mu_);
      // Errors and a full queue are the queued path's to report and wait on.
      if (sending_ || closed_ || writeErr_ || ctx.done()) return std::nullopt;
      if (!heardSinceSend_ && clock_->steadyNow() - lastSend_ < kIdleAfter) return std::nullopt;
      sending_ = true;  // no queued send starts meanwhile
      directSend_ = true;
      heardSinceSend_ = false;
    }
    beast::error_code ec;
    bool sent = false;
    {
      std::lock_guard io(ioMu_);
      if (!controlReply_ && !writing_ && roomFor(size)) {
        // The send cannot be abandoned half-way: when ctx ends while the
        // peer holds it up, the connection is cut, as a cancelled dial is.
        auto cut = ctx.onCancel([this] { cutSocket(); });
        sendNow(parts, ec);
        sent = true;
      }
    }
    std::lock_guard lk(mu_);
    sending_ = false;
    directSend_ = false;
    if (!sent) return std::nullopt;
    lastSend_ = clock_->steadyNow();
    if (!ec) return ok();
    if (ctx.done()) return fail(ctx.err());
    if (closed_) return fail(Error(kErrClosed));
    if (!writeErr_) writeErr_ = beastError(ec, "websocket write");
    writeCv_.notify_all();
    return fail(*writeErr_);
  }

  // Ends the connection at once; messages still queued are dropped.
  void close() override {
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
      readCv_.notify_all();
      writeCv_.notify_all();
    }
    // Before the socket closes: a reader polling it must not see its
    // number handed to another file.
    if (wake_) wake_->signal();
    post([this] { closeSocket(); });
  }

  // Reads on the caller's thread need one; without it the Asio thread reads.
  void useWakeup(Wakeup w) { wake_ = std::move(w); }

 protected:
  enum class Direct {
    kGot,     // n bytes of a binary message are in the caller's buffer
    kAgain,   // look again: data or an error was recorded meanwhile, or a
              // message without data for the caller was read
    kEmpty,   // the socket holds nothing: wait until it is readable
    kQueued,  // the Asio thread reads (asyncRead_): wait for it
  };
  struct DirectRead {
    Direct kind;
    std::size_t n = 0;
  };
  // Starts a read of the Asio thread unless one is in flight (ioMu_ held);
  // sets asyncRead_ until it completes.
  virtual void readNext() = 0;
  // Reads on the caller's thread, or has the Asio thread read (takes ioMu_).
  virtual DirectRead readDirect(net::MutableBytes buf) = 0;
  virtual void sendNext() = 0;
  virtual void closeSocket() = 0;
  // Direct sends (ioMu_ held): whether the socket's send buffer has room
  // for a message of size bytes, and sending it on the caller's thread.
  virtual bool roomFor(std::size_t size) = 0;
  // A send other than a direct one used some of the send buffer.
  virtual void forgetRoom() = 0;
  virtual void sendNow(std::span<const net::Bytes> parts, beast::error_code& ec) = 0;
  // Ends the connection from any thread, without the I/O lock: wakes a
  // direct send the peer holds up.
  virtual void cutSocket() = 0;

  // Copies out what the Asio thread received (mu_ held, buffered_ > 0).
  std::size_t takeBuffered(net::MutableBytes buf) {
    std::size_t n = 0;
    while (n < buf.size() && !inbound_.empty()) {
      auto& c = inbound_.front();
      std::size_t take = std::min(buf.size() - n, c.size() - headOff_);
      std::memcpy(buf.data() + n, c.data() + headOff_, take);
      n += take;
      headOff_ += take;
      if (headOff_ == c.size()) {
        inbound_.pop_front();
        headOff_ = 0;
      }
    }
    buffered_ -= n;
    if (readPaused_ && buffered_ < kHighWater / 2) {
      readPaused_ = false;
      post([this] { readNext(); });
    }
    return n;
  }

  // Waits until the socket is readable or wake_ is signalled (close, the
  // reader's context ending). No lock held.
  void waitReadable() {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_->fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) > 0 && fds[1].revents) wake_->drain();
  }

  // Runs f on the Asio thread under the I/O lock.
  template <class F>
  void post(F&& f) {
    asio::post(exec_, std::forward<F>(f));
    wakeRunner();
  }

  // Runs op on the Asio thread and waits for it to call done(ec). When ctx
  // ends first, the socket is closed (the operation cannot be abandoned
  // half-way) and the wait goes on until the handler has run.
  Status runBlocking(const Context& ctx, std::function<void(std::function<void(beast::error_code)>)> op,
                     std::string_view what) {
    struct Wait {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
      beast::error_code ec;
    };
    if (ctx.done()) return fail(ctx.err());
    auto w = std::make_shared<Wait>();
    asio::post(io_, [op = std::move(op), w] {
      op([w](beast::error_code ec) {
        std::lock_guard lk(w->mu);
        w->done = true;
        w->ec = ec;
        w->cv.notify_all();
      });
    });
    wakeRunner();
    auto reg = ctx.onCancel([this] { post([this] { closeSocket(); }); });
    std::unique_lock lk(w->mu);
    w->cv.wait(lk, [&] { return w->done; });
    if (!w->ec) return ok();
    if (ctx.done()) return fail(ctx.err());
    {
      std::lock_guard clk(mu_);
      if (closed_) return fail(Error(kErrClosed));
    }
    return fail(beastError(w->ec, what));
  }

  // Called on the Asio thread with a piece of a received message (mu_ held).
  void deliverLocked(const std::uint8_t* p, std::size_t n) {
    inbound_.emplace_back(p, p + n);
    buffered_ += n;
    heardSinceSend_ = true;
    readCv_.notify_all();
  }
  // The next queued message to send (Asio thread); false when there is none
  // and sending stops until writev queues one.
  bool nextOutbound(std::vector<std::uint8_t>& out) {
    std::lock_guard lk(mu_);
    if (outbound_.empty() || closed_ || writeErr_) {
      sending_ = false;
      return false;
    }
    out = std::move(outbound_.front());
    outbound_.pop_front();
    return true;
  }
  // A message left (or failed to): its room is free again.
  void sent(std::vector<std::uint8_t>& msg, const beast::error_code& ec) {
    std::lock_guard lk(mu_);
    queued_ -= msg.size();
    lastSend_ = clock_->steadyNow();
    heardSinceSend_ = false;
    if (ec && !writeErr_) writeErr_ = beastError(ec, "websocket write");
    if (spare_.size() < kSpareBuffers && msg.capacity() <= 4 * kChunk) spare_.push_back(std::move(msg));
    msg = {};
    writeCv_.notify_all();
  }
  void readFailed(const beast::error_code& ec) {
    std::lock_guard lk(mu_);
    readFailedLocked(ec);
  }
  void readFailedLocked(const beast::error_code& ec) {
    if (!readErr_) {
      if (ec == bws::error::closed || ec == asio::error::eof || ec == ssl::error::stream_truncated) {
        readErr_ = Error(kErrEOF);
      } else {
        readErr_ = beastError(ec, "websocket read");
      }
    }
    readCv_.notify_all();
  }

  asio::io_context io_{1};
  std::thread thread_;
  // The Asio thread runs io_ only while it has work: an operation in flight
  // or a function to run. Idle, it waits on runCv_ rather than in the
  // reactor, where every packet a reader takes on its own thread would wake
  // it for nothing. A leaf lock.
  std::mutex runMu_;
  std::condition_variable runCv_;
  bool runWanted_ = false;
  bool runStop_ = false;
  // Held by the Asio thread while it runs any step of an operation on the
  // stream (exec_ takes it) and by a writer sending directly. Taken before
  // mu_, never while holding it.
  std::mutex ioMu_;
  LockedExecutor exec_;
  // A ping or close arrived and the read under way may be sending the
  // reply: direct sends wait until that read has completed (ioMu_).
  bool controlReply_ = false;
  // A send of the Asio thread is in flight (ioMu_): a message, or replies
  // a direct read could not write at once.
  bool writing_ = false;
  // Reads on the caller's thread: the socket (polled, never read, without
  // ioMu_) and what ends the wait early. Set before the first read.
  int fd_ = -1;
  std::optional<Wakeup> wake_;

  std::mutex mu_;
  // Readers wait on readCv_ and writers on writeCv_, so a sent message does
  // not wake a reader for nothing.
  std::condition_variable_any readCv_;
  std::condition_variable_any writeCv_;
  std::deque<std::vector<std::uint8_t>> inbound_;
  std::size_t headOff_ = 0;
  std::size_t buffered_ = 0;
  bool readPaused_ = false;
  bool asyncRead_ = false;  // a read of the Asio thread is asked for or in flight
  bool drained_ = false;    // the last direct read left nothing unread
  bool closed_ = false;
  std::optional<Error> readErr_;
  std::deque<std::vector<std::uint8_t>> outbound_;  // whole messages, oldest first
  std::size_t queued_ = 0;                          // bytes queued or being sent
  bool sending_ = false;                            // the Asio thread works through outbound_
  bool directSend_ = false;                         // ... or rather a writer sends directly
  std::optional<Error> writeErr_;
  std::vector<std::vector<std::uint8_t>> spare_;
  const Clock* clock_ = &realClock();
  SteadyTime lastSend_{};        // when the last message left
  bool heardSinceSend_ = false;  // a message arrived since then
};

using PlainWS = bws::stream<TcpLayer>;
using TlsWS = bws::stream<ssl::stream<TcpLayer>>;
TcpLayer& tcpOf(PlainWS& ws) { return ws.next_layer(); }
TcpLayer& tcpOf(TlsWS& ws) { return ws.next_layer().next_layer(); }

template <class WS>
class Impl final : public ConnBase {
 public:
  template <class... Args>
  explicit Impl(Args&&... args) : ws_(io_, std::forward<Args>(args)...) {}
  ~Impl() override {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      readCv_.notify_all();
      writeCv_.notify_all();
    }
    stopThread();
    closeSocket();  // the Asio thread is gone: no other user of the socket
  }

  WS& ws() { return ws_; }
  using ConnBase::runBlocking;
  using ConnBase::startThread;

  // Readies the connection for reading once the handshake is done. Reads
  // start when the reader first asks.
  void startReading() {
    fd_ = beast::get_lowest_layer(ws_).socket().native_handle();
    int sndbuf = 0;
    socklen_t len = sizeof sndbuf;
    if (::getsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &sndbuf, &len) == 0 && sndbuf > 0) sendBuffer_ = std::size_t(sndbuf);
    // Beast answers pings and closes on its own from inside a read; the
    // read's completion says that answer has gone out.
    ws_.control_callback([this](bws::frame_type kind, beast::string_view) {
      if (kind != bws::frame_type::pong) controlReply_ = true;
    });
  }

 private:
  void readNext() override {
    {
      std::lock_guard lk(mu_);
      if (closed_ || readErr_) {
        asyncRead_ = false;
        readCv_.notify_all();
        return;
      }
      asyncRead_ = true;
      drained_ = false;
    }
    if (reading_) return;
    reading_ = true;
    ws_.async_read_some(asio::buffer(chunk_), asio::bind_executor(exec_, [this](beast::error_code ec, std::size_t n) {
      reading_ = false;
      if (std::exchange(controlReply_, false)) forgetRoom();
      bool more = false;
      {
        std::lock_guard lk(mu_);
        if (ec) {
          asyncRead_ = false;
          readFailedLocked(ec);
          return;
        }
        if (n > 0 && ws_.got_binary()) deliverLocked(chunk_.data(), n);
        if (buffered_ >= kHighWater) readPaused_ = true;
        // Beside a run of queued sends this thread keeps reading (it wakes
        // for their completions anyway); otherwise the reader reads for
        // itself from now on.
        more = !readPaused_ && writing_;
        asyncRead_ = more;
        readCv_.notify_all();
      }
      if (more) readNext();
    }));
  }
  DirectRead readDirect(net::MutableBytes buf) override {
    std::lock_guard io(ioMu_);
    {
      std::lock_guard lk(mu_);
      if (buffered_ > 0 || closed_ || readErr_) return {Direct::kAgain};
      if (asyncRead_) return {Direct::kQueued};
    }
    // Beside a send of the Asio thread, a reply to a control frame written
    // from inside the read would land in the middle of that message (and
    // TLS has one output buffer): the Asio thread reads instead.
    if (!wake_ || writing_) {
      readNext();
      wakeRunner();
      return {Direct::kQueued};
    }
    // Messages that have arrived are read on into buf, until the socket
    // has nothing more: the reader then waits for it without trying first.
    auto& tcp = tcpOf(ws_);
    tcp.holdWrites(true);
    std::size_t got = 0;
    bool drained = false;
    beast::error_code ec;
    try {
      while (got < buf.size() && !ec) {
        std::size_t n = ws_.read_some(asio::buffer(buf.data() + got, buf.size() - got), ec);
        if (n > 0 && ws_.got_binary()) got += n;
      }
    } catch (const WouldBlock&) {
      drained = true;
    }
    tcp.holdWrites(false);
    if (std::exchange(controlReply_, false)) forgetRoom();
    if (tcp.hasHeld()) sendHeld();
    if (ec) readFailed(ec);  // after the data read before it
    std::lock_guard lk(mu_);
    drained_ = drained && !ec;
    if (got == 0) return {drained_ ? Direct::kEmpty : Direct::kAgain};
    heardSinceSend_ = true;
    return {Direct::kGot, got};
  }
  // Sends what the socket did not take of a direct read's replies (ioMu_
  // held), before any message: the Asio thread's sends wait for it.
  void sendHeld() {
    writing_ = true;
    auto& held = tcpOf(ws_).held();
    asio::async_write(tcpOf(ws_).next_layer(), asio::buffer(held),
                      asio::bind_executor(exec_, [this](beast::error_code ec, std::size_t) {
                        writing_ = false;
                        forgetRoom();
                        tcpOf(ws_).held().clear();
                        if (ec) {
                          std::lock_guard lk(mu_);
                          if (!writeErr_) writeErr_ = beastError(ec, "websocket write");
                          writeCv_.notify_all();
                          return;
                        }
                        sendNext();
                      }));
    wakeRunner();
  }
  void sendNext() override {
    if (writing_) return;  // replies held by a direct read go first; then this runs again
    if (!nextOutbound(current_)) return;
    writing_ = true;
    ws_.async_write(asio::buffer(current_), asio::bind_executor(exec_, [this](beast::error_code ec, std::size_t) {
      writing_ = false;
      forgetRoom();
      sent(current_, ec);
      if (!ec) sendNext();
    }));
  }
  // Asks the kernel only when the room it last reported has been used up
  // by direct sends: it counts each as twice its size plus framing, so
  // every send still finds unsent + 2 * size + kDirectSlack within the
  // buffer. Any other send forgets the figure.
  bool roomFor(std::size_t size) override {
    if (sendBuffer_ == 0) return false;
    const std::size_t need = 2 * size + kFramingMax;
    if (directRoom_ < need) {
      auto unsent = unsentBytes(beast::get_lowest_layer(ws_).socket().native_handle());
      if (!unsent || *unsent + kDirectSlack >= sendBuffer_) return false;
      directRoom_ = sendBuffer_ - *unsent - kDirectSlack;
      if (directRoom_ < need) return false;
    }
    directRoom_ -= need;
    return true;
  }
  void forgetRoom() override { directRoom_ = 0; }
  void sendNow(std::span<const net::Bytes> parts, beast::error_code& ec) override {
    direct_.clear();
    for (const auto& p : parts) direct_.emplace_back(p.data(), p.size());
    ws_.write(direct_, ec);
  }
  void cutSocket() override {
    ::shutdown(beast::get_lowest_layer(ws_).socket().native_handle(), SHUT_RDWR);
  }
  void closeSocket() override {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

  WS ws_;
  std::array<std::uint8_t, kChunk> chunk_{};
  bool reading_ = false;  // ioMu_: the Asio thread's read is in flight
  std::vector<std::uint8_t> current_;  // the message being sent
  std::vector<asio::const_buffer> direct_;  // the parts of a direct send
  std::size_t sendBuffer_ = 0;  // the socket's send buffer when connected; 0: no direct sends
  std::size_t directRoom_ = 0;  // ioMu_: room direct sends may use without asking
};

template <class WS>
void configure(WS& ws, const Target& t, const DialOptions& opts) {
  ws.read_message_max(0);  // no message size limit
  ws.auto_fragment(false);
  // A client masks what it sends in this buffer; the default 4 KiB would
  // cut every message into many small socket writes.
  ws.write_buffer_bytes(kChunk);
  ws.binary(true);
  auto headers = opts.headers;
  ws.set_option(bws::stream_base::decorator([headers](bws::request_type& req) {
    for (const auto& [k, v] : headers) req.set(k, v);
  }));
  (void)t;
}

}  // namespace

Result<std::unique_ptr<net::ByteStream>> dial(const Context& ctx, const std::string& url, const DialOptions& opts) {
  auto target = parseUrl(url);
  if (!target) return fail(target.error());
  const Target t = *target;

  // The dial's own limit: a server that accepts the connection and then
  // says nothing ends in an error (and the caller's back-off), not in a
  // wait as long as the caller's context.
  auto limit = opts.timeout > Duration::zero()
                   ? withTimeout(ctx, opts.timeout, opts.clock ? *opts.clock : realClock())
                   : withCancel(ctx);
  auto connectAndUpgrade = [&](auto& impl, auto&& tlsStep) -> Status {
    impl.useClock(opts.clock ? *opts.clock : realClock());
    impl.startThread();
    auto& ws = impl.ws();
    configure(ws, t, opts);
    // Closing the socket does not stop a name lookup; cancelling the
    // resolver does. Shared: a cancel may still be queued after the dial.
    auto resolver = std::make_shared<tcp::resolver>(ws.get_executor());
    auto stopLookup = limit.ctx.onCancel(
        [resolver, &impl] {
          asio::post(resolver->get_executor(), [resolver] { resolver->cancel(); });
          impl.wakeRunner();
        });
    bws::response_type res;
    unsigned declined = 0;  // the HTTP status of a refused upgrade
    // A cancel closes the socket on the Asio thread, which only ends the
    // step under way: each later step looks at the context first, or a
    // cancel that came between two steps would be lost and the next step
    // wait for a silent server for good.
    auto stepped = [&](beast::error_code ec) {
      return ec ? ec : limit.ctx.done() ? beast::error_code(asio::error::operation_aborted) : ec;
    };
    auto st = impl.runBlocking(
        limit.ctx,
        [&](std::function<void(beast::error_code)> done) {
          resolver->async_resolve(t.host, t.port, [&, done](beast::error_code ec, tcp::resolver::results_type r) {
            if ((ec = stepped(ec))) return done(ec);
            beast::get_lowest_layer(ws).async_connect(r, [&, done](beast::error_code ec, const tcp::endpoint&) {
              if ((ec = stepped(ec))) return done(ec);
              beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true), ec);
              tlsStep(ws, [&, done](beast::error_code ec) {
                if ((ec = stepped(ec))) return done(ec);
                ws.async_handshake(res, t.hostHeader, t.path, [&, done](beast::error_code ec) {
                  if (ec == bws::error::upgrade_declined) declined = res.result_int();
                  done(ec);
                });
              });
            });
          });
        },
        fmt::format("websocket dial {}", url));
    if (!st) {
      if (declined != 0) return fail(errorf("websocket dial {}: bad handshake: HTTP status {}", url, declined));
      if (!ctx.done() && limit.ctx.done()) {
        return fail(Error(kErrTimeout, fmt::format("websocket dial {}: no connection within {} (connect, TLS handshake, upgrade)",
                                                url, formatDuration(opts.timeout))));
      }
      return st;
    }
    if (auto w = Wakeup::open()) impl.useWakeup(std::move(*w));
    impl.startReading();
    return ok();
  };

  if (!t.tls) {
    auto impl = std::make_unique<Impl<PlainWS>>();
    CALVEX_TRY(connectAndUpgrade(*impl, [](PlainWS&, auto next) { next(beast::error_code{}); }));
    return std::unique_ptr<net::ByteStream>(std::move(impl));
  }

  auto sslCtx = std::make_shared<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  sslCtx->set_default_verify_paths(ec);
  if (ec) return fail(beastError(ec, "load system certificates"));
  if (!opts.caFile.empty()) {
    sslCtx->load_verify_file(opts.caFile, ec);
    if (ec) return fail(beastError(ec, fmt::format("load CA file {}", opts.caFile)));
  }
  sslCtx->set_verify_mode(ssl::verify_peer);
  // A direct send must never have to read: no renegotiation.
  SSL_CTX_set_options(sslCtx->native_handle(), SSL_OP_NO_RENEGOTIATION);
  auto impl = std::make_unique<Impl<TlsWS>>(*sslCtx);
  SSL* ssl = impl->ws().next_layer().native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (isIpAddress(t.host)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, t.host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, t.host.c_str());
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, t.host.c_str(), 0);
  }
  CALVEX_TRY(connectAndUpgrade(*impl, [](TlsWS& ws, auto next) {
    ws.next_layer().async_handshake(ssl::stream_base::client, [next](beast::error_code ec) { next(ec); });
  }));
  // The SSL context must outlive the stream that uses it.
  struct Owner final : net::ByteStream {
    std::shared_ptr<ssl::context> ctx;
    std::unique_ptr<Impl<TlsWS>> impl;
    Result<std::size_t> readSome(const Context& c, net::MutableBytes b) override { return impl->readSome(c, b); }
    Status writev(const Context& c, std::span<const net::Bytes> p) override { return impl->writev(c, p); }
    void close() override { impl->close(); }
  };
  auto o = std::make_unique<Owner>();
  o->ctx = sslCtx;
  o->impl = std::move(impl);
  return std::unique_ptr<net::ByteStream>(std::move(o));
}

}  // namespace calvex::websocket
