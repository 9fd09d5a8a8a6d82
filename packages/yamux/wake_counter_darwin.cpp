#if !defined(__linux__)
#include "packages/yamux/wake_counter.h"

namespace calvex::yamux {

// No futex: the standard library's wait on the counter.
void WakeCounter::sleep(std::uint32_t seen) { n_.wait(seen); }

void WakeCounter::wakeAll() { n_.notify_all(); }

}  // namespace calvex::yamux
#endif
