/*
 * Implements ConnectionSet. `add` starts a thread that runs the handler; when the handler returns,
 * `run` closes the stream under the lock, marks the entry done and signals the wakeup. `reap` then
 * moves done entries out under the lock and joins them outside it. `closeAll` closes idle streams
 * and waits up to the grace period, cut short once every connection is done. It then cancels and
 * closes the rest, cancels the shared base context, joins every thread and empties the list.
 */
#include "services/agent/internal/localapi/connections.h"

#include <system_error>

namespace calvex::localapi {

// The wakeup descriptor is opened first; without it no set is made.
Result<std::unique_ptr<ConnectionSet>> ConnectionSet::make(size_t cap, Handler handler, const Clock& clock) {
  auto wake = Wakeup::open();
  if (!wake) return fail(wake.error());
  return std::unique_ptr<ConnectionSet>(new ConnectionSet(cap, std::move(handler), clock, std::move(*wake)));
}

ConnectionSet::~ConnectionSet() { closeAll(Duration::zero()); }

void ConnectionSet::Connection::setBusy(bool busy) {
  std::lock_guard lk(set_->mu_);
  busy_ = busy;
}

bool ConnectionSet::full() const {
  std::lock_guard lk(mu_);
  return conns_.size() >= cap_;
}

size_t ConnectionSet::size() const {
  std::lock_guard lk(mu_);
  return conns_.size();
}

// `std::list` keeps each Connection at a fixed address through later adds and splices, so the
// pointer given to the thread stays valid. Each connection's context is a child of `base_`, so
// cancelling `base_` ends them all.
calvex::Status ConnectionSet::add(int fd) {
  std::lock_guard lk(mu_);
  Connection& c = conns_.emplace_back();
  c.set_ = this;
  c.stream_ = std::make_unique<net::FdStream>(fd);
  auto [ctx, cancel] = withCancel(base_.ctx);
  c.ctx_ = ctx;
  c.cancel_ = cancel;
  try {
    c.thread_ = std::thread(&ConnectionSet::run, this, &c);
  } catch (const std::system_error& e) {
    conns_.pop_back();  // closes fd
    return fail(errorf("start connection thread: {}", e.what()));
  }
  return ok();
}

// The handler runs without the lock; the lock is taken only for the bookkeeping after it returns.
void ConnectionSet::run(Connection* c) {
  handler_(*c);
  std::lock_guard lk(mu_);
  // Closed under the lock, so closeAll never shuts down a descriptor number
  // that has meanwhile been given to another file.
  c->stream_.reset();
  // `done_` and `busy_` change under the lock, and the signal follows, so `reap` sees the entry as
  // done once it wakes.
  c->done_ = true;
  c->busy_ = false;
  wake_.signal();
  // `whenAllDone_` is set only while `closeAll` waits; the last connection to finish ends that
  // wait early.
  if (whenAllDone_ && allDone()) whenAllDone_->cancel();
}

bool ConnectionSet::allDone() const {
  for (const auto& c : conns_) {
    if (!c.done_) return false;
  }
  return true;
}

void ConnectionSet::reap() {
  // Draining comes before the scan. A connection that finishes after the drain signals again, so
  // its finish is never lost, only left for the next reap.
  wake_.drain();
  std::list<Connection> finished;
  {
    std::lock_guard lk(mu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      auto next = std::next(it);
      if (it->done_) finished.splice(finished.end(), conns_, it);
      it = next;
    }
  }
  // Joined outside the lock because each thread's last step in `run` takes `mu_`. `finished` owns
  // the entries until then, and destroying it frees them.
  for (auto& c : finished) c.thread_.join();
}

void ConnectionSet::closeAll(Duration grace) {
  Cancelable finished = withCancel(Context());
  {
    std::lock_guard lk(mu_);
    for (auto& c : conns_) {
      if (!c.busy_ && !c.done_) c.stream_->close();  // idle keep-alive connections end now
    }
    // If nothing is running, the wait is cut short at once; otherwise `run` cancels `finished`
    // through `whenAllDone_`.
    if (allDone()) finished.cancel();
    whenAllDone_ = finished.cancel;
  }
  // Returns after `grace`, or sooner when `finished` is cancelled; with zero grace there is no
  // wait.
  if (grace > Duration::zero()) clock_.sleep(finished.ctx, grace);
  {
    std::lock_guard lk(mu_);
    whenAllDone_.reset();
    for (auto& c : conns_) {
      // Done entries are skipped because their `stream_` has already been reset.
      if (!c.done_) {
        c.cancel_.cancel();
        c.stream_->close();
      }
    }
  }
  // Also ends every connection context, since each is a child of this one.
  base_.cancel.cancel();
  // No connection is added any more: the list is only read from here on,
  // and each thread ends once its handler returns.
  for (auto& c : conns_) {
    if (c.thread_.joinable()) c.thread_.join();
  }
  std::lock_guard lk(mu_);
  // By now every thread is joined, so destroying the entries touches no running handler.
  conns_.clear();
}

}  // namespace calvex::localapi
