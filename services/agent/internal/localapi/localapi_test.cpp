#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "packages/core/clock_testing.h"
#include "packages/core/eventually_testing.h"
#include "packages/core/temp_dir_testing.h"
#include "services/agent/internal/localapi/client.h"
#include "services/agent/internal/localapi/indent.h"
#include "services/agent/internal/localapi/server.h"

namespace calvex::localapi {
namespace {

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = tmp_.str();
    sock = dir + "/control.sock";
  }
  TempDir tmp_{"localapi"};
  std::string dir, sock;
};

localapi::Status sampleStatus() {
  localapi::Status s;
  s.Version = "0.14.0";
  s.NodeID = "n1";
  s.Enrolled = true;
  s.HubURL = "ws://h";
  s.Engine = "echo";
  s.StartedAt = "2026-12-15T05:30:47.5Z";
  s.Hardware = HardwareInfo{1024, 0, 0, 7, "amd64", ""};
  return s;
}

// A server serving on its own thread until stop() or destruction.
struct Running {
  Server& srv;
  Cancelable life = withCancel(Context());
  calvex::Status served;
  std::thread t;
  explicit Running(Server& s) : srv(s) {
    t = std::thread([this] { served = srv.Serve(life.ctx); });
  }
  ~Running() { stop(); }
  void stop() {
    life.cancel();
    if (t.joinable()) t.join();
  }
  // Whether the socket answers a status query within about two seconds.
  bool answers() const {
    for (int i = 0; i < 400; ++i) {
      if (Fetch(srv.socketPath())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
};

// A socket at path that listens but never accepts, its queue filled with
// connections; close every descriptor returned to let a blocked connect go.
std::vector<int> stalledListener(const std::string& path) {
  std::vector<int> fds;
  int l = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  if (::bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(l, 0) != 0) return fds;
  fds.push_back(l);
  for (int i = 0; i < 64; ++i) {
    int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    fds.push_back(c);
    if (::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) break;  // EAGAIN: the queue is full
  }
  return fds;
}

int connectTo(const std::string& path) {
  int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  if (::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(c);
    return -1;
  }
  return c;
}

// Sockets this process holds open: the listener, and each connection end.
size_t openSockets() {
  size_t n = 0;
  namespace fs = std::filesystem;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
    if (fs::read_symlink(e.path(), ec).string().starts_with("socket:")) ++n;
  }
  return n;
}

size_t threadCount() {
  size_t n = 0;
  std::error_code ec;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) ++n;
  return n;
}

TEST_F(ServerTest, ServesTheThreeAnswersAndCleansUp) {
  Server srv(sock, sampleStatus, [](const Context&) -> Result<NodeCatalog> { return fail(Error("hub down")); });
  auto [ctx, cancel] = withCancel(Context());
  calvex::Status served;
  std::thread t([&, c = ctx] { served = srv.Serve(c); });
  Result<localapi::Status> st = fail(Error("not yet"));
  for (int i = 0; i < 400 && !st; ++i) {
    st = Fetch(sock);
    if (!st) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(json::encode(*st), json::encode(sampleStatus()));
  struct stat info {};
  ASSERT_EQ(::stat(sock.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // The wire form: models null while empty, no connected_since while not connected.
  auto body = getUnix(sock, "/status", kStatusTimeout);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body,
            R"({"version":"0.14.0","enrolled":true,"node_id":"n1","connected":false,"hub_url":"ws://h","engine":"echo",)"
            R"("models":null,"started_at":"2026-12-15T05:30:47.5Z","inflight":0,"hardware":{"ram_mb":1024,)"
            R"("vram_total_mb":0,"usable_vram_mb":0,"disk_free_mb":7,"arch":"amd64","gpu_vendor":""}})"
            "\n");
  EXPECT_EQ(*getUnix(sock, "/models", kModelsTimeout), "{\"data\":[],\"offered\":[]}\n");
  EXPECT_EQ(*getUnix(sock, "/account", kAccountTimeout),
            "{\"node_id\":\"\",\"currency\":\"\",\"earned_today_micros\":0,\"earned_total_micros\":0}\n");
  // A 404 page is not the record: the client says it could not decode it.
  auto wrong = getUnix(sock, "/status/", kStatusTimeout);
  ASSERT_TRUE(wrong);
  EXPECT_EQ(*wrong, "404 page not found\n");

  // A second server must not take over a socket that is being served.
  Server second(sock, sampleStatus);
  auto refused = second.Serve(Context());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Fetch(sock));

  cancel();
  t.join();
  EXPECT_TRUE(served) << served.error().message();
  EXPECT_FALSE(std::filesystem::exists(sock));
  auto gone = Fetch(sock);
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().message().find("dial unix " + sock), std::string::npos);
}

TEST_F(ServerTest, RoutesByExactPathAndMethod) {
  Router router(sampleStatus, {}, {});
  struct Case {
    const char* method;
    const char* target;
    int status;
  } cases[] = {
      {"GET", "/status", 200},  {"HEAD", "/models", 200},  {"GET", "/account?x=1", 200},
      {"POST", "/status", 405}, {"DELETE", "/account", 405}, {"GET", "/status/", 404},
      {"GET", "/", 404},        {"GET", "/statusx", 404},   {"POST", "/nothing", 404},
  };
  for (const auto& c : cases) {
    auto a = router.route(c.method, c.target, Context());
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target;
    if (a.status == 200) {
      EXPECT_EQ(a.contentType, "application/json");
      EXPECT_EQ(a.body.back(), '\n');
    }
    if (a.status == 405) {
      EXPECT_EQ(a.allow, "GET, HEAD");
    }
  }
}

TEST_F(ServerTest, ReplacesAStaleSocketAndFailsOnAnUnusablePath) {
  // Bound and closed: the file of an agent that is gone.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, sock.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  Server srv(sock, sampleStatus);
  auto [ctx, cancel] = withCancel(Context());
  std::thread t([&, c = ctx] { (void)srv.Serve(c); });
  Result<localapi::Status> st = fail(Error("not yet"));
  for (int i = 0; i < 400 && !st; ++i) {
    st = Fetch(sock);
    if (!st) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(st);
  cancel();
  t.join();

  Server missing(dir + "/no/such/dir/control.sock", sampleStatus);
  auto r = missing.Serve(Context());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("listen unix ")) << r.error().message();
  Server tooLong(dir + "/" + std::string(200, 'x'), sampleStatus);
  EXPECT_FALSE(tooLong.Serve(Context()));
}

TEST_F(ServerTest, TakesOverASocketWhoseListenerNeverAccepts) {
  // A wedged agent's socket: the check that it still answers must give up
  // instead of waiting in connect(), or the server never starts and never
  // notices its stop.
  std::vector<int> stalled = stalledListener(sock);
  ASSERT_GE(stalled.size(), 2u);
  auto inode = [&] {
    struct stat st {};
    return ::stat(sock.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  const ino_t stale = inode();
  Server srv(sock, sampleStatus);
  Running run(srv);
  bool replaced = eventually([&] { return inode() != 0 && inode() != stale; });
  for (int fd : stalled) ::close(fd);  // frees a connect stuck on the old socket
  EXPECT_TRUE(replaced);
  EXPECT_TRUE(run.answers());
  run.stop();
  EXPECT_TRUE(run.served) << run.served.error().message();
}

TEST_F(ServerTest, ClientGivesUpOnAListenerThatNeverAccepts) {
  // `agent ctl` against a stalled socket: the connect counts against the
  // request's limit and ends in the time-out error.
  std::vector<int> stalled = stalledListener(sock);
  ASSERT_GE(stalled.size(), 2u);
  FakeClock clock;
  auto got = std::async(std::launch::async, [&] { return getUnix(sock, "/status", kStatusTimeout, clock); });
  auto [wctx, cancel] = withTimeout(Context(), std::chrono::seconds(10), realClock());
  EXPECT_TRUE(clock.waitForSleeps(wctx, 1));
  clock.advance(kStatusTimeout);
  bool finished = got.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  for (int fd : stalled) ::close(fd);
  ASSERT_TRUE(finished);
  auto r = got.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), kErrTimeout));
  EXPECT_EQ(r.error().message(), "Get \"http://unix/status\": i/o timeout after 3000ms");
}

