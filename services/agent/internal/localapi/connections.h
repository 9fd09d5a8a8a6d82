// A bounded set of control connections, each served on a thread of its
// own over a net::FdStream. A connection's descriptor is closed the moment
// its handler returns,
// and its thread is joined by the next reap(), which the owner calls as soon
// as finished() turns readable; nothing waits for the next connection to
// arrive. At most `cap` connections are served at once: while full() the
// owner leaves new ones queued on the listener.
//
// add(), reap() and closeAll() are called by the owning thread only; the
// handlers run on their own threads.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "packages/core/clock.h"
#include "packages/core/context.h"
#include "packages/core/wakeup.h"
#include "packages/net/fd_stream.h"

namespace calvex::localapi {

class ConnectionSet {
 public:
  // What a handler gets: its stream, a Context that ends when the set
  // closes, and a way to say whether a request is under way (closeAll ends
  // idle connections at once and gives busy ones the grace period).
  class Connection {
   public:
    net::ByteStream& stream() const { return *stream_; }
    const Context& ctx() const { return ctx_; }
    void setBusy(bool busy);

   private:
    friend class ConnectionSet;
    ConnectionSet* set_ = nullptr;
    std::unique_ptr<net::FdStream> stream_;  // reset (closing the socket) under the set's lock
    Context ctx_;
    CancelHandle cancel_;
    bool busy_ = false;  // under the set's lock
    bool done_ = false;  // under the set's lock; stream_ is gone once set
    std::thread thread_;
  };
  using Handler = std::function<void(Connection&)>;

  // The clock times closeAll's grace period.
  static Result<std::unique_ptr<ConnectionSet>> make(size_t cap, Handler handler, const Clock& clock);
  ~ConnectionSet();  // closeAll with no grace

  bool full() const;
  // Connections not yet reaped (finished ones included until reap()).
  size_t size() const;

  // Serves fd on a new thread; the set owns fd from here on. Call only when
  // !full(). Fails (and closes fd) when no thread can be started.
  calvex::Status add(int fd);

  // Readable (POLLIN) once a connection has finished since the last reap().
  int finished() const { return wake_.fd(); }
  // Joins the threads of finished connections.
  void reap();

  // Ends idle connections now, lets busy ones finish for up to grace, then
  // cancels and ends the rest; returns when every thread is joined.
  void closeAll(Duration grace);

 private:
  ConnectionSet(size_t cap, Handler handler, const Clock& clock, Wakeup wake)
      : cap_(cap), handler_(std::move(handler)), clock_(clock), wake_(std::move(wake)) {}
  void run(Connection* c);
  bool allDone() const;  // under mu_

  const size_t cap_;
  const Handler handler_;
  const Clock& clock_;
  Wakeup wake_;
  Cancelable base_ = withCancel(Context());
  mutable std::mutex mu_;
  std::list<Connection> conns_;
  std::optional<CancelHandle> whenAllDone_;  // set while closeAll waits
};

}  // namespace calvex::localapi
