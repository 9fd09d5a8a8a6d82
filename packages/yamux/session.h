// yamux: many independent, flow-controlled byte streams over one connection.
//
// A Session runs over a net::ByteStream in the client role (opens odd stream
// ids) or the server role (even ids). Streams carry bytes in both directions,
// can be half-closed (FIN) or reset (RST), and each direction is limited by a
// receive window, so a reader that stops reading stops its writer instead of
// growing memory.
//
// Threads: each session runs one reader thread (decodes frames, fills stream
// buffers, never blocks on writing) and one control thread (sends queued
// control frames and keep-alive pings, runs the stream time-outs); a timer
// on the session's clock (Config::clock) watches the writes.
// Data frames are written by the thread calling Stream::write under the
// session's write token, header and payload gathered without copying. A
// small frame written while another write is in progress is copied into the
// session's write queue instead (bounded; a full queue makes writers wait),
// and the queue leaves with the next write. Each transport write carries at
// most 64 KiB, and the write time-out counts from the last one that
// completed: a slow link that keeps moving stays up, a stalled one does not.
//
// Locks, always taken in this order: the session's (mu_: stream table,
// accept queue, pings, go-away, the session's end), then one stream's
// (Stream::mu_: buffers, windows, state), then the write side's (wmu_: write
// token and queue). None is held while the connection is read or written or
// while a thread waits for the write token, so a slow connection never holds
// up readers, the reader thread or the timers; lock_order.h checks both rules
// in debug builds.
//
// Every blocking call takes a Context and returns its error when it ends.
// When the session ends (close, a protocol error, the connection failing, a
// keep-alive or write time-out) every blocked call returns an error.
//
// Ownership: Session and Stream are handed out as shared_ptr. A Stream keeps
// only a weak reference to its session; dropping the last Session reference
// closes the session. Close or reset every stream you are done with.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "packages/core/clock.h"
#include "packages/core/context.h"
#include "packages/core/result.h"
#include "packages/net/byte_stream.h"
#include "packages/yamux/errors.h"
#include "packages/yamux/frame.h"
#include "packages/yamux/lock_order.h"
#include "packages/yamux/stream.h"

