// The local control API: HTTP/1.1 on the unix socket "control.sock" in the
// data directory, answering GET (or HEAD) /status, /models and /account
// with one compact JSON object and a line feed. Other processes of the same
// user (`agent ctl`, and through it the menu-bar app) read it; no TCP port
// is opened.
//
// Serve runs on the caller's thread and handles each connection on a thread
// of its own. Providers are called on those threads, concurrently; the
// Context they get ends when the request's client goes away or the server
// shuts down, so a slow hub request does not hold the shutdown.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "packages/core/context.h"
#include "packages/core/result.h"
#include "services/agent/internal/localapi/records.h"

namespace calvex::localapi {

inline constexpr std::string_view kSocketName = "control.sock";
// How long a client may take to send its request headers.
inline constexpr Duration kHeaderTimeout = std::chrono::seconds(5);
// How long requests under way may finish once the server is asked to stop.
inline constexpr Duration kShutdownGrace = std::chrono::seconds(2);

using StatusProvider = std::function<localapi::Status()>;
using ModelsProvider = std::function<Result<NodeCatalog>(const Context&)>;
using AccountProvider = std::function<Result<AccountInfo>(const Context&)>;

class Server {
 public:
  // models and account may be empty: the answers are then the empty ones.
  Server(std::string socketPath, StatusProvider status, ModelsProvider models = {}, AccountProvider account = {});

  // Listens on the socket path (0600) and serves until ctx ends; then lets
  // requests under way finish for up to 2 s, removes the socket file and
  // returns success. A listen failure is returned at once. A socket file left
  // by an agent that is gone is replaced; one that a live agent still answers
  // on is left alone and gives an error.
  calvex::Status Serve(const Context& ctx);

  const std::string& socketPath() const { return path_; }

  // The bytes answered for one request (method and target as received):
  // status code, content type and body. Exposed for tests and fuzzing.
  struct Answer {
    int status = 200;
    std::string contentType;
    std::string body;
    std::string allow;  // for 405
  };
  Answer route(std::string_view method, std::string_view target, const Context& ctx) const;

 private:
  std::string path_;
  StatusProvider status_;
  ModelsProvider models_;
  AccountProvider account_;
};

}  // namespace calvex::localapi
