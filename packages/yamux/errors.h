// The ways a yamux session or stream operation fails, as recognisable kinds.
#pragma once

#include "packages/core/error.h"

namespace calvex::yamux {

// The session was closed locally (Session::close).
inline const ErrorKind kErrSessionShutdown{"session shutdown"};
// The peer broke the protocol; the session ends after telling it so.
inline const ErrorKind kErrProtocolError{"yamux protocol error"};
// The peer sent go-away: no new streams may be opened.
inline const ErrorKind kErrRemoteGoAway{"remote end is not accepting connections"};
// A stream was reset (by either side, or refused when the backlog was full).
inline const ErrorKind kErrStreamReset{"stream reset"};
// Writing after closeWrite, or reading after close.
inline const ErrorKind kErrStreamClosed{"stream closed"};
// No ping reply within the connection write timeout.
inline const ErrorKind kErrKeepAliveTimeout{"keepalive timeout"};
// The connection took nothing of a pending write for the connection write
// timeout.
inline const ErrorKind kErrConnectionWriteTimeout{"connection write timeout"};
// A stream we opened was not acknowledged within the stream open timeout.
inline const ErrorKind kErrOpenTimeout{"stream open timeout"};
// The peer closed the connection under the session (never kErrEOF, so a
// stream reader cannot mistake it for the stream's orderly end).
inline const ErrorKind kErrConnectionLost{"connection closed by peer"};
inline const ErrorKind kErrStreamsExhausted{"streams exhausted"};

}  // namespace calvex::yamux