namespace calvex::yamux {

using namespace std::chrono_literals;

struct Config {
  // Incoming streams waiting for accept(); more are refused with RST. Also
  // caps our own opened streams still waiting for the peer's ACK.
  int acceptBacklog = 256;
  bool enableKeepAlive = true;
  Duration keepAliveInterval = 30s;
  // Longest the connection may take to accept the next piece (at most
  // 64 KiB) of a pending write; a link that stops moving for this long ends
  // the session, a slow one that keeps moving does not. Also how long a ping
  // may go unanswered before the session is declared dead.
  Duration connectionWriteTimeout = 10s;
  // The receive window granted on each stream (at least 256 KiB).
  std::uint32_t maxStreamWindow = 262144;
  // A stream we opened must be acknowledged within this, else the session
  // ends (the peer is not processing frames).
  Duration streamOpenTimeout = 75s;
  // After our FIN, the peer's FIN must come within this, else the stream is
  // reset and forgotten.
  Duration streamCloseTimeout = 5min;
  // Every time-out and deadline of the session and its streams (stream
  // deadlines included) is measured on this clock; nullptr: the real one.
  // It must outlive the session.
  const Clock* clock = nullptr;
};

Status validateConfig(const Config& c);

class Session : public std::enable_shared_from_this<Session> {
 public:
  // Starts a session over conn; the session owns conn from now on.
  static Result<std::shared_ptr<Session>> client(std::unique_ptr<net::ByteStream> conn, Config cfg = {});
  static Result<std::shared_ptr<Session>> server(std::unique_ptr<net::ByteStream> conn, Config cfg = {});
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Opens a stream. Returns once the SYN is queued (without waiting for the
  // peer's ACK), blocking only while acceptBacklog opens are unacknowledged.
  Result<std::shared_ptr<Stream>> open(const Context& ctx);
  // Waits for a stream the peer opened.
  Result<std::shared_ptr<Stream>> accept(const Context& ctx);
  // Tells the peer we accept no new streams; its later opens are reset.
  Status goAway();
  // Round trip of one ping.
  Result<Duration> ping(const Context& ctx);

  // Ends the session at once: the connection is closed and every waiter
  // returns an error. Idempotent; joins the session's threads.
  void close();
  bool isClosed() const { return dead_.load(); }
  // Blocks until the session ends (or ctx does); returns why it ended.
  Error wait(const Context& ctx) const;
  std::size_t numStreams() const;
  const Config& config() const { return cfg_; }

  struct Private;
  Session(Private, std::unique_ptr<net::ByteStream> conn, Config cfg, bool client);

 private:
  friend class Stream;
  void start();
  void readerLoop();
  void controlLoop();
  Status handleFrame(const Header& h);
  Status handleStreamFrame(const Header& h);
  Status fill(std::size_t n);
  Status readPayload(std::uint32_t len, std::vector<std::uint8_t>& out);
  Status discard(std::uint32_t len);
  Status protocolError(Error e);
  // Writes parts to the connection in pieces of a bounded size, under the
  // write watch (write token held; no lock held).
  Status writePieces(std::span<const net::Bytes> parts);
  // A stream time limit was set: the control thread looks again.
  void timersChanged();
  SteadyTime now() const { return clock_.steadyNow(); }
  // Sends one frame before the session ends, waiting at most the write
  // time-out; failures are ignored.
  void sendFinal(const Header& h);

  // Ends the session with err (first cause wins). Safe from any thread.
  void shutdown(Error err);
  Error sessionError() const;
  // Queues a control frame for the next write (never blocks).
  void queueControl(const Header& h, bool droppable = false);
  // Queues (small) or writes one data frame, writing queued frames first.
  // "started" tells the caller whether any byte may have gone out.
  Status writeData(const Context& ctx, const Header& h, net::Bytes body, bool& started);
  // Removes s from the stream table (after both FINs, a reset or a time-out).
  void forget(Stream* s);
  SteadyTime runTimers(SteadyTime now);

  const Config cfg_;
  const Clock& clock_;
  const bool client_;
  std::unique_ptr<net::ByteStream> conn_;
  Cancelable life_;  // ends when the session does; bounds transport calls
  struct WriteWatch;
  const std::shared_ptr<WriteWatch> watch_;

  // Session state.
  mutable OrderedMutex<LockLevel::Session> mu_;
  mutable std::condition_variable_any cv_;  // accept queue, open slots, pings, death
  std::map<std::uint32_t, std::shared_ptr<Stream>> streams_;
  std::vector<std::shared_ptr<Stream>> acceptQueue_;
  std::size_t acceptHead_ = 0;
  std::uint32_t nextId_;
  int inflightSyn_ = 0;
  bool localGoAway_ = false;
  bool remoteGoAway_ = false;
  std::uint32_t nextPingId_ = 0;
  std::map<std::uint32_t, bool> pings_;  // id -> answered
  std::optional<std::uint32_t> keepAlivePing_;
  SteadyTime keepAliveSent_{};
  SteadyTime nextKeepAlive_{};
  Error deadErr_;
  std::atomic<bool> dead_{false};

  // Write side: the token and the control frame queue.
  OrderedMutex<LockLevel::Write> wmu_;
  std::condition_variable_any wcv_;     // token waiters
  std::condition_variable_any ctrlCv_;  // the control thread
  bool writing_ = false;
  bool timersChanged_ = false;
  std::vector<std::uint8_t> pending_;  // queued frames, in order
  std::vector<std::uint8_t> sending_;  // reused between writes

  // Reader state (reader thread only).
  std::vector<std::uint8_t> rbuf_;
  std::size_t rpos_ = 0;
  std::size_t rend_ = 0;

  std::thread reader_;
  std::thread control_;
  std::once_flag joinOnce_;
};

}  // namespace calvex::yamux
