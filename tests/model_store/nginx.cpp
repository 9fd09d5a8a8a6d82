#include "tests/model_store/nginx.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "packages/core/files.h"
#include "packages/net/loopback.h"

namespace calvex::testing {
namespace {

// True once something is listening on the loopback port. start uses it as its readiness test.
bool accepts(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

std::string config(const std::string& dir, const std::string& root, int port) {
  // master_process off: one process, ours to stop, running as whoever
  // started it (no switch to a worker user that could not read a private
  // temporary folder).
  return fmt::format(R"(daemon off;
master_process off;
worker_processes 1;
pid {0}/nginx.pid;
error_log {0}/error.log;
events {{ worker_connections 256; }}
http {{
  log_format dl escape=none '$uri	$status	$body_bytes_sent	$http_range	$http_if_range	$args';
  access_log {0}/access.log dl;
  client_body_temp_path {0}/tmp-body;
  proxy_temp_path {0}/tmp-proxy;
  fastcgi_temp_path {0}/tmp-fastcgi;
  uwsgi_temp_path {0}/tmp-uwsgi;
  scgi_temp_path {0}/tmp-scgi;
  default_type application/octet-stream;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 5s;
  server {{
    listen 127.0.0.1:{2};
    location /files/ {{ alias {1}/; }}
    location /slow/ {{ alias {1}/; limit_rate 256k; }}
    location /paced/ {{ alias {1}/; limit_rate 64m; }}
    location /capped/ {{ alias {1}/; limit_rate 2m; }}
  }}
}}
)",
                     dir, root, port);
}

// Looks on PATH first, then at /usr/sbin/nginx. Returns an empty string when neither has it.
std::string findNginx() {
  if (auto p = process::findProgram("nginx", std::getenv("PATH") ? std::getenv("PATH") : "")) return *p;
  if (fileExists("/usr/sbin/nginx")) return "/usr/sbin/nginx";
  return "";
}

}  // namespace

Result<std::unique_ptr<TestNginx>> TestNginx::start(const std::string& root) {
  const std::string bin = findNginx();
  if (bin.empty()) return fail(Error("nginx not found (scripts/install installs it)"));

  std::unique_ptr<TestNginx> n(new TestNginx());
  // Holds the pid file, config, logs and nginx's temp paths until the destructor removes it.
  char tmpl[] = "/tmp/calvex-nginx-XXXXXX";
  if (!::mkdtemp(tmpl)) return fail(errnoError(errno, "mkdtemp"));
  n->dir_ = tmpl;

  std::string lastError;
  for (int tries = 0; tries < 5; ++tries) {
    // nginx may lose a race for the port to another program; start() then
    // tries another.
    n->port_ = net::freeLoopbackPort().value_or(0);
    const std::string conf = n->dir_ + "/nginx.conf";
    // CALVEX_TRY returns the write error from start at once.
    CALVEX_TRY(writeFileAtomic(conf, config(n->dir_, root, n->port_), 0644));
    process::SpawnOptions o;
    o.path = bin;
    // -p sets the prefix to the state folder, and -e sends startup errors to its log before the
    // config is read.
    o.args = {"-p", n->dir_, "-c", conf, "-e", n->dir_ + "/error.log"};
    o.stdoutMode = process::Stdio::kNull;
    o.stderrMode = process::Stdio::kNull;
    auto p = process::Process::spawn(o);
    if (!p) return fail(p.error().wrap("start nginx"));
    n->proc_ = std::move(*p);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (accepts(n->port_)) return n;
      auto ended = n->proc_.tryWait();
      // nginx exited, for example because the port was taken. Stop waiting, kill and reap it, and
      // retry on a new port.
      if (ended && *ended) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Keeps the last attempt's error log for the message returned once all five tries fail.
    lastError = readFile(n->dir_ + "/error.log").value_or("no error log");
    (void)n->proc_.signal(SIGKILL);
    (void)n->proc_.wait();
  }
  return fail(Error("nginx did not start: " + lastError));
}

// SIGTERM lets nginx exit cleanly. The state folder and its logs are then removed, and errors
// there are ignored.
TestNginx::~TestNginx() {
  if (proc_.running()) {
    (void)proc_.signal(SIGTERM);
    (void)proc_.wait();
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string TestNginx::url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

std::vector<TestNginx::Request> TestNginx::requests() const {
  std::vector<Request> out;
  // Rereads the whole access log on each call, so the result includes every request logged so far.
  std::string text = readFile(dir_ + "/access.log").value_or("");
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    // Skips a last line with no newline, one nginx may still be writing.
    if (nl == std::string::npos) break;
    std::string_view line(text.data() + pos, nl - pos);
    pos = nl + 1;
    std::vector<std::string> f;
    size_t start = 0;
    for (;;) {
      size_t tab = line.find('\t', start);
      f.emplace_back(line.substr(start, tab == std::string_view::npos ? line.npos : tab - start));
      if (tab == std::string_view::npos) break;
      start = tab + 1;
    }
    // Skips lines that do not have exactly the six logged fields.
    if (f.size() != 6) continue;
    auto unset = [](std::string& s) {
      if (s == "-") s.clear();
    };
    unset(f[3]);
    unset(f[4]);
    unset(f[5]);
    // Fields in log order: uri, status, body bytes sent, Range, If-Range and args. The last three
    // are empty when the request had none.
    out.push_back({f[0], std::stoi(f[1]), std::stoll(f[2]), f[3], f[4], f[5]});
  }
  return out;
}

}  // namespace calvex::testing