// Out of descriptors, the server cannot take a waiting connection: it must
// pause and try again, not give up its socket for good. Returns the exit
// status for the child process it runs in (0: served).
int serveWhileOutOfDescriptors(const std::string& sock) {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = 64;
  ::setrlimit(RLIMIT_NOFILE, &rl);
  // The sanitizers' check of a polymorphic call needs a pipe the first time
  // it meets a type. Every call made while no descriptor is left (the
  // deadline thread's start, the server's pause on the clock, our wait for
  // it, the end of a connection's thread) is made once beforehand.
  auto waiting = withTimeout(Context(), std::chrono::seconds(10), realClock());
  FakeClock clock;
  static_cast<const Clock&>(clock).sleep(waiting.ctx, Duration::zero());
  Server srv(sock, sampleStatus, {}, {}, ServerOptions{.clock = &clock});
  Running run(srv);
  const size_t threads = threadCount();
  if (!run.answers()) return 2;
  if (!eventually([&] { return threadCount() == threads; })) return 10;
  if (!clock.waitForSleeps(waiting.ctx, 1)) return 9;
  int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::vector<int> hog;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) hog.push_back(fd);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, sock.c_str());
  if (::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 3;
  // The server cannot take the connection and pauses on its clock.
  if (!clock.waitForSleeps(waiting.ctx, 2)) return 4;
  for (int fd : hog) ::close(fd);
  clock.advance(kAcceptPauseMax);
  std::string req = "GET /status HTTP/1.1\r\nHost: unix\r\nConnection: close\r\n\r\n";
  if (::write(client, req.data(), req.size()) != static_cast<ssize_t>(req.size())) return 5;
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = ::read(client, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<size_t>(n));
  if (!answer.starts_with("HTTP/1.1 200 OK")) return 6;
  if (!std::filesystem::exists(sock)) return 7;
  run.stop();
  return run.served ? 0 : 8;
}

