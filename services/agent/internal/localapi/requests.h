// Request handling of the control API: the router that turns a method and
// target into an answer, and the HTTP/1.1 exchange on one connection
// (requests read within the header time limit, answers written within the
// write time limit, keep-alive as the client asks).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "packages/core/clock.h"
#include "packages/core/context.h"
#include "packages/core/result.h"
#include "services/agent/internal/localapi/connections.h"
#include "services/agent/internal/localapi/records.h"

namespace calvex::localapi {

using StatusProvider = std::function<localapi::Status()>;
using ModelsProvider = std::function<Result<NodeCatalog>(const Context&)>;
using AccountProvider = std::function<Result<AccountInfo>(const Context&)>;

// The bytes answered for one request: status code, content type, body.
struct Answer {
  int status = 200;
  std::string contentType;
  std::string body;
  std::string allow;  // for 405
};

// GET or HEAD /status, /models, /account; 405 for other methods on them,
// 404 for any other path. Providers are called on the caller's thread; the
// models and account ones get ctx. Safe to call from several threads at
// once when the providers are.
class Router {
 public:
  // models and account may be empty: the answers are then the empty ones.
  Router(StatusProvider status, ModelsProvider models, AccountProvider account)
      : status_(std::move(status)), models_(std::move(models)), account_(std::move(account)) {}
  Answer route(std::string_view method, std::string_view target, const Context& ctx) const;

 private:
  StatusProvider status_;
  ModelsProvider models_;
  AccountProvider account_;
};

struct ExchangeLimits {
  Duration header;  // from waiting for a request to its last header byte
  Duration write;   // for writing one answer
};

// Serves requests on conn until the client closes, a limit passes, a
// request is malformed (answered 400) or conn's context ends. Deadlines are
// read on clock.
void serveConnection(ConnectionSet::Connection& conn, const Router& router, const ExchangeLimits& limits,
                     const Clock& clock);

}  // namespace calvex::localapi
