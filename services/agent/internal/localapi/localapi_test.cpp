#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <cstring>
#include <thread>

#include "services/agent/internal/localapi/client.h"
#include "services/agent/internal/localapi/hub.h"
#include "services/agent/internal/localapi/indent.h"
#include "services/agent/internal/localapi/server.h"

namespace calvex::localapi {
namespace {

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/localapiXXXXXX";
    dir = mkdtemp(t);
    sock = dir + "/control.sock";
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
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
  Server srv(sock, sampleStatus);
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
    auto a = srv.route(c.method, c.target, Context());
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

TEST(HubBaseURL, MapsSchemesAndDropsTrailingSlashes) {
  EXPECT_EQ(hubBaseURL("wss://h:1/x//"), "https://h:1/x");
  EXPECT_EQ(hubBaseURL("ws://h/"), "http://h");
  EXPECT_EQ(hubBaseURL("https://h"), "https://h");
}

TEST(IndentJSON, TwoSpacesPerLevelAndEmptyContainersKept) {
  EXPECT_EQ(indentJSON(R"({"a":[],"b":{},"c":[1,{"d":"x,:{}[]\"y"}],"e":null})"),
            "{\n  \"a\": [],\n  \"b\": {},\n  \"c\": [\n    1,\n    {\n      \"d\": \"x,:{}[]\\\"y\"\n    }\n  ],\n"
            "  \"e\": null\n}");
}

// What the engine is fetching goes after the other keys, and comes back the
// same through ctl's decoding.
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
  auto back = json::decode<localapi::Status>(wire);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(json::encode(*back), wire);
}

}  // namespace
}  // namespace calvex::localapi
