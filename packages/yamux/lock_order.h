// Checks the lock order of a yamux session while tests run.
//
// session.h gives the order: session, then stream, then write; a thread may
// take a later kind than any it holds, never an earlier one nor a second of
// the same kind, and holds none while it reads or writes the connection or
// waits for the write token. OrderedMutex records which kinds the calling
// thread holds. In builds with assertions on, taking a lock out of order, or
// reaching a point marked with checkNoLocksHeld() while holding one, stops
// the program at once with a message naming both. Without assertions the
// bookkeeping compiles away.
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
