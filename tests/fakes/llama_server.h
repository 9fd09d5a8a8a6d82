// Test helper: runs a llama-server for a test, either the test double built
// beside the tests (fakes/bin/llama-server) or the real program, on a free
// loopback port; waits until it answers and stops it with SIGINT.
//
//   auto srv = startLlamaServer(fakeLlamaServerPath(), dir, {"--model", m, "--alias", "a/b"});
//   ASSERT_TRUE(srv) << srv.error().message();
//   ASSERT_TRUE(srv->waitReady(ctx, 20s));
//   OpenAICompatEngine e(srv->baseURL());
//
// The real program is found through the CALVEX_TEST_LLAMA_SERVER environment
// variable, else the CALVEX_TEST_LLAMA_SERVER build setting, else as
// "llama-server" on PATH; tests that need it skip themselves without it.
// A server's standard error goes to a log file in the given directory, so a
// chatty server never blocks on a full pipe; log() reads it for failure
// messages.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "packages/core/clock.h"
#include "packages/core/files.h"
#include "packages/http/client.h"
#include "packages/net/loopback.h"
#include "packages/process/process.h"

namespace calvex::testing {

// The double; the build that compiles the test defines FAKE_LLAMA_SERVER_PATH.
inline std::string fakeLlamaServerPath() {
#ifdef FAKE_LLAMA_SERVER_PATH
  return FAKE_LLAMA_SERVER_PATH;
#else
  return {};
#endif
}

// The real llama-server, or "" when this machine has none.
inline std::string realLlamaServerPath() {
  if (const char* e = std::getenv("CALVEX_TEST_LLAMA_SERVER"); e && *e) return e;
#ifdef CALVEX_TEST_LLAMA_SERVER
  if (std::string(CALVEX_TEST_LLAMA_SERVER).size() > 0) return CALVEX_TEST_LLAMA_SERVER;
#endif
  auto found = process::findProgram("llama-server", std::getenv("PATH") ? std::getenv("PATH") : "");
  return found ? *found : std::string();
}

class LlamaServer {
 public:
  LlamaServer(process::Process p, int port, std::string logPath)
      : proc_(std::move(p)), port_(port), logPath_(std::move(logPath)) {}
  LlamaServer(LlamaServer&&) = default;
  // A server still running is stopped with SIGINT, then SIGKILL.
  ~LlamaServer() {
    if (proc_.running()) (void)stop(std::chrono::seconds(5));
  }

  int port() const { return port_; }
  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
  process::Process& process() { return proc_; }
  std::string log() const { return readFile(logPath_).value_or(""); }

  // Polls GET /v1/models until it answers 200; counts the 503 answers seen
  // on the way. Fails when the server exits or the limit passes.
  Status waitReady(const Context& ctx, Duration limit, int* loading = nullptr) {
    auto [waitCtx, cancel] = withTimeout(ctx, limit, realClock());
    http::Client c(http::Options::withTimeout(std::chrono::seconds(2)));
    for (;;) {
      auto r = c.Do(waitCtx, http::Request::get(baseURL() + "/models"));
      if (r && r->status == 200) return ok();
      if (r && r->status == 503 && loading) ++*loading;
      if (auto st = proc_.tryWait(); st && *st) {
        return fail(errorf("llama-server exited before it was ready ({}): {}", (*st)->describe(), log()));
      }
      if (!realClock().sleep(waitCtx, std::chrono::milliseconds(10))) {
        return fail(errorf("llama-server not ready after the limit: {}", log()));
      }
    }
  }

  // Sends sig, then waits for the exit; SIGKILL when it outlasts the limit.
  Result<process::ExitStatus> stop(Duration limit, int sig = SIGINT) {
    CALVEX_TRY(proc_.signal(sig));
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto st = proc_.tryWait();
      if (!st) return fail(st.error());
      if (*st) return **st;
      realClock().sleep(Context(), std::chrono::milliseconds(5));
    }
    (void)proc_.signal(SIGKILL);
    auto st = proc_.wait();
    if (!st) return fail(st.error());
    return fail(errorf("llama-server outlived {} after signal {} ({})",
                       std::chrono::duration_cast<std::chrono::milliseconds>(limit).count(), sig, st->describe()));
  }

 private:
  process::Process proc_;
  int port_;
  std::string logPath_;
};

// Starts program with args plus "--host 127.0.0.1 --port <free port>", with
// extraEnv ("KEY=value") added to this process's environment. Returns as soon
// as the process runs; call waitReady.
inline Result<LlamaServer> startLlamaServer(const std::string& program, const std::string& dir,
                                            std::vector<std::string> args, const std::vector<std::string>& extraEnv = {}) {
  static std::atomic<int> n{0};
  int port = net::freeLoopbackPort().value_or(0);
  args.insert(args.end(), {"--host", "127.0.0.1", "--port", std::to_string(port)});
  std::string logPath = dir + "/llama-server-" + std::to_string(++n) + ".log";
  int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (logFd < 0) return fail(errnoError(errno, "open " + logPath));
  std::vector<std::string> env(extraEnv);
  auto overridden = [&](std::string_view kv) {
    for (const auto& x : extraEnv) {
      if (kv.substr(0, kv.find('=') + 1) == std::string_view(x).substr(0, x.find('=') + 1)) return true;
    }
    return false;
  };
  for (char** e = environ; *e; ++e) {
    if (!overridden(*e)) env.emplace_back(*e);
  }
  process::SpawnOptions o;
  o.path = program;
  o.args = std::move(args);
  o.env = std::move(env);
  o.stdoutMode = process::Stdio::kFd;
  o.stdoutFd = logFd;
  o.stderrMode = process::Stdio::kFd;
  o.stderrFd = logFd;
  auto p = process::Process::spawn(o);
  ::close(logFd);
  if (!p) return fail(p.error());
  return LlamaServer(std::move(*p), port, logPath);
}

}  // namespace calvex::testing
