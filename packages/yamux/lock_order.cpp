/*
 * In debug builds only, keeps per-thread counts of held session, stream and write locks; acquire
 * aborts on an out-of-order take, and checkNoLocksHeld aborts while any lock is held.
 */
#include "packages/yamux/lock_order.h"

#ifndef NDEBUG

#include <cstdio>
#include <cstdlib>

namespace calvex::yamux::lockorder {

namespace {

constexpr const char* kNames[] = {"session", "stream", "write"};

// Locks of each kind this thread holds.
thread_local int held[3] = {0, 0, 0};

[[noreturn]] void violation(const char* what, const char* detail) {
  std::fprintf(stderr, "yamux lock order violated: %s while holding the %s lock\n", what, detail);
  std::abort();
}

}  // namespace

void acquire(LockLevel l) {
  const int level = static_cast<int>(l);
  // Scanning from the level itself also catches a second lock of the same kind; taking the session
  // lock while holding a stream lock aborts.
  for (int i = level; i < 3; ++i) {
    if (held[i] > 0) {
      const char* what[] = {"taking the session lock", "taking a stream lock", "taking the write lock"};
      violation(what[level], kNames[i]);
    }
  }
  ++held[level];
}

void release(LockLevel l) { --held[static_cast<int>(l)]; }

void checkNoLocksHeld(const char* what) {
  for (int i = 0; i < 3; ++i) {
    if (held[i] > 0) violation(what, kNames[i]);
  }
}

}  // namespace calvex::yamux::lockorder

#endif
