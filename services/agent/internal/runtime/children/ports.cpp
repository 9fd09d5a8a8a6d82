#include "services/agent/internal/runtime/children/ports.h"

#include "packages/net/loopback.h"

namespace calvex::runtime {

namespace {

// Offers in a row that a lease holds before take() gives up: the system
// hands out ephemeral ports in turn, so a second one held is already rare.
constexpr int kTakeTries = 32;

}  // namespace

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
  if (!source) source = net::freeLoopbackPort;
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
