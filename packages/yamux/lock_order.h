// The lock order of a yamux session, checked while tests run.
//
// A session has three kinds of lock, always taken in this order:
//   1. the session's (stream table, accept queue, pings, go-away);
//   2. one stream's (its buffers, windows, state and deadlines);
//   3. the write side's (write token, queued frames).
// A thread holding one may take a later one, never an earlier one nor a
// second of the same kind. No lock is held while the connection is read or
// written or while a thread waits for its turn to write: a writer stuck on a
// slow connection must never hold up readers, the reader thread or the
// timers.
//
// OrderedMutex records which kinds the calling thread holds. In builds with
// assertions on, taking a lock out of order, or reaching a point marked with
// checkNoLocksHeld() while holding one, stops the program at once with a
// message naming both. Without assertions the bookkeeping compiles away.
#pragma once

#include <mutex>

namespace calvex::yamux {

enum class LockLevel { Session = 0, Stream = 1, Write = 2 };

namespace lockorder {
#ifndef NDEBUG
void acquire(LockLevel l);
void release(LockLevel l);
// what names the operation, for the message.
void checkNoLocksHeld(const char* what);
#else
inline void acquire(LockLevel) {}
inline void release(LockLevel) {}
inline void checkNoLocksHeld(const char*) {}
#endif
}  // namespace lockorder

// A std::mutex that takes part in the order check; usable with lock_guard,
// unique_lock and condition_variable_any.
template <LockLevel L>
class OrderedMutex {
 public:
  void lock() {
    lockorder::acquire(L);
    m_.lock();
  }
  bool try_lock() {
    lockorder::acquire(L);
    if (m_.try_lock()) return true;
    lockorder::release(L);
    return false;
  }
  void unlock() {
    m_.unlock();
    lockorder::release(L);
  }

 private:
  std::mutex m_;
};

}  // namespace calvex::yamux
