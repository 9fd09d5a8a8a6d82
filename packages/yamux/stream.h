// Stream: one flow-controlled, two-way byte stream of a yamux Session.
//
// Each direction is limited by a receive window: the peer may send us at
// most recvWindow_ more bytes, we may send it at most sendWindow_, and
// reading gives window back. The stream's lifecycle, every transition made
// in stream.cpp under the stream's lock:
//
//   Open --our FIN--> LocalClosed --peer's FIN--> Closed
//   Open --peer's FIN--> RemoteClosed --our FIN--> Closed
//   Open, LocalClosed, RemoteClosed --RST sent or received, or no FIN from
//                                     the peer within the close time-out--> Reset
//
// Closed and Reset are final: the session forgets the stream when it enters
// one. Two facts run across the states: awaitingAck_ (we opened the stream
// and the peer has not acknowledged it) and readerGone_ (close() was called:
// whatever still arrives is dropped). When the session ends, sessionErr_
// says why, and every call fails with it except reading what had already
// arrived (followed by EOF when the peer had finished).
//
// Threads: any thread may call any member; one reader and one writer at a
// time. Blocking calls end with their Context, their deadline, the stream's
// reset or the session's end.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "packages/core/clock.h"
#include "packages/core/context.h"
#include "packages/core/result.h"
#include "packages/net/byte_stream.h"
#include "packages/yamux/errors.h"
#include "packages/yamux/frame.h"
#include "packages/yamux/lock_order.h"
#include "packages/yamux/wake_counter.h"

namespace calvex::yamux {

class Session;

enum class StreamState : std::uint8_t { Open, LocalClosed, RemoteClosed, Closed, Reset };

class Stream {
 public:
  std::uint32_t id() const { return id_; }

  // Reads up to buf.size() bytes (at least one), blocking until data arrives.
  // kErrEOF once the peer half-closed and everything was read; kErrStreamReset
  // after a reset; kErrTimeout after the read deadline; ctx's error.
  Result<std::size_t> read(const Context& ctx, net::MutableBytes buf);
  // Writes all of data, blocking while the peer's window is used up.
  // On failure some prefix may have been sent.
  // One writer per stream at a time.
  Status write(const Context& ctx, net::Bytes data);
  // Half-close: no more writes; the peer reads EOF. Reading goes on.
  Status closeWrite();
  // Done with the stream: half-closes it if needed and discards whatever
  // still arrives. Never blocks.
  void close();
  // Hard close: both directions end at once on both sides.
  void reset();

  // Deadlines for blocked reads / writes (nullopt: none), on the session's
  // clock (Config::clock). Changing a deadline wakes calls already waiting.
  void setReadDeadline(std::optional<SteadyTime> t);
  void setWriteDeadline(std::optional<SteadyTime> t);
  void setDeadline(std::optional<SteadyTime> t) {
    setReadDeadline(t);
    setWriteDeadline(t);
  }

  // Bytes the peer's window lets us send now without waiting.
  std::uint64_t sendWindow() const;
  // Bytes received but not yet read (for tests and diagnostics).
  std::size_t buffered() const;

  Stream(std::weak_ptr<Session> s, std::uint32_t id, std::uint32_t maxWindow, const Clock& clock);

 private:
  friend class Session;

  // What one received frame did to the stream.
  struct Arrival {
    bool acked = false;  // it acknowledged our open
    bool done = false;   // the stream became final: the session forgets it
    std::optional<Error> violation;  // the peer broke the protocol
  };
  // Which of the stream's time limits have passed.
  struct Due {
    bool open = false;   // no ACK within the open time-out
    bool close = false;  // no FIN from the peer within the close time-out
  };

  // Called by the session; each takes the stream's lock.
  //
  // A stream we open: our SYN grants the whole window at once, and the
  // peer must acknowledge it by ackDeadline.
  void startOpening(SteadyTime ackDeadline);
  // A stream the peer opened is accepted: the window increment to send
  // with our ACK (the peer starts from kInitialWindow).
  std::uint32_t acceptWindow();
  // Before a data frame's payload is read: fails when it exceeds the
  // receive window; false when the payload is to be dropped unread.
  Result<bool> admitData(std::uint32_t len);
  // Applies a received data or window update frame (flags, window, payload
  // if kept).
  Arrival onFrame(const Header& h, std::vector<std::uint8_t> payload, bool kept);
  Arrival applyFrame(const Header& h, std::vector<std::uint8_t> payload, bool kept);
  // Checks the open and close time-outs at t; lowers next to the earliest
  // one still ahead.
  Due checkDeadlines(SteadyTime t, SteadyTime& next);
  // The close time-out passed: true when this reset the stream.
  bool expire();
  // The session ended with err: waiters wake and fail with it.
  void sessionEnded(const Error& err);
  // The session took the stream out of its table: true when it still
  // counted as an open waiting for its ACK.
  bool forgotten();

  // Transitions and helpers; mu_ held.
  //
  // Queues our FIN (state Open or RemoteClosed); true when the stream is
  // now Closed.
  bool finishLocalLocked(Session& sess);
  // Resets the stream unless it is final already; true when it did.
  bool resetLocked();
  bool localDoneLocked() const { return state_ == StreamState::LocalClosed || state_ == StreamState::Closed; }
  bool remoteDoneLocked() const { return state_ == StreamState::RemoteClosed || state_ == StreamState::Closed; }
  bool finalLocked() const { return state_ == StreamState::Closed || state_ == StreamState::Reset; }
  // Waits until pred() holds; fails with ctx's error or kErrTimeout when the
  // deadline (re-read after every change) passes first.
  template <class Pred>
  Status waitFor(std::unique_lock<OrderedMutex<LockLevel::Stream>>& lk, const Context& ctx,
                 const std::optional<SteadyTime>& deadline, Pred pred);
  void dropBuffers();

  const std::weak_ptr<Session> session_;
  const std::uint32_t id_;
  const std::uint32_t maxWindow_;
  const Clock& clock_;

  mutable OrderedMutex<LockLevel::Stream> mu_;
  WakeCounter wake_;  // blocked reads and writes wait on it
  StreamState state_ = StreamState::Open;
  bool awaitingAck_ = false;
  bool readerGone_ = false;
  std::optional<Error> sessionErr_;
  // Received payloads in order; chunks_[head_] is read from offset headOff_.
  std::vector<std::vector<std::uint8_t>> chunks_;
  std::size_t head_ = 0;
  std::size_t headOff_ = 0;
  std::size_t buffered_ = 0;
  std::uint32_t recvWindow_ = kInitialWindow;  // what the peer may still send us
  std::uint64_t sendWindow_ = kInitialWindow;  // what we may still send
  std::optional<SteadyTime> readDeadline_;
  std::optional<SteadyTime> writeDeadline_;
  std::optional<SteadyTime> openDeadline_;
  std::optional<SteadyTime> closeDeadline_;
};

}  // namespace calvex::yamux
