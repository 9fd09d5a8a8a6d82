// Addresses below the hub URL. The owner configures one URL for the hub (ws,
// wss, http or https); the connection dials it as WebSocket, every other call
// (enrollment, catalog, downloads from the hub) goes to the same host over
// plain HTTP(S).
#pragma once

#include <string>
#include <string_view>

#include "packages/core/result.h"

namespace calvex::protocol {

// The hub URL with its scheme mapped for WebSocket (ws, wss) or plain HTTP
// (http, https), its path replaced by path and its query dropped. Errors:
// "invalid hub url %q: ..." and "unsupported hub url scheme %q".
Result<std::string> toWS(std::string_view hubURL, std::string_view path);
Result<std::string> toHTTP(std::string_view hubURL, std::string_view path);

// The base the node's catalog and account requests append their paths to:
// the first "wss://" becomes "https://", then the first "ws://" becomes
// "http://", and trailing slashes go. Unlike toHTTP, whatever path and query
// the hub URL has stay.
std::string hubBaseURL(std::string_view hubURL);

}  // namespace calvex::protocol
