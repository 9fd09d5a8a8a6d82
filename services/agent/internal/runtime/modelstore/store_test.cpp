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
  ASSERT_EQ(cached.size(), 3u);
  EXPECT_EQ(cached[0].Name, "b");
  EXPECT_EQ(cached[0].SizeMB, 2);
  // A download that never finished takes room like any model.
  EXPECT_EQ(cached[1].Name, "c");
  EXPECT_EQ(cached[1].SizeMB, 7);
  EXPECT_EQ(cached[2].Name, "org_model_Q4_K");
  EXPECT_EQ(cached[2].SizeMB, 4);  // weights plus projector
  EXPECT_EQ(cached[2].LastUsed, WallTime(std::chrono::seconds(1700000000 - 2 * 86400)));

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

// A download abandoned part way (its model no longer wanted) holds disk
// space: it counts under its model, goes first when it is the least recently
// written, and goes with all its files; a download that resumes asks only
// for what it still misses, and its own part is never deleted.
TEST_F(StoreTest, PartialDownloadsCountAndGoWithTheirModel) {
  StoreOptions o;
  o.diskCapacity = [](const std::string&) { return platform::DiskCapacity{.totalMB = 100000, .availableMB = 10000}; };
  Downloader store(dir_, o);
  put("good.gguf", 3000, 1);           // a whole model, used yesterday
  put("dropped.gguf.part", 4000, 3);   // abandoned three days ago
  put("dropped.gguf.part.validator", 0, 3);
  put("dropped.mmproj.gguf.part", 10, 3);
  put("resumed.gguf.part", 600, 9);    // the download about to resume
  FakeEngine engine;
  engine.state.budget = {.ReservedMB = 8000};

  EXPECT_EQ(store.partialBytes("resumed"), 600 * kMB);
  EXPECT_EQ(store.missingMB("resumed", 1000), 400);
  EXPECT_EQ(store.missingMB("resumed", 500), 0);
  EXPECT_EQ(store.missingMB("other", 1000), 1000);

  // 10000 free − 5000 needed leaves 5000 < 8000: 3000 MB must go. The
  // abandoned download is enough; the whole model stays.
  ASSERT_TRUE(store.evictForDownload(engine, "resumed", 5000));
  EXPECT_TRUE(exists("good.gguf"));
  for (const char* f : {"dropped.gguf.part", "dropped.gguf.part.validator", "dropped.mmproj.gguf.part"}) {
    EXPECT_FALSE(exists(f)) << f;
  }
  EXPECT_TRUE(exists("resumed.gguf.part"));

  // Deleting a model takes every file of it.
  put("m.gguf", 1);
  put("m.mmproj.gguf", 1);
  put("m.mmproj.gguf.part", 1);
  put("m.gguf.part.validator", 0);
  ASSERT_TRUE(store.removeModel("m"));
  for (const char* f : {"m.gguf", "m.mmproj.gguf", "m.mmproj.gguf.part", "m.gguf.part.validator"}) {
    EXPECT_FALSE(exists(f)) << f;
  }
  EXPECT_TRUE(store.removeModel("m"));  // nothing left: success
}

// The files every image model shares take room like a model: counted under
// the budget's cap, kept while an image model uses them, and deleted (the
// directory stays) when they are the oldest thing the budget can drop.
TEST_F(StoreTest, SharedFilesCountAndAreEvictedOnlyWhenUnused) {
  StoreOptions o;
  o.sharedFilesDir = dir_ + "/diffusion-assets";
  o.diskCapacity = [](const std::string&) { return platform::DiskCapacity{.totalMB = 1 << 30, .availableMB = 1 << 30}; };
  Downloader store(dir_, o);
  ASSERT_TRUE(makeDirs(dir_ + "/diffusion-assets", 0755));
  put("diffusion-assets/t5xxl.gguf", 3000, 5);
  put("diffusion-assets/ae.safetensors.part", 200, 4);
  put("recent.gguf", 1000, 1);
  auto cached = store.cachedModels();
  ASSERT_EQ(cached.size(), 2u);
  EXPECT_EQ(cached[1].Name, kSharedFilesEntry);
  EXPECT_EQ(cached[1].SizeMB, 3200);
  EXPECT_EQ(cached[1].LastUsed, WallTime(std::chrono::seconds(1700000000 - 4 * 86400)));

  FakeEngine engine;
  engine.state.budget = {.CapMB = 5000};
  engine.state.sharedFiles = true;  // an image model runs
  // 4200 cached + 1000 needed is over the cap, and only the model can go.
  ASSERT_TRUE(store.evictForDownload(engine, "new", 1000));
  EXPECT_FALSE(exists("recent.gguf"));
  EXPECT_TRUE(exists("diffusion-assets/t5xxl.gguf"));
  auto r = store.evictForDownload(engine, "new", 2000);
  ASSERT_FALSE(r) << "the shared files in use are never deleted";

  engine.state.sharedFiles = false;
  ASSERT_TRUE(store.evictForDownload(engine, "new", 2000));
  EXPECT_FALSE(exists("diffusion-assets/t5xxl.gguf"));
  EXPECT_FALSE(exists("diffusion-assets/ae.safetensors.part"));
  EXPECT_TRUE(std::filesystem::is_directory(dir_ + "/diffusion-assets"));
  EXPECT_TRUE(store.cachedModels().empty());
}

