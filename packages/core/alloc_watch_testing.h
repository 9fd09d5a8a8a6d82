// AllocWatch: what this thread allocates with operator new while a watch
// runs: the number of calls, the bytes and the largest single allocation.
//
// The header replaces the global operator new and delete (they only count
// when a watch runs, and otherwise take the memory from malloc), so a program
// includes it in exactly one of its files.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

namespace calvex {

namespace detail {
struct AllocCounts {
  bool on = false;
  size_t calls = 0;
  size_t bytes = 0;
  size_t largest = 0;
};
inline thread_local AllocCounts allocCounts;
}  // namespace detail

class AllocWatch {
 public:
  AllocWatch() { detail::allocCounts = detail::AllocCounts{.on = true}; }
  ~AllocWatch() { stop(); }
  AllocWatch(const AllocWatch&) = delete;
  AllocWatch& operator=(const AllocWatch&) = delete;

  // Ends the counting before the watch goes.
  void stop() { detail::allocCounts.on = false; }
  size_t calls() const { return detail::allocCounts.calls; }
  size_t bytes() const { return detail::allocCounts.bytes; }
  size_t largest() const { return detail::allocCounts.largest; }
};

}  // namespace calvex

// GCC 12 takes free() in a replaced operator delete for a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(size_t n) {
  auto& c = calvex::detail::allocCounts;
  if (c.on) {
    ++c.calls;
    c.bytes += n;
    if (n > c.largest) c.largest = n;
  }
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
