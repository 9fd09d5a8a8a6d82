/*
 * Implements the `agent ctl` side of the local API. `getUnix` dials the socket under one deadline,
 * sends a single HTTP/1.1 GET with `Connection: close`, and has Beast read the response through a
 * BeastStream over the socket's FdStream, returning the body whatever its status. `getJSON`
 * decodes that body into a record, and each Fetch function only picks the path and the time limit.
 * Timeouts, from dialing or from I/O, become one kErrTimeout error; other failures are prefixed
 * with a description of the request.
 */
#include "services/agent/internal/localapi/client.h"

#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "packages/net/fd_stream.h"
#include "services/agent/internal/localapi/beast_stream.h"
#include "services/agent/internal/localapi/unix_socket.h"

namespace calvex::localapi {
namespace {

namespace bhttp = boost::beast::http;

// Answers are a few hundred bytes; a catalog stays far below this.
constexpr size_t kMaxAnswerBody = 8 << 20;

// Runs on the real clock; a decode failure is returned as it is, without the request description.
template <class T>
Result<T> getJSON(const std::string& socketPath, std::string_view path, Duration limit) {
  auto body = getUnix(socketPath, path, limit);
  if (!body) return fail(body.error());
  T v{};
  if (auto st = json::decodeInto(*body, v); !st) return fail(st.error());
  return v;
}

}  // namespace

Result<std::string> getUnix(const std::string& socketPath, std::string_view path, Duration limit,
                            const Clock& clock) {
  std::string what = fmt::format("Get \"http://unix{}\"", path);
  auto timedOut = [&] {
    return fail(Error(kErrTimeout, fmt::format("{}: i/o timeout after {}ms", what,
                                            std::chrono::duration_cast<std::chrono::milliseconds>(limit).count())));
  };
  // One deadline covers dialing, writing and reading. With a 3 s limit and a dial that takes 1 s,
  // 2 s are left for the exchange.
  const SteadyTime deadline = clock.steadyNow() + limit;
  auto dialed = dialUnix(socketPath, deadline, clock);
  if (!dialed) {
    // A dial that runs out of time is reported exactly like an I/O timeout.
    if (is(dialed.error(), kErrTimeout)) return timedOut();
    return fail(dialed.error().wrap(fmt::format("{}: dial unix {}", what, socketPath)));
  }
  net::FdStream socket(*dialed);
  // The socket's own deadline rather than a Context's: no timer thread is
  // started for the one request of a short-lived `agent ctl`.
  socket.setDeadline(deadline, clock);
  // This context never ends, and BeastStream gets no deadline of its own, so the socket's deadline
  // is the only bound.
  const Context background;
  BeastStream stream(socket, background, clock);
  std::string req = fmt::format("GET {} HTTP/1.1\r\nHost: unix\r\nUser-Agent: calvex-agent\r\nConnection: close\r\n\r\n", path);
  boost::system::error_code ec;
  // `asio::write` repeats `write_some` until the whole request is sent or an error occurs.
  boost::asio::write(stream, boost::asio::buffer(req), ec);
  if (!ec) {
    boost::beast::flat_buffer buf;
    bhttp::response_parser<bhttp::string_body> parser;
    // A longer body makes the read fail rather than keep growing the buffer.
    parser.body_limit(kMaxAnswerBody);
    bhttp::read(stream, buf, parser, ec);
    // The status code is not checked: any complete response gives its body.
    if (!ec) return parser.release().body();
  }
  // Timeouts are checked first. After them comes the byte stream's own failure, kept by
  // BeastStream behind io_error. Anything else (eof, a parse error) uses Beast's message.
  if (ec == boost::asio::error::timed_out) return timedOut();
  if (stream.error()) return fail(stream.error()->wrap(what));
  return fail(errorf("{}: {}", what, ec.message()));
}

Result<localapi::Status> Fetch(const std::string& socketPath) {
  return getJSON<localapi::Status>(socketPath, "/status", kStatusTimeout);
}
Result<NodeCatalog> FetchModels(const std::string& socketPath) {
  return getJSON<NodeCatalog>(socketPath, "/models", kModelsTimeout);
}
Result<AccountInfo> FetchAccount(const std::string& socketPath) {
  return getJSON<AccountInfo>(socketPath, "/account", kAccountTimeout);
}

}  // namespace calvex::localapi
