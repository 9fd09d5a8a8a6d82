#include "packages/core/clock.h"

namespace calvex {

const Clock& realClock() {
  static const RealClock c;
  return c;
}

}  // namespace calvex
