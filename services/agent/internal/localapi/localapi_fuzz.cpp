// Requests from other processes on the control socket: raw bytes through
// the HTTP request parser and the router.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstddef>
#include <cstdint>

#include "services/agent/internal/localapi/requests.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace bhttp = boost::beast::http;
  static const calvex::localapi::Router router([] { return calvex::localapi::Status{}; }, {}, {});
  bhttp::request_parser<bhttp::string_body> p;
  p.header_limit(16 << 10);
  p.body_limit(64 << 10);
  p.eager(true);
  boost::system::error_code ec;
  p.put(boost::asio::buffer(data, size), ec);
  if (!ec && p.is_header_done()) {
    const auto& req = p.get();
    (void)router.route(std::string_view(req.method_string()), std::string_view(req.target()), calvex::Context());
  }
  return 0;
}
