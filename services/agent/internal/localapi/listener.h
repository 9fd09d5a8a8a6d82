// The listening side of the control socket: takes over the socket path,
// accepts connections and tells a passing accept failure (out of
// descriptors or memory, a client that gave up while queued) from one that
// ends the listener.
//
// One thread uses a Listener at a time; accept() never blocks.
#pragma once

#include <sys/types.h>

#include <string>

#include "packages/core/context.h"
#include "packages/core/result.h"

namespace calvex::localapi {

// How long a connect to an existing socket file may take before the agent
// that made it counts as gone.
inline constexpr Duration kAnswerCheckLimit = std::chrono::seconds(1);

class Listener {
 public:
  // Listens on path with mode 0600. A socket file left by an agent that is
  // gone is replaced; one that still answers (see socketAnswers) belongs to
  // a running agent and gives an error. Errors read "listen unix <path>: ...".
  static Result<Listener> open(const std::string& path);

  Listener(Listener&& o) noexcept;
  Listener& operator=(Listener&&) = delete;
  Listener(const Listener&) = delete;
  ~Listener();

  // Poll for POLLIN: a connection is waiting.
  int fd() const { return fd_; }

  struct Accepted {
    enum Kind { kConnection, kNone, kTemporary, kFatal } kind = kNone;
    int fd = -1;  // kConnection: the caller owns it (non-blocking, close-on-exec)
    Error err;    // kTemporary, kFatal
  };
  Accepted accept();

  // Stops listening and removes the socket file unless another has taken
  // its place.
  void close();

 private:
  Listener(std::string path, int fd, dev_t dev, ino_t ino) : path_(std::move(path)), fd_(fd), dev_(dev), ino_(ino) {}
  std::string path_;
  int fd_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

// Whether accept()'s errno is one that passes: the listener stays good and
// a later accept may succeed.
bool temporaryAcceptError(int err);

}  // namespace calvex::localapi
