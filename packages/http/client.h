// HTTP(S) client on libcurl.
//
// One Client holds settings shared by its requests (overall time limit,
// body cap, extra CA file, redirects) and a connection cache; each request
// runs on its own curl handle, so a Client may be used from any number of
// threads at once. Every request takes a Context: cancelling it ends the
// transfer promptly with the context's error.
//
//   http::Client c(http::Options::withTimeout(std::chrono::seconds(15)));
//   auto r = c.Do(ctx, http::Request::post(u, "application/json", text));
//
// Buffered requests (Do) keep the body up to the cap; streamed requests
// (Stream) hand each piece of the body to a callback as it arrives (server-sent
// events, downloads) and keep nothing. Proxies come from the usual environment
// variables (http_proxy, https_proxy, no_proxy). TLS peers are verified against
// the system's CA certificates; the caFile option names another bundle of
// trusted CAs (the agent gives SSL_CERT_FILE's, from its configuration).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packages/core/clock.h"
#include "packages/core/context.h"
#include "packages/core/result.h"

namespace calvex::http {

struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

// The value of the first header named name (ASCII case ignored); "" when absent.
std::string_view headerValue(const Headers& headers, std::string_view name);

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // Asks for the body from this byte on ("Range: bytes=N-"), to resume a
  // download; a 206 answer carries the rest.
  std::optional<int64_t> rangeFrom;

  static Request get(std::string url) {
    Request r;
    r.url = std::move(url);
    return r;
  }
  static Request post(std::string url, std::string contentType, std::string body) {
    Request r;
    r.method = "POST";
    r.url = std::move(url);
    r.headers.push_back({"Content-Type", std::move(contentType)});
    r.body = std::move(body);
    return r;
  }
  Request&& header(std::string name, std::string value) && {
    headers.push_back({std::move(name), std::move(value)});
    return std::move(*this);
  }
  Request&& from(int64_t offset) && {
    rangeFrom = offset;
    return std::move(*this);
  }
};

struct Response {
  int status = 0;
  // Of the final answer, after redirects.
  Headers headers;
  std::string body;
  std::string header(std::string_view name) const { return std::string(headerValue(headers, name)); }
};

struct Options {
  // Whole-request limit (connect, headers and body); 0 means none.
  Duration timeout{0};
  // Longest body Do keeps; a longer one fails with kErrBodyTooLarge.
  size_t maxBodyBytes = 16 << 20;
  // PEM bundle of trusted CAs used instead of the system's; empty means the
  // system's.
  std::string caFile;
  bool followRedirects = true;
  long maxRedirects = 10;
  std::string userAgent = "calvex-agent";
  // Ends a request that receives no byte (of headers or body) for this long
  // with kErrStalled; 0 means never. Measured on clock (the real one when null;
  // it must outlive the client).
  Duration stallLimit{0};
  const Clock* clock = nullptr;
  // Asks for compressed answers and decodes them. Downloads turn it off:
  // byte ranges then count the file's own bytes.
  bool compressed = true;

  static Options withTimeout(Duration d) {
    Options o;
    o.timeout = d;
    return o;
  }
};

// A body longer than the client's cap.
inline const ErrorKind kErrBodyTooLarge{"http: response body too large"};

// A transfer that received nothing for the client's stall limit; the text
// names the request and the limit ("... stalled for 1m0s").
inline const ErrorKind kErrStalled{"http: transfer stalled"};

// Gets each piece of a streamed body; an error ends the transfer and is
// returned by Stream as it is.
using BodyFunc = std::function<Status(std::string_view)>;
// Gets the status and headers of the final answer before any body; an error
// ends the transfer and is returned by Stream as it is.
using HeadFunc = std::function<Status(const Response&)>;

class Client {
 public:
  explicit Client(Options opts = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The whole answer, body included (at most maxBodyBytes). Any status is a
  // successful answer; transport failures, time limits and cancellation are
  // errors naming the method and the URL (passwords in it hidden).
  Result<Response> Do(const Context& ctx, const Request& req) const;

  // The answer's status and headers, with the body handed to onBody piece by
  // piece instead of kept. onHead may be empty.
  Result<Response> Stream(const Context& ctx, const Request& req, const HeadFunc& onHead,
                          const BodyFunc& onBody) const;

  const Options& options() const { return opts_; }

 private:
  Result<Response> perform(const Context& ctx, const Request& req, const HeadFunc* onHead,
                           const BodyFunc* onBody) const;
  Options opts_;
  struct Shared;
  std::unique_ptr<Shared> shared_;
};

// The URL with any password in it replaced by "xxxxx", for error texts and logs.
std::string redactURL(std::string_view url);

}  // namespace calvex::http
