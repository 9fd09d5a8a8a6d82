// A real web server for download tests: Debian's nginx, serving a folder on
// 127.0.0.1 and a free port, run as a single foreground process from a
// configuration in its own temporary folder (pid file, logs, temp paths), so
// it needs no root and touches nothing of the system's nginx. It gives what
// the downloads rely on exactly as servers on the internet do: ETag and
// Last-Modified, Range and If-Range, 206 and 416 with Content-Range.
//
// Locations: "/files/<name>" at full speed, "/slow/<name>" at 256 KiB/s,
// "/paced/<name>" at 64 MiB/s and "/capped/<name>" at 2 MiB/s per
// connection, all serving <root>/<name>. Every request is
// logged (see requests()).
//
// Stopping (the destructor) ends the process and removes its folder; the
// folder served is the caller's.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "packages/core/result.h"
#include "packages/process/process.h"

namespace calvex::testing {

class TestNginx {
 public:
  // Finds nginx on PATH or in /usr/sbin; fails when there is none or it does
  // not start.
  static Result<std::unique_ptr<TestNginx>> start(const std::string& root);
  ~TestNginx();

  int port() const { return port_; }
  // "http://127.0.0.1:<port><path>"
  std::string url(std::string_view path) const;

  // One access-log line: what was asked and answered.
  struct Request {
    std::string uri;
    int status = 0;
    int64_t bodyBytes = 0;  // bytes of body handed to the kernel
    std::string range;      // the Range header, "" when absent
    std::string ifRange;    // the If-Range header, "" when absent
    std::string args;       // the query string, "" when none
  };
  // Every request logged so far, in order. nginx logs a request when it ends.
  std::vector<Request> requests() const;

 private:
  TestNginx() = default;
  std::string dir_;
  int port_ = 0;
  process::Process proc_;
};

}  // namespace calvex::testing