TEST_F(ServerTest, AcceptFailuresForWantOfDescriptorsPass) {
  // In a child process: it lowers its own descriptor limit.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(serveWhileOutOfDescriptors(sock)), ::testing::ExitedWithCode(0), "");
}

TEST_F(ServerTest, FinishedConnectionsAreReleasedAtOnce) {
  Server srv(sock, sampleStatus);
  Running run(srv);
  ASSERT_TRUE(run.answers());
  std::vector<std::thread> burst;
  for (int i = 0; i < 16; ++i) {
    burst.emplace_back([&] { EXPECT_TRUE(Fetch(sock)); });
  }
  for (auto& t : burst) t.join();
  // No further connection arrives; the server's ends must be closed anyway,
  // leaving the listener as the one socket open.
  EXPECT_TRUE(eventually([] { return openSockets() == 1; })) << openSockets() << " sockets open";
}

TEST_F(ServerTest, AClientThatStopsReadingLosesItsConnection) {
  // An answer far bigger than the socket buffers, to a client that never reads.
  NodeCatalog big;
  big.Offered.resize(8000, OfferedModel{"canonical/model", "A model with a long display name", "family", 1, 2});
  ServerOptions opts;
  opts.writeTimeout = std::chrono::milliseconds(200);
  std::atomic<bool> asked{false};
  Server srv(
      sock, sampleStatus,
      [&](const Context&) -> Result<NodeCatalog> {
        asked = true;
        return big;
      },
      {}, opts);
  Running run(srv);
  ASSERT_TRUE(run.answers());
  int client = connectTo(sock);
  ASSERT_GE(client, 0);
  std::string req = "GET /models HTTP/1.1\r\nHost: unix\r\n\r\n";
  ASSERT_EQ(::write(client, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  // The server gives up the answer and closes its end: ours and the
  // listener are the sockets left.
  ASSERT_TRUE(eventually([&] { return asked.load(); }));
  EXPECT_TRUE(eventually([] { return openSockets() == 2; })) << openSockets() << " sockets open";
  // What is left to read ends early, and ends.
  timeval limit{10, 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  size_t got = 0;
  ssize_t n;
  char buf[65536];
  while ((n = ::read(client, buf, sizeof buf)) > 0) got += static_cast<size_t>(n);
  EXPECT_EQ(n, 0) << "no end of stream: " << std::strerror(errno);
  EXPECT_LT(got, json::encode(big).size());
  ::close(client);
}

TEST_F(ServerTest, ConnectionsBeyondTheCapWaitForAFreeSlot) {
  ServerOptions opts;
  opts.maxConnections = 2;
  Server srv(sock, sampleStatus, {}, {}, opts);
  Running run(srv);
  ASSERT_TRUE(run.answers());
  // Two clients that connect and say nothing hold both slots (for up to
  // the header limit).
  int a = connectTo(sock), b = connectTo(sock);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  auto third = getUnix(sock, "/status", std::chrono::milliseconds(300));
  ASSERT_FALSE(third);
  EXPECT_TRUE(is(third.error(), kErrTimeout)) << third.error().message();
  ::close(a);
  EXPECT_TRUE(getUnix(sock, "/status", std::chrono::seconds(3)));
  ::close(b);
}

TEST(IndentJSON, TwoSpacesPerLevelAndEmptyContainersKept) {
  EXPECT_EQ(indentJSON(R"({"a":[],"b":{},"c":[1,{"d":"x,:{}[]\"y"}],"e":null})"),
            "{\n  \"a\": [],\n  \"b\": {},\n  \"c\": [\n    1,\n    {\n      \"d\": \"x,:{}[]\\\"y\"\n    }\n  ],\n"
            "  \"e\": null\n}");
}

// What the engine is fetching, then why fetching its program failed last, go
// after the other keys, and come back the same through ctl's decoding.
TEST(StatusRecord, ProvisioningLastAndKeptThroughDecoding) {
  localapi::Status s = sampleStatus();
  s.UpdateTarget = "0.15.0";
  s.Provisioning = {{.Model = "org/m:q4", .Phase = "downloading", .DoneMB = 64, .TotalMB = 4096},
                    {.Model = "emb", .Phase = "loading"}};
  std::string wire = json::encode(s);
  EXPECT_TRUE(wire.ends_with(
      R"("update_target":"0.15.0","provisioning":[{"model":"org/m:q4","phase":"downloading","done_mb":64,)"
      R"("total_mb":4096},{"model":"emb","phase":"loading"}]})"))
      << wire;
  s.ProvisioningError = "engine provision: update: manifest signature invalid";
  std::string failing = json::encode(s);
  EXPECT_TRUE(failing.ends_with(
      R"("total_mb":4096},{"model":"emb","phase":"loading"}],)"
      R"("provisioning_error":"engine provision: update: manifest signature invalid"})"))
      << failing;
  for (const auto& w : {wire, failing}) {
    auto back = json::decode<localapi::Status>(w);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(json::encode(*back), w);
  }
}

}  // namespace
}  // namespace calvex::localapi
