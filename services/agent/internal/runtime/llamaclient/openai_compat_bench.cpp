// Whole-process benchmark of the chat client's streaming path: the
// llama-server double streams N one-token deltas as fast as it can over
// loopback; the client reads them through OpenAICompatEngine::Chat, then
// `curl -sN` reads the same stream to /dev/null. Prints CPU time per delta
// (user + system) and deltas per second for both, and their ratio.
//
//   openai_compat_bench <llama-server double> [deltas] [rounds]
//
// The client's CPU is its own thread's (the transfer runs on the calling
// thread); curl's is the child's, once as measured and once less the CPU of
// a curl run that fetches a one-token answer (its start-up), which is the
// fairer figure for a long stream.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "packages/core/clock.h"
#include "packages/core/temp_dir_testing.h"
#include "packages/net/loopback.h"
#include "packages/process/process.h"
#include "services/agent/internal/runtime/llamaclient/openai_compat.h"

namespace {

using namespace calvex;
using namespace calvex::runtime;
using namespace std::chrono_literals;

double micros(const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); }

double threadCPU() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return micros(u.ru_utime) + micros(u.ru_stime);
}
double childrenCPU() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return micros(u.ru_utime) + micros(u.ru_stime);
}
double now() {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string script(int deltas) { return R"(fake:{"content":["x"],"repeat":)" + std::to_string(deltas) + "}"; }

openai::ChatRequest request(int deltas) {
  openai::ChatRequest r;
  r.Model = "bench";
  openai::Message m;
  m.Role = "user";
  m.Content = json::Raw(json::encode(script(deltas)));
  r.Messages.push_back(std::move(m));
  return r;
}

struct Figures {
  double cpu = 0;   // microseconds
  double wall = 0;  // microseconds
  long deltas = 0;
};

Figures runClient(const OpenAICompatEngine& e, int deltas) {
  Figures f;
  DeltaFunc onContent = [&](std::string_view) {
    ++f.deltas;
    return ok();
  };
  double c0 = threadCPU(), w0 = now();
  auto r = e.Chat(Context(), request(deltas), onContent, nullptr);
  f.cpu = threadCPU() - c0;
  f.wall = now() - w0;
  if (!r) {
    std::fprintf(stderr, "chat failed: %s\n", r.error().message().c_str());
    std::exit(1);
  }
  return f;
}

Figures runCurl(const std::string& url, const std::string& bodyFile) {
  process::SpawnOptions o;
  o.path = "curl";
  auto found = process::findProgram("curl", std::getenv("PATH") ? std::getenv("PATH") : "");
  if (!found) {
    std::fprintf(stderr, "curl not found\n");
    std::exit(1);
  }
  o.path = *found;
  o.args = {"-sN", "-o", "/dev/null", "-H", "Content-Type: application/json", "-H", "Accept: text/event-stream",
            "--data-binary", "@" + bodyFile, url};
  Figures f;
  double c0 = childrenCPU(), w0 = now();
  auto p = process::Process::spawn(o);
  if (!p) {
    std::fprintf(stderr, "curl: %s\n", p.error().message().c_str());
    std::exit(1);
  }
  auto st = p->wait();
  f.cpu = childrenCPU() - c0;
  f.wall = now() - w0;
  if (!st || !st->success()) {
    std::fprintf(stderr, "curl failed\n");
    std::exit(1);
  }
  return f;
}

Figures best(const std::vector<Figures>& v) {
  return *std::min_element(v.begin(), v.end(), [](const Figures& a, const Figures& b) { return a.cpu < b.cpu; });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: openai_compat_bench <llama-server double> [deltas] [rounds]\n");
    return 2;
  }
  const int deltas = argc > 2 ? std::atoi(argv[2]) : 100000;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  TempDir tmp{"openai_compat_bench"};
  const std::string dir = tmp.str();
  {
    std::ofstream(dir + "/model.gguf") << "GGUF";
  }
  int port = net::freeLoopbackPort().value_or(0);
  process::SpawnOptions so;
  so.path = argv[1];
  so.args = {"--model", dir + "/model.gguf", "--host", "127.0.0.1", "--port", std::to_string(port), "--alias",
             "bench", "--parallel", "1", "--ctx-size", "1000000"};
  so.stderrMode = process::Stdio::kNull;
  auto server = process::Process::spawn(so);
  if (!server) {
    std::fprintf(stderr, "start the double: %s\n", server.error().message().c_str());
    return 1;
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/v1";
  OpenAICompatEngine e(base);
  for (int i = 0; !e.Health(Context()); ++i) {
    if (i > 500) {
      std::fprintf(stderr, "the double never became ready\n");
      return 1;
    }
    realClock().sleep(Context(), 10ms);
  }

  // The same request for curl, as the client sends it (always streamed).
  auto req = request(deltas);
  req.Stream = true;
  std::ofstream(dir + "/body.json") << json::encode(req);
  auto one = request(1);
  one.Stream = true;
  std::ofstream(dir + "/one.json") << json::encode(one);

  runClient(e, 1000);  // warm up: connection, allocator, caches
  std::vector<Figures> client, curl, curlStart;
  for (int r = 0; r < rounds; ++r) {
    client.push_back(runClient(e, deltas));
    curl.push_back(runCurl(base + "/chat/completions", dir + "/body.json"));
    curlStart.push_back(runCurl(base + "/chat/completions", dir + "/one.json"));
  }
  Figures c = best(client), k = best(curl), ks = best(curlStart);
  if (c.deltas != deltas) {
    std::fprintf(stderr, "the client saw %ld deltas, not %d\n", c.deltas, deltas);
    return 1;
  }
  const double cPer = c.cpu / deltas, kPer = k.cpu / deltas, kNetPer = std::max(0.0, k.cpu - ks.cpu) / deltas;
  std::printf("%d one-token deltas from the llama-server double over loopback, best of %d rounds\n", deltas, rounds);
  std::printf("%-34s %12s %14s\n", "", "CPU/delta", "deltas/s");
  std::printf("%-34s %9.3f us %14.0f\n", "client (OpenAICompatEngine::Chat)", cPer, deltas / (c.wall / 1e6));
  std::printf("%-34s %9.3f us %14.0f\n", "curl -sN > /dev/null", kPer, deltas / (k.wall / 1e6));
  std::printf("%-34s %9.3f us\n", "curl -sN, less its start-up", kNetPer);
  std::printf("client / curl CPU: %.2f (%.2f against curl less its start-up); goal <= 1.5 and < 5 us per delta\n",
              cPer / kPer, kNetPer > 0 ? cPer / kNetPer : 0.0);
  (void)server->signal(SIGINT);
  (void)server->wait();
  return 0;
}
