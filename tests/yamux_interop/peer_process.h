// PeerProcess: runs the reference yamux peer (tools/yamuxpeer) for a test
// and tells where it listens. The process is killed and reaped on destruction.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "packages/core/result.h"

namespace calvex::testing {

class PeerProcess {
 public:
  // Starts `yamuxpeer serve <args...>` and waits for its "ADDR host:port" line.
  static Result<std::unique_ptr<PeerProcess>> start(const std::string& binary,
                                                    const std::vector<std::string>& args);
  ~PeerProcess();

  const std::string& host() const { return host_; }
  int port() const { return port_; }
  std::string hostPort() const { return host_ + ":" + std::to_string(port_); }

 private:
  int pid_ = -1;
  std::string host_;
  int port_ = 0;
};

}  // namespace calvex::testing
