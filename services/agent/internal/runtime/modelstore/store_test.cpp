#include "services/agent/internal/runtime/modelstore/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "packages/core/temp_dir_testing.h"
#include "packages/telemetry/log_lines_testing.h"
#include "packages/core/files.h"
#include "packages/core/units.h"
#include "packages/crypto/sha256.h"
#include "packages/http/test_server.h"
#include "packages/core/clock_testing.h"

namespace calvex::runtime {
namespace {

using namespace std::chrono_literals;
using namespace calvex::http::testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;


class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.str();
    dir_ = root_ + "/models";
  }

  // A sparse file of the given size, last used daysAgo days ago.
  void put(const std::string& name, int64_t mb, int daysAgo = 0) {
    ASSERT_TRUE(makeDirs(dir_, 0755));
    std::string path = dir_ + "/" + name;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, mb * kMB), 0);
    ::close(fd);
    struct timespec times[2] = {{1700000000 - daysAgo * 86400, 0}, {1700000000 - daysAgo * 86400, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  bool exists(const std::string& name) const { return fileExists(dir_ + "/" + name); }

  TempDir tmp_{"calvex-store"};
  std::string root_, dir_;
};

TEST_F(StoreTest, NamesAndListingsSeeOnlyModelFiles) {
  Downloader store(dir_);
  EXPECT_EQ(sanitizeID("org/model:Q4 K"), "org_model_Q4_K");
  EXPECT_EQ(sanitizeID("a\\b"), "a_b");
  EXPECT_EQ(store.pathFor("org/model:Q4 K"), dir_ + "/org_model_Q4_K.gguf");
  EXPECT_EQ(store.pathFor("org/model:Q4 K" + std::string(kProjectorSuffix)), dir_ + "/org_model_Q4_K.mmproj.gguf");

  EXPECT_THAT(store.diskModels(), IsEmpty());  // no directory yet
  EXPECT_THAT(store.cachedModels(), IsEmpty());
  put("org_model_Q4_K.gguf", 3, 2);
  put("org_model_Q4_K.mmproj.gguf", 1);
  put("b.gguf", 2, 5);
  put("c.gguf.part", 7);
  put("c.gguf.part.validator", 0);
  put("notes.txt", 1);
  put("orphan.mmproj.gguf", 4);
  ASSERT_TRUE(makeDirs(dir_ + "/diffusion-assets", 0755));
  ASSERT_TRUE(makeDirs(dir_ + "/dir.gguf", 0755));

  EXPECT_THAT(store.diskModels(), ElementsAre("b", "org_model_Q4_K"));
  auto cached = store.cachedModels();
  ASSERT_EQ(cached.size(), 2u);
  EXPECT_EQ(cached[0].Name, "b");
  EXPECT_EQ(cached[0].SizeMB, 2);
  EXPECT_EQ(cached[1].Name, "org_model_Q4_K");
  EXPECT_EQ(cached[1].SizeMB, 4);  // weights plus projector
  EXPECT_EQ(cached[1].LastUsed, WallTime(std::chrono::seconds(1700000000 - 2 * 86400)));

  EXPECT_TRUE(store.have("org/model:Q4 K"));
  EXPECT_EQ(store.sizeOf("b"), 2 * kMB);
  EXPECT_EQ(store.sizeOf("missing"), 0);
  EXPECT_FALSE(store.have("c"));  // a partial download is not the model

  auto before = std::filesystem::last_write_time(dir_ + "/b.gguf");
  store.touch("b");
  EXPECT_GT(std::filesystem::last_write_time(dir_ + "/b.gguf"), before);
  store.touch("missing");  // ignored

  EXPECT_TRUE(store.remove("b"));
  EXPECT_FALSE(exists("b.gguf"));
  EXPECT_TRUE(store.remove("b"));  // already gone: success

  // An existing file is returned as it is, with no request made.
  auto p = store.Ensure(Context(), "org/model:Q4 K", "", "", {});
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(*p, store.pathFor("org/model:Q4 K"));
  auto none = store.Ensure(Context(), "x/y", "", "", {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no download_ref for model \"x/y\"");
}

// The engine's side of eviction: what it runs or loads, and its budget.
class FakeEngine final : public PinnedModels {
 public:
  PinnedState state;
  PinnedState pinnedState() const override { return state; }
};

TEST_F(StoreTest, EvictionDeletesLeastRecentlyUsedButNeverPinnedModels) {
  auto log = std::make_shared<telemetry::LogLines>();
  StoreOptions o;
  o.logger = telemetry::newLoggerTo("info", {log});
  o.diskCapacity = [](const std::string&) { return platform::DiskCapacity{.totalMB = 1 << 30, .availableMB = 1 << 30}; };
  Downloader store(dir_, o);
  put("A.gguf", 8000, 3);
  put("A.mmproj.gguf", 10, 3);
  put("B.gguf", 7000, 2);
  put("C.gguf", 4000, 1);
  FakeEngine engine;
  engine.state.budget = {.CapMB = 20480};
  engine.state.ids = {"C"};  // running

  ASSERT_TRUE(store.evictForDownload(engine, "new", 5000));
  EXPECT_FALSE(exists("A.gguf"));
  EXPECT_FALSE(exists("A.mmproj.gguf"));  // the projector goes with its model
  EXPECT_TRUE(exists("B.gguf"));
  EXPECT_TRUE(exists("C.gguf"));
  EXPECT_NE(log->text().find(R"x("msg":"evicting model weights (disk budget)","name":"A")x"), std::string::npos)
      << log->text();

  // The model being downloaded (here its projector, by the model's id) is
  // pinned too; with everything else pinned nothing fits and nothing goes.
  engine.state.ids = {"C"};
  auto r = store.evictForDownload(engine, "B", 20000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), fmt::format("disk budget: 20000 MB won't fit (keeping 0 MB reserve free on {})", dir_));
  EXPECT_TRUE(exists("B.gguf"));
  EXPECT_TRUE(exists("C.gguf"));
}

TEST_F(StoreTest, AModelThatCannotFitDeletesNothing) {
  StoreOptions o;
  o.diskCapacity = [](const std::string&) { return platform::DiskCapacity{.totalMB = 500000, .availableMB = 52000}; };
  Downloader store(dir_, o);
  put("X.gguf", 1500, 9);
  put("Y.gguf", 1000, 5);
  put("Z.gguf", 3000, 1);
  FakeEngine engine;
  engine.state.budget = {.ReservedMB = 10240, .ReservePercent = 10};

  // Reserve 50000 MB: even with X, Y and Z gone, 57500 − 10000 < 50000.
  auto r = store.evictForDownload(engine, "big", 10000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            fmt::format("disk budget: 10000 MB won't fit (keeping 50000 MB reserve free on {})", dir_));
  EXPECT_THAT(store.diskModels(), ElementsAre("X", "Y", "Z"));

  // 4000 MB needs 2000 MB freed: X and Y, oldest first.
  ASSERT_TRUE(store.evictForDownload(engine, "small", 4000));
  EXPECT_THAT(store.diskModels(), ElementsAre("Z"));
}

// Faults a real server does not produce on demand: a connection cut
// mid-body, and a server that goes quiet.
TEST_F(StoreTest, ADroppedOrStalledTransferKeepsThePartAndTheNextAttemptResumes) {
  const std::string body = std::string(300000, 'a') + std::string(300000, 'b');
  std::atomic<int> requests{0};
  std::atomic<TestServer*> self{nullptr};
  TestServer srv([&](const auto& req, tcp::socket& s) {
    int n = ++requests;
    if (n == 1) {  // drops the connection after 100000 bytes
      writeRaw(s, fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nETag: \"v1\"\r\n\r\n", body.size()));
      writeRaw(s, std::string_view(body).substr(0, 100000));
    } else if (n == 2) {  // goes quiet after 100000 more
      writeRaw(s, fmt::format("HTTP/1.1 206 Partial Content\r\nContent-Length: {}\r\nContent-Range: bytes "
                              "100000-{}/{}\r\nETag: \"v1\"\r\n\r\n",
                              body.size() - 100000, body.size() - 1, body.size()));
      writeRaw(s, std::string_view(body).substr(100000, 100000));
      self.load()->hang();
    } else {
      std::string range(req[bhttp::field::range]);
      writeRaw(s, fmt::format("HTTP/1.1 206 Partial Content\r\nContent-Length: {}\r\nContent-Range: bytes "
                              "200000-{}/{}\r\nETag: \"v1\"\r\nX-Range: {}\r\n\r\n{}",
                              body.size() - 200000, body.size() - 1, body.size(), range,
                              std::string_view(body).substr(200000)));
    }
  });
  self = &srv;
  FakeClock clock;
  StoreOptions o;
  o.clock = &clock;
  Downloader store(dir_, o);
  const std::string part = store.pathFor("m") + ".part";

  auto dropped = store.Ensure(Context(), "m", srv.url("/m"), "", {});
  ASSERT_FALSE(dropped);
  EXPECT_EQ(std::filesystem::file_size(part), 100000u);
  EXPECT_EQ(*readFile(part + ".validator"), "\"v1\"\n");
  EXPECT_FALSE(store.have("m"));

  std::atomic<bool> finished{false};
  std::thread quiet([&] {
    // Once the second piece is on disk, minutes pass without a byte.
    while (!fileExists(part) || std::filesystem::file_size(part) < 200000) std::this_thread::sleep_for(5ms);
    while (!finished) {
      clock.advance(61s);
      std::this_thread::sleep_for(50ms);
    }
  });
  auto stalled = store.Ensure(Context(), "m", srv.url("/m"), "", {});
  finished = true;
  quiet.join();
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().message(), "download m: stalled for 1m0s");
  EXPECT_TRUE(is(stalled.error(), http::kErrStalled));
  EXPECT_EQ(std::string(srv.last()[bhttp::field::range]), "bytes=100000-");
  EXPECT_EQ(std::string(srv.last()["If-Range"]), "\"v1\"");
  EXPECT_EQ(std::filesystem::file_size(part), 200000u);

  auto done = store.Ensure(Context(), "m", srv.url("/m"), crypto::sha256Hex(body), {});
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(*readFile(*done), body);
  EXPECT_FALSE(fileExists(part));
  EXPECT_FALSE(fileExists(part + ".validator"));
}

}  // namespace
}  // namespace calvex::runtime
