#include "services/agent/internal/localapi/client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <cstring>

#include "services/agent/internal/localapi/fd_stream.h"

namespace calvex::localapi {
namespace {

namespace bhttp = boost::beast::http;

// Answers are a few hundred bytes; a catalog stays far below this.
constexpr size_t kMaxAnswerBody = 8 << 20;

template <class T>
Result<T> fetch(const std::string& socketPath, std::string_view path, Duration limit) {
  auto body = getUnix(socketPath, path, limit);
  if (!body) return fail(body.error());
  T v{};
  if (auto st = json::decodeInto(*body, v); !st) return fail(st.error());
  return v;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<std::string> getUnix(const std::string& socketPath, std::string_view path, Duration limit) {
  std::string what = fmt::format("Get \"http://unix{}\"", path);
  auto deadline = std::chrono::steady_clock::now() + limit;
  sockaddr_un addr{};
  if (socketPath.size() >= sizeof(addr.sun_path)) {
    return fail(errorf("{}: dial unix {}: socket path too long", what, socketPath));
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socketPath.data(), socketPath.size());
  Fd s{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (s.fd < 0) return fail(errnoError(errno, fmt::format("{}: dial unix {}: socket", what, socketPath)));
  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    int e = errno;
    return fail(errorf("{}: dial unix {}: connect: {}", what, socketPath, std::strerror(e)));
  }

  FdStream stream(s.fd);
  stream.setDeadline(deadline);
  std::string req = fmt::format("GET {} HTTP/1.1\r\nHost: unix\r\nUser-Agent: calvex-agent\r\nConnection: close\r\n\r\n", path);
  boost::system::error_code ec;
  boost::asio::write(stream, boost::asio::buffer(req), ec);
  if (!ec) {
    boost::beast::flat_buffer buf;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(kMaxAnswerBody);
    bhttp::read(stream, buf, parser, ec);
    if (!ec) return parser.release().body();
  }
  if (ec == boost::asio::error::timed_out) {
    return fail(Error(kTimeout, fmt::format("{}: i/o timeout after {}ms", what,
                                            std::chrono::duration_cast<std::chrono::milliseconds>(limit).count())));
  }
  return fail(errorf("{}: {}", what, ec.message()));
}

Result<localapi::Status> Fetch(const std::string& socketPath) {
  return fetch<localapi::Status>(socketPath, "/status", kStatusTimeout);
}
Result<NodeCatalog> FetchModels(const std::string& socketPath) {
  return fetch<NodeCatalog>(socketPath, "/models", kModelsTimeout);
}
Result<AccountInfo> FetchAccount(const std::string& socketPath) {
  return fetch<AccountInfo>(socketPath, "/account", kAccountTimeout);
}

}  // namespace calvex::localapi
