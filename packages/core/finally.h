// Finally: runs a function when the scope ends, however it ends.
//
//   Finally cleanup{[&] { loading_.erase(id); }};
#pragma once

namespace calvex {

template <class F>
struct Finally {
  F f;
  ~Finally() { f(); }
};
template <class F>
Finally(F) -> Finally<F>;

}  // namespace calvex
