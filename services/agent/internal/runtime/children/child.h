// The record every inference-server child shares, whatever program it runs
// (llama-server for language and embedding models, sd-server for image
// models), and the watch that reaps it.
//
// Every kind of child is started the same way (spawnChild: own process
// group, killed with the agent, recorded in the pid registry under its
// program's name).
//
// A child's process is waited for by exactly one task: its exit watch, a
// thread of its own started right after the spawn (watchExit). The watch
// holds only the child, reaps the process when it ends, notes how it ended
// and raises `done`. Everything else (readiness, supervision, stop, the
// engine's close) waits for `done` through the Clock with a limit, or not at
// all, so a child that cannot be reaped (stuck in the kernel, a faulting GPU
// driver) holds up nothing but its own watch thread.
//
// The engine also counts the requests it sends to a child and notes every
// answer (a streamed piece, a finished response): the supervisor probes a
// child that has requests waiting on it and has gone quiet (supervisor.h).
//
// All members are safe from any thread.
#pragma once

#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "packages/core/clock.h"
#include "packages/core/context.h"
#include "packages/core/result.h"
#include "packages/process/process.h"
#include "services/agent/internal/runtime/children/pid_registry.h"
#include "services/agent/internal/runtime/children/ports.h"

namespace calvex::runtime {

// A signal raised once: a context that ends when raise() is called, so waits
// on it go through the Clock seam like every other wait.
class DoneSignal {
 public:
  DoneSignal() : wc_(withCancel(Context())) {}
  void raise() const { wc_.cancel(); }
  bool raised() const { return wc_.ctx.done(); }
  // True when raised within d.
  bool waitFor(const Clock& clock, Duration d) const { return raised() || !clock.sleep(wc_.ctx, d); }
  // Ends when raised.
  const Context& context() const { return wc_.ctx; }

 private:
  Cancelable wc_;
};

// One running child. Shared by the engine's map, the exit watch, the
// supervisor and whoever stops it.
struct Child {
  virtual ~Child() = default;

  std::string id;      // the model it serves
  int port = 0;        // loopback port it listens on
  std::string server;  // the program's name, as messages and the registry say it ("llama-server")
  int stopSignal = SIGINT;  // the first signal of a stop; SIGKILL follows when it is not enough
  process::Process cmd;
  PortLease lease;  // keeps port out of other children's picks while this one lives
  DoneSignal done;  // raised once the process has ended and been reaped
  std::atomic<bool> stopping{false};  // the agent stops it: no respawn
  std::atomic<SteadyTime> lastUsed{};

  // How the process ended ("exit status 3", "signal: killed"); empty before
  // done is raised.
  std::string exitText() const;

  // One request the engine sent to the child, counted while it lives.
  class Request {
   public:
    explicit Request(Child* c) : c_(c) {}
    Request(Request&& o) noexcept : c_(std::exchange(o.c_, nullptr)) {}
    Request& operator=(Request&&) = delete;
    ~Request();

   private:
    Child* c_;
  };
  [[nodiscard]] Request beginRequest();
  int64_t requests() const;
  // The child answered something at t: a piece of a stream, a response, a
  // probe.
  void noteAnswer(SteadyTime t);
  SteadyTime lastAnswer() const { return lastAnswer_.load(); }
  // Blocks until a request has begun since the last call that returned
  // true with the same seen (true), or until ctx ends (false). A request that
  // began and ended meanwhile counts.
  bool waitForRequest(const Context& ctx, uint64_t& seen);

 private:
  friend Status watchExit(const std::shared_ptr<Child>& child);
  mutable std::mutex mu_;
  std::condition_variable_any requested_;
  int64_t requests_ = 0;  // in flight
  uint64_t begun_ = 0;    // ever begun
  std::string exitText_;
  std::atomic<SteadyTime> lastAnswer_{};
};

// Starts the exit watch of a freshly spawned child (see above). Fails when
// no thread can be started; the child is then not watched, and the caller
// must kill it (killUnwatched).
Status watchExit(const std::shared_ptr<Child>& child);

// How long a child killed without a watch is waited for before it is left.
inline constexpr Duration kUnwatchedKillLimit = std::chrono::seconds(5);

// How every server child runs: program with args and env ("KEY=value"),
// stdin from /dev/null, stdout into the agent's stderr (a server's stdout is
// only more log), stderr inherited, in a process group of its own and, on
// Linux, killed by the kernel when the agent dies.
struct ChildCommand {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::string> env;
};

// The environment a server child starts with: env with LD_LIBRARY_PATH led by
// the program's directory (the libraries shipped beside it), followed by
// env's own non-empty elements. An empty element would put the current
// directory on the library path, so none is ever written. A program given
// without a directory adds nothing; pass the path it was found at.
std::vector<std::string> serverEnvironment(const std::string& program, const std::vector<std::string>& env);

// Starts child (its id, port, server and stop signal already set) as cmd,
// starts its exit watch and records it in pids under child->server. On
// failure nothing of it runs and nothing is recorded.
Status spawnChild(const std::shared_ptr<Child>& child, ChildCommand cmd, const PidRegistry& pids,
                  const Clock& clock);

// For a child whose watch could not start: kills it and reaps it without
// blocking on a process that does not end. One that has not ended within
// limit is kept for the life of the agent (reaped when a later call finds it
// ended) rather than waited for.
void killUnwatched(process::Process proc, const Clock& clock, Duration limit);

}  // namespace calvex::runtime
