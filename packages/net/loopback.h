// freeLoopbackPort: a TCP port on 127.0.0.1 that nothing listens on now.
//
// Found by binding port 0 and letting it go, so it is not reserved once
// returned: whoever listens on it next may lose a race for it and should be
// ready to try another.
#pragma once

#include "packages/core/result.h"

namespace calvex::net {

Result<int> freeLoopbackPort();

}  // namespace calvex::net
