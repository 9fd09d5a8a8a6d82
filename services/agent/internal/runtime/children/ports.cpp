#include "services/agent/internal/runtime/children/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "packages/process/unique_fd.h"

namespace calvex::runtime {

namespace {

// Offers in a row that a lease holds before take() gives up: the system
// hands out ephemeral ports in turn, so a second one held is already rare.
constexpr int kTakeTries = 32;

}  // namespace

Result<int> freePort() {
  process::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(errnoError(errno, "listen tcp 127.0.0.1:0"));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 1) != 0) {
    return fail(errnoError(errno, "listen tcp 127.0.0.1:0"));
  }
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return fail(errnoError(errno, "listen tcp 127.0.0.1:0"));
  }
  return static_cast<int>(ntohs(addr.sin_port));
}

PortLease& PortLease::operator=(PortLease&& o) noexcept {
  if (this != &o) {
    release();
    book_ = std::move(o.book_);
    port_ = std::exchange(o.port_, 0);
  }
  return *this;
}

void PortLease::release() {
  if (book_ && port_ > 0) book_->give(port_);
  book_.reset();
  port_ = 0;
}

std::shared_ptr<PortBook> PortBook::create(Source source) {
  if (!source) source = freePort;
  return std::shared_ptr<PortBook>(new PortBook(std::move(source)));
}

Result<PortLease> PortBook::take() {
  for (int i = 0; i < kTakeTries; ++i) {
    auto port = source_();
    if (!port) return fail(port.error());
    std::lock_guard lk(mu_);
    if (held_.insert(*port).second) return PortLease(shared_from_this(), *port);
  }
  return fail(errorf("listen tcp 127.0.0.1:0: every port offered is held by a running child"));
}

bool PortBook::held(int port) const {
  std::lock_guard lk(mu_);
  return held_.contains(port);
}

void PortBook::give(int port) {
  std::lock_guard lk(mu_);
  held_.erase(port);
}

}  // namespace calvex::runtime
