#include "services/agent/internal/localapi/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>
#include <cstring>

#include "services/agent/internal/localapi/fd_stream.h"

namespace calvex::localapi {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using local = asio::local::stream_protocol;

constexpr size_t kMaxRequestHeader = 16 << 10;
constexpr size_t kMaxRequestBody = 64 << 10;

std::string encodeLine(const auto& v) {
  std::string out = json::encode(v);
  out.push_back('\n');
  return out;
}

// Whether an agent still answers on the socket at path.
bool socketAnswers(const std::string& path) {
  sockaddr_un addr{};
  if (path.size() >= sizeof(addr.sun_path)) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  bool live = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return live;
}

struct FileID {
  dev_t dev = 0;
  ino_t ino = 0;
  bool valid = false;
};
FileID fileID(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  return {st.st_dev, st.st_ino, true};
}

// One connection's thread and what shutdown needs to reach it.
struct Conn {
  int fd = -1;
  bool busy = false;
  bool done = false;
  CancelHandle cancel;
  std::thread thread;
};

struct Connections {
  std::mutex mu;
  std::condition_variable cv;
  std::list<Conn> list;
};

}  // namespace

Server::Server(std::string socketPath, StatusProvider status, ModelsProvider models, AccountProvider account)
    : path_(std::move(socketPath)),
      status_(std::move(status)),
      models_(std::move(models)),
      account_(std::move(account)) {}

Server::Answer Server::route(std::string_view method, std::string_view target, const Context& ctx) const {
  std::string_view path = target.substr(0, target.find('?'));
  Answer a;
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

calvex::Status Server::Serve(const Context& ctx) {
  // A file left by an agent that is gone is replaced; a socket that still
  // answers belongs to a running agent whose API must stay reachable.
  if (socketAnswers(path_)) {
    return fail(errorf("listen unix {}: a running agent is already serving this socket", path_));
  }
  ::unlink(path_.c_str());

  asio::io_context io;
  local::acceptor acceptor(io);
  boost::system::error_code ec;
  if (path_.size() >= sizeof(sockaddr_un{}.sun_path)) {
    return fail(errorf("listen unix {}: socket path too long", path_));
  }
  acceptor.open(local(), ec);
  if (!ec) acceptor.non_blocking(true, ec);
  if (!ec) acceptor.bind(local::endpoint(path_), ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(errorf("listen unix {}: {}", path_, ec.message()));
  (void)::chmod(path_.c_str(), 0600);
  FileID ours = fileID(path_);

  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    auto e = errnoError(errno, "control socket wake pipe");
    ::unlink(path_.c_str());
    return fail(e);
  }
  auto onStop = ctx.onCancel([w = wake[1]] {
    char b = 1;
    (void)!::write(w, &b, 1);
  });

  Connections conns;
  auto base = withCancel(Context());

  auto serveConn = [this, &conns](Conn* c, Context cctx) {
    FdStream s(c->fd);
    boost::beast::flat_buffer buf;
    for (;;) {
      s.setDeadline(std::chrono::steady_clock::now() + kHeaderTimeout);
      bhttp::request_parser<bhttp::string_body> parser;
      parser.header_limit(kMaxRequestHeader);
      parser.body_limit(kMaxRequestBody);
      boost::system::error_code rec;
      bhttp::read(s, buf, parser, rec);
      if (rec) {
        if (rec != bhttp::error::end_of_stream && rec != asio::error::eof && rec != asio::error::timed_out) {
          static constexpr std::string_view kBad = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n";
          boost::system::error_code wec;
          s.setDeadline(std::chrono::steady_clock::now() + kShutdownGrace);
          (void)s.write_some(asio::buffer(kBad.data(), kBad.size()), wec);
        }
        break;
      }
      {
        std::lock_guard lk(conns.mu);
        c->busy = true;
      }
      s.setDeadline(std::nullopt);
      const auto& req = parser.get();
      Answer a = route(std::string_view(req.method_string()), std::string_view(req.target()), cctx);
      bhttp::response<bhttp::string_body> res(static_cast<bhttp::status>(a.status), req.version());
      res.set(bhttp::field::content_type, a.contentType);
      if (!a.allow.empty()) res.set(bhttp::field::allow, a.allow);
      res.keep_alive(req.keep_alive());
      if (req.method() == bhttp::verb::head) {
        res.content_length(a.body.size());
      } else {
        res.body() = std::move(a.body);
        res.prepare_payload();
      }
      boost::system::error_code wec;
      bhttp::write(s, res, wec);  // a client that went away is not our problem
      bool again = !wec && req.keep_alive() && !cctx.done();
      {
        std::lock_guard lk(conns.mu);
        c->busy = false;
      }
      if (!again) break;
    }
    ::shutdown(c->fd, SHUT_RDWR);
    std::lock_guard lk(conns.mu);
    c->done = true;
    conns.cv.notify_all();
  };

  auto reap = [&conns] {
    std::lock_guard lk(conns.mu);
    for (auto it = conns.list.begin(); it != conns.list.end();) {
      if (it->done) {
        it->thread.join();
        ::close(it->fd);
        it = conns.list.erase(it);
      } else {
        ++it;
      }
    }
  };

  calvex::Status result;
  for (;;) {
    pollfd p[2] = {{acceptor.native_handle(), POLLIN, 0}, {wake[0], POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      result = fail(errnoError(errno, "control socket poll"));
      break;
    }
    if (p[1].revents || ctx.done()) break;
    reap();
    local::socket sock(io);
    acceptor.accept(sock, ec);
    if (ec) {
      if (ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::interrupted ||
          ec == asio::error::connection_aborted) {
        continue;
      }
      result = fail(errorf("accept unix {}: {}", path_, ec.message()));
      break;
    }
    int fd = sock.release(ec);
    if (ec) continue;
    auto cc = withCancel(base.ctx);
    std::lock_guard lk(conns.mu);
    Conn& c = conns.list.emplace_back();
    c.fd = fd;
    c.cancel = cc.cancel;
    c.thread = std::thread(serveConn, &c, cc.ctx);
  }

  // Stop taking connections, then give requests under way the grace period.
  acceptor.close(ec);
  FileID now = fileID(path_);
  if (now.valid && ours.valid && now.dev == ours.dev && now.ino == ours.ino) ::unlink(path_.c_str());
  onStop.reset();
  ::close(wake[0]);
  ::close(wake[1]);
  {
    std::unique_lock lk(conns.mu);
    for (auto& c : conns.list) {
      if (!c.busy && !c.done) ::shutdown(c.fd, SHUT_RDWR);  // idle keep-alive connections end now
    }
    conns.cv.wait_for(lk, kShutdownGrace, [&] {
      for (auto& c : conns.list) {
        if (!c.done) return false;
      }
      return true;
    });
    for (auto& c : conns.list) {
      if (!c.done) {
        c.cancel.cancel();
        ::shutdown(c.fd, SHUT_RDWR);
      }
    }
  }
  base.cancel.cancel();
  for (auto& c : conns.list) {
    c.thread.join();
    ::close(c.fd);
  }
  return result;
}

}  // namespace calvex::localapi
