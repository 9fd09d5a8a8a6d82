// Loopback ports for server children.
//
// A child is told its port on the command line and binds it itself, so the
// port is free when picked and taken only a moment later: in that gap another
// pick could hand out the same port, and a probe could reach whatever server
// took it. The book remembers every port handed to a child that still lives
// and never hands it out again before the child has gone (its lease ends).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "packages/core/result.h"

namespace calvex::runtime {

class PortBook;

// A port handed out by a PortBook, held until the lease goes. Move-only.
class PortLease {
 public:
  PortLease() = default;
  PortLease(std::shared_ptr<PortBook> book, int port) : book_(std::move(book)), port_(port) {}
  PortLease(PortLease&& o) noexcept : book_(std::move(o.book_)), port_(std::exchange(o.port_, 0)) {}
  PortLease& operator=(PortLease&& o) noexcept;
  PortLease(const PortLease&) = delete;
  PortLease& operator=(const PortLease&) = delete;
  ~PortLease() { release(); }

  int port() const { return port_; }

 private:
  void release();
  std::shared_ptr<PortBook> book_;
  int port_ = 0;
};

// Safe from any thread. Leases keep their book alive.
class PortBook : public std::enable_shared_from_this<PortBook> {
 public:
  using Source = std::function<Result<int>()>;
  // source offers candidate ports (net::freeLoopbackPort unless given).
  static std::shared_ptr<PortBook> create(Source source = {});

  // A port the source offers that no lease holds.
  Result<PortLease> take();
  bool held(int port) const;

 private:
  explicit PortBook(Source source) : source_(std::move(source)) {}
  friend class PortLease;
  void give(int port);

  const Source source_;
  mutable std::mutex mu_;
  std::set<int> held_;
};

}  // namespace calvex::runtime
