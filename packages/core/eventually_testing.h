// eventually: waits for a condition that other threads or processes make
// true, looking every 5 ms for up to limit (30 s unless given). True once it
// holds. For real processes and sockets only: what a FakeClock drives is
// waited for through the clock instead.
#pragma once

#include <chrono>
#include <thread>

namespace calvex {

template <class Pred>
bool eventually(Pred p, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  constexpr std::chrono::milliseconds kStep{5};
  for (auto waited = std::chrono::milliseconds::zero(); waited < limit; waited += kStep) {
    if (p()) return true;
    std::this_thread::sleep_for(kStep);
  }
  return p();
}

}  // namespace calvex
