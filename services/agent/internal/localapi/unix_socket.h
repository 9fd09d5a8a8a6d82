// Unix-domain stream sockets of the control API: the address of a socket
// path, and a connect that never waits past its deadline.
#pragma once

#include <sys/un.h>

#include <string>

#include "packages/core/clock.h"
#include "packages/core/result.h"

namespace calvex::localapi {

// The address of path; "socket path too long" when it does not fit.
Result<sockaddr_un> unixAddress(const std::string& path);

// A non-blocking, close-on-exec socket connected to path. A listener whose
// queue of waiting connections is full is tried again every few
// milliseconds (pauses on clock) until the deadline; a connect that has not
// completed by then fails with an error of kind kErrTimeout. Any other refusal
// (no such file, nobody listening) fails at once. Blocks the calling thread
// at most until the deadline.
Result<int> dialUnix(const std::string& path, SteadyTime deadline, const Clock& clock);

// Whether something accepts connections on path now: a connect that
// completes within limit. A full queue or a refusal mean no.
bool socketAnswers(const std::string& path, Duration limit);

}  // namespace calvex::localapi