// A .part fetched in ranges is as long as the whole file from the start,
// with holes where no range has landed: it counts by the room it takes (the
// disk budget would otherwise think it nearly done), and goes with its record.
TEST_F(StoreTest, ARangedPartCountsByTheRoomItTakesAndGoesWithItsRecord) {
  Downloader store(dir_);
  put("r.gguf.part", 4000);  // holes only
  EXPECT_EQ(store.partialBytes("r"), 4000 * kMB) << "without a record a .part is a plain head";
  put("r.gguf.part.ranges", 0);
  EXPECT_EQ(store.partialBytes("r"), 0);
  EXPECT_EQ(store.missingMB("r", 4000), 4000);

  int fd = ::open((dir_ + "/r.gguf.part").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  const std::string landed(2 * kMB, 'x');
  ASSERT_EQ(::pwrite(fd, landed.data(), landed.size(), 1000 * kMB), static_cast<ssize_t>(landed.size()));
  ::close(fd);
  EXPECT_GE(store.partialBytes("r"), 2 * kMB);
  EXPECT_LT(store.partialBytes("r"), 3 * kMB);
  auto cached = store.cachedModels();
  ASSERT_EQ(cached.size(), 1u);
  EXPECT_EQ(cached[0].SizeMB, 2);

  ASSERT_TRUE(store.removeModel("r"));
  EXPECT_FALSE(exists("r.gguf.part"));
  EXPECT_FALSE(exists("r.gguf.part.ranges"));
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

// "org/m" and "org_m" share a sanitized name: the first to claim it keeps
// today's file name, the other gets one of its own, and a restart resolves
// both the same way.
TEST_F(StoreTest, IdsThatShareASanitizedNameGetTheirOwnFiles) {
  const std::string plain = dir_ + "/org_m.gguf";
  const std::string own = dir_ + "/org_m-" + crypto::sha256Hex("org_m").substr(0, 8) + ".gguf";
  {
    Downloader store(dir_);
    EXPECT_EQ(store.pathFor("org/m"), plain);  // nobody claimed it yet
    EXPECT_EQ(store.claim("org/m"), plain);
    EXPECT_EQ(store.pathFor("org_m"), own);
    EXPECT_EQ(store.claim("org_m"), own);
    EXPECT_EQ(store.claim("org/m"), plain);  // claiming again changes nothing
    EXPECT_EQ(store.pathFor("org_m.mmproj"), own.substr(0, own.size() - 5) + ".mmproj.gguf");
    EXPECT_EQ(store.pathFor("x/y"), dir_ + "/x_y.gguf");  // no clash: today's name
    put("org_m.gguf", 1);
    put(own.substr(dir_.size() + 1), 2);
    put("local.gguf", 1);
    // Files on disk are listed under the ids that own them.
    EXPECT_THAT(store.diskModels(), ElementsAre("local", "org_m", "org/m"));
  }
  Downloader again(dir_);
  EXPECT_EQ(again.pathFor("org_m"), own);
  EXPECT_EQ(again.pathFor("org/m"), plain);
  EXPECT_EQ(again.sizeOf("org_m"), 2 * kMB);

  // Deleting a model releases its name; the other keeps its own.
  ASSERT_TRUE(again.removeModel("org/m"));
  EXPECT_FALSE(exists("org_m.gguf"));
  Downloader third(dir_);
  EXPECT_EQ(third.pathFor("org_m"), own);
  EXPECT_THAT(third.diskModels(), ElementsAre("local", "org_m"));
}

TEST(ModelNames, RecordsThatCannotBeTrustedAreLeftOut) {
  const std::string own = "a_b-" + crypto::sha256Hex("a_b").substr(0, 8);
  const struct {
    const char* name;
    std::string bytes;
    std::map<std::string, std::string> want;  // empty with err: an error
    const char* err;
  } cases[] = {
      {"empty file", "", {}, ""},
      {"cut short", R"({"names":{"a/b":"a_b")", {}, ""},
      {"not an object", "[]", {}, ""},
      {"names of the wrong type", R"({"names":5})", {}, ""},
      {"a name of the wrong type", R"({"names":{"a/b":5}})", {}, ""},
      {"a path out of the directory", R"({"names":{"a/b":"../../etc/passwd"}})", {}, nullptr},
      {"another id's name", R"({"names":{"a/b":"c_d"}})", {}, nullptr},
      {"an empty id", R"({"names":{"":""}})", {}, nullptr},
      {"two claims on one name", R"({"names":{"a/b":"a_b","a_b":"a_b"}})", {{"a/b", "a_b"}}, nullptr},
      {"a distinct name", R"({"names":{"a/b":"a_b","a_b":")" + own + R"("}})", {{"a/b", "a_b"}, {"a_b", own}},
       nullptr},
      {"unknown keys", R"({"names":{},"later":[1,2]})", {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parseModelNames(c.bytes);
    if (c.err) {
      ASSERT_FALSE(r);
      if (*c.err) {
        EXPECT_EQ(r.error().message(), c.err);
      }
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.want);
  }
}

TEST_F(StoreTest, AnUnreadableNameRecordStartsAfresh) {
  ASSERT_TRUE(makeDirs(dir_, 0755));
  ASSERT_TRUE(writeFileAtomic(dir_ + "/model-names.json", "{\"names\":", 0644));
  auto log = std::make_shared<telemetry::LogLines>();
  StoreOptions o;
  o.logger = telemetry::newLoggerTo("info", {log});
  Downloader store(dir_, o);
  EXPECT_EQ(log->count("model names unreadable; starting afresh"), 1u);
  EXPECT_EQ(store.claim("a/b"), dir_ + "/a_b.gguf");
  EXPECT_EQ(*parseModelNames(*readFile(dir_ + "/model-names.json")),
            (std::map<std::string, std::string>{{"a/b", "a_b"}}));
}

// How a transfer ends decides whether the file is whole. A body delimited
// only by the connection's close is confirmed by asking for what follows it;
// a range shorter than the file resumes at once; more bytes than announced,
// or a file the check refuses, are deleted. Nothing short is ever committed.
TEST_F(StoreTest, ADownloadIsCommittedOnlyWhenKnownWhole) {
  const std::string body = std::string(3 * kMB, 'g');
  const auto n = body.size();
  using Script = std::vector<std::function<std::string(const std::string& range)>>;
  auto closeDelimited = [&](size_t upTo) {
    return [&, upTo](const std::string&) { return "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body.substr(0, upTo); };
  };
  auto rangeFrom = [&](size_t from, size_t to) {
    return [&, from, to](const std::string&) {
      return fmt::format("HTTP/1.1 206 Partial Content\r\nContent-Length: {}\r\nContent-Range: bytes {}-{}/{}\r\n\r\n",
                         to - from, from, to - 1, n) +
             body.substr(from, to - from);
    };
  };
  auto whole416 = [&](const std::string&) {
    return fmt::format("HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */{}\r\nContent-Length: 0\r\n\r\n", n);
  };
  auto lengthless200 = closeDelimited(n);
  const struct {
    const char* name;
    Script answers;
    int64_t hubMB;
    std::function<Status(const std::string&)> check;
    const char* err;       // null: committed whole
    bool partKept;
  } cases[] = {
      {"no length, cut short, the rest on resume", {closeDelimited(kMB), rangeFrom(kMB, n)}, 0, {}, nullptr, false},
      {"no length, whole, confirmed by a 416", {lengthless200, whole416}, 0, {}, nullptr, false},
      {"a range short of the file resumes at once", {rangeFrom(0, kMB), rangeFrom(kMB, 2 * kMB), rangeFrom(2 * kMB, n)}, 0,
       {}, nullptr, false},
      {"no length, no ranges, cut short", {closeDelimited(kMB), lengthless200}, 3, {},
       "download m: the server gives no length and does not confirm one; 1048576 bytes may not be the whole file", true},
      {"no length, no ranges, the hub's size agrees", {lengthless200, lengthless200}, 3, {}, nullptr, false},
      {"more bytes than announced",
       {closeDelimited(kMB),
        [&](const std::string&) {
          return fmt::format("HTTP/1.1 206 Partial Content\r\nContent-Length: {}\r\nContent-Range: bytes {}-{}/{}\r\n\r\n",
                             n, kMB, 2 * kMB - 1, n) +
                 body;
        }},
       0, {}, "download m: got 4194304 bytes, more than the 2097152 announced", false},
      {"no length, nothing sent", {closeDelimited(0)}, 3, {}, "download m: empty answer with no length", false},
      {"refused by the check", {lengthless200, whole416}, 0,
       [](const std::string& path) -> Status { return fail(errorf("{} is no model", path.substr(path.rfind('/') + 1))); },
       "download m: m.gguf.part is no model", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_);
    std::atomic<size_t> next{0};
    TestServer srv([&](const auto& req, tcp::socket& s) {
      size_t i = next++;
      if (i < c.answers.size()) writeRaw(s, c.answers[i](std::string(req[bhttp::field::range])));
    });
    StoreOptions o;
    o.checkFile = c.check;
    Downloader store(dir_, o);
    const std::string part = store.pathFor("m") + ".part";
    auto r = store.Ensure(Context(), "m", srv.url("/m"), "", {}, c.hubMB);
    if (!c.err) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*readFile(*r), body);
      EXPECT_EQ(next.load(), c.answers.size());
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.err);
    EXPECT_FALSE(store.have("m"));
    EXPECT_EQ(fileExists(part), c.partKept);
    EXPECT_FALSE(fileExists(part + ".validator") && !c.partKept);
  }
}

}  // namespace
}  // namespace calvex::runtime
