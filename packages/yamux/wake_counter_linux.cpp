#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>

#include "packages/yamux/wake_counter.h"

namespace calvex::yamux {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));

// A futex on the counter itself: no spinning first, unlike the standard
// library's wait, which yields the processor a few times before sleeping.
void WakeCounter::sleep(std::uint32_t seen) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&n_), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
}

void WakeCounter::wakeAll() {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&n_), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace calvex::yamux
#endif
