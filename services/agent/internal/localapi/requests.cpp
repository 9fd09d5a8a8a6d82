/*
 * Answers control-API requests. `route` checks the path, with any query stripped, before the
 * method, then encodes the chosen provider's record. `serveConnection` loops on one connection: it
 * reads a request under the header deadline, clears the deadline while the router runs the
 * providers, then writes the answer under the write deadline. It repeats while the client keeps
 * the connection alive and its context lasts.
 */
#include "services/agent/internal/localapi/requests.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "services/agent/internal/localapi/beast_stream.h"

namespace calvex::localapi {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

// 16384 header bytes and 65536 body bytes per request, the same sizes the fuzz target gives its
// parser.
constexpr size_t kMaxRequestHeader = 16 << 10;
constexpr size_t kMaxRequestBody = 64 << 10;

std::string encodeLine(const auto& v) {
  std::string out = json::encode(v);
  out.push_back('\n');
  return out;
}

}  // namespace

Answer Router::route(std::string_view method, std::string_view target, const Context& ctx) const {
  // "/account?x=1" becomes "/account"; with no '?', find gives npos and substr keeps the whole
  // target.
  std::string_view path = target.substr(0, target.find('?'));
  Answer a;
  // Because the path is checked first, POST /nothing answers 404 while POST /status answers 405.
  if (path != "/status" && path != "/models" && path != "/account") {
    a.status = 404;
    a.contentType = "text/plain; charset=utf-8";
    a.body = "404 page not found\n";
    return a;
  }
  if (method != "GET" && method != "HEAD") {
    a.status = 405;
    a.contentType = "text/plain; charset=utf-8";
    a.body = "Method Not Allowed\n";
    a.allow = "GET, HEAD";
    return a;
  }
  a.contentType = "application/json";
  if (path == "/status") {
    a.body = encodeLine(status_ ? status_() : localapi::Status{});
  } else if (path == "/models") {
    NodeCatalog cat;
    if (models_) {
      // A failed hub request answers the empty catalog, not an error.
      if (auto r = models_(ctx)) cat = std::move(*r);
    }
    a.body = encodeLine(cat);  // empty lists are written as [], never null
  } else {
    AccountInfo acct;
    if (account_) {
      if (auto r = account_(ctx)) acct = std::move(*r);
    }
    a.body = encodeLine(acct);
  }
  return a;
}

void serveConnection(ConnectionSet::Connection& conn, const Router& router, const ExchangeLimits& limits,
                     const Clock& clock) {
  BeastStream s(conn.stream(), conn.ctx(), clock);
  // Declared outside the loop so that bytes read past one request stay buffered for the next
  // keep-alive request.
  boost::beast::flat_buffer buf;
  for (;;) {
    s.setDeadline(clock.steadyNow() + limits.header);
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(kMaxRequestHeader);
    parser.body_limit(kMaxRequestBody);
    boost::system::error_code rec;
    bhttp::read(s, buf, parser, rec);
    if (rec) {
      // A clean close, a passed header limit or a cancellation ends the connection silently. Any
      // other read error gets one 400 attempt, then the connection ends.
      if (rec != bhttp::error::end_of_stream && rec != asio::error::eof && rec != asio::error::timed_out &&
          rec != asio::error::operation_aborted) {
        static constexpr std::string_view kBad = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n";
        boost::system::error_code wec;
        s.setDeadline(clock.steadyNow() + limits.write);
        (void)s.write_some(asio::buffer(kBad.data(), kBad.size()), wec);
      }
      return;
    }
    conn.setBusy(true);
    s.setDeadline(std::nullopt);  // the providers keep their own limits
    const auto& req = parser.get();
    Answer a = router.route(std::string_view(req.method_string()), std::string_view(req.target()), conn.ctx());
    bhttp::response<bhttp::string_body> res(static_cast<bhttp::status>(a.status), req.version());
    res.set(bhttp::field::content_type, a.contentType);
    if (!a.allow.empty()) res.set(bhttp::field::allow, a.allow);
    res.keep_alive(req.keep_alive());
    // HEAD gets the Content-Length its GET would carry, but no body.
    if (req.method() == bhttp::verb::head) {
      res.content_length(a.body.size());
    } else {
      res.body() = std::move(a.body);
      res.prepare_payload();
    }
    // A client that stops reading gets the write limit, not our thread.
    s.setDeadline(clock.steadyNow() + limits.write);
    boost::system::error_code wec;
    bhttp::write(s, res, wec);  // a client that went away is not our problem
    conn.setBusy(false);
    // Ends after a failed write, a request without keep-alive, or once the connection's context is
    // done.
    if (wec || !req.keep_alive() || conn.ctx().done()) return;
  }
}

}  // namespace calvex::localapi
