// A yamux stream seen as the plain reader and writer the frame functions use.
#pragma once

#include "packages/core/stream.h"
#include "packages/yamux/session.h"

namespace calvex::tunnel {

using StreamIO = SpanStreamAdapter<yamux::Stream>;

}  // namespace calvex::tunnel
