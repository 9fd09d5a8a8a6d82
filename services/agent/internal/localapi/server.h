// The local control API: HTTP/1.1 on the unix socket "control.sock" in the
// data directory, answering GET (or HEAD) /status, /models and /account
// with one compact JSON object and a line feed. Other processes of the same
// user (`agent ctl`, and through it the menu-bar app) read it; no TCP port
// is opened.
//
// Three pieces: the Listener takes over the socket path and accepts; a
// ConnectionSet serves a bounded number of connections, each on a thread of
// its own; the Router and serveConnection (requests.h) handle the requests.
// Serve runs the accept loop on the caller's thread. Providers are called on
// the connection threads, concurrently; the Context they get ends when the
// server shuts down, so a slow hub request does not hold the shutdown.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "packages/core/clock.h"
#include "packages/core/context.h"
#include "packages/core/result.h"
#include "services/agent/internal/localapi/records.h"
#include "services/agent/internal/localapi/requests.h"

namespace calvex::localapi {

inline constexpr std::string_view kSocketName = "control.sock";
// How long a client may take to send its request headers.
inline constexpr Duration kHeaderTimeout = std::chrono::seconds(5);
// How long writing one answer may take: a client that stops reading loses
// its connection after this.
inline constexpr Duration kWriteTimeout = std::chrono::seconds(10);
// How long requests under way may finish once the server is asked to stop.
inline constexpr Duration kShutdownGrace = std::chrono::seconds(2);
// Connections served at once; more wait in the listen queue.
inline constexpr size_t kMaxConnections = 32;
// Pauses after an accept failure that passes (out of descriptors, ...):
// the first, doubled after each further failure up to the last.
inline constexpr Duration kAcceptPauseMin = std::chrono::milliseconds(5);
inline constexpr Duration kAcceptPauseMax = std::chrono::seconds(1);

struct ServerOptions {
  const Clock* clock = &realClock();  // pauses, deadlines and the shutdown grace
  Duration headerTimeout = kHeaderTimeout;
  Duration writeTimeout = kWriteTimeout;
  Duration shutdownGrace = kShutdownGrace;
  size_t maxConnections = kMaxConnections;
};

class Server {
 public:
  // models and account may be empty: the answers are then the empty ones.
  Server(std::string socketPath, StatusProvider status, ModelsProvider models = {}, AccountProvider account = {},
         ServerOptions opts = {});

  // Listens on the socket path (0600) and serves until ctx ends; then lets
  // requests under way finish for up to the shutdown grace, removes the
  // socket file and returns success. A listen failure is returned at once,
  // as is a failure of the listener itself; accept failures that pass are
  // waited out. A socket file left by an agent that is gone is replaced;
  // one that a live agent still answers on is left alone and gives an error.
  calvex::Status Serve(const Context& ctx);

  const std::string& socketPath() const { return path_; }
  const Router& router() const { return router_; }

 private:
  std::string path_;
  Router router_;
  ServerOptions opts_;
};

}  // namespace calvex::localapi
