// Large files fetched over parallel ranges against a scripted server: every
// way a range can go wrong (a stall, a server that stops answering ranges, a
// file that changes, a range that keeps failing) still ends with the file
// byte for byte; a record on disk resumes only what it lacks; the record's
// reader refuses what it did not write.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "packages/core/clock_testing.h"
#include "packages/core/files.h"
#include "packages/core/temp_dir_testing.h"
#include "packages/crypto/sha256.h"
#include "packages/http/test_server.h"
#include "services/agent/internal/runtime/modelstore/range_record.h"
#include "services/agent/internal/runtime/modelstore/ranged_download.h"
#include "services/agent/internal/runtime/modelstore/store.h"

namespace calvex::runtime {
namespace {

using namespace std::chrono_literals;
using namespace calvex::http::testing;

constexpr int64_t kMiB = 1 << 20;
constexpr int64_t kSize = kMinRangedSize + 12345;

std::string noise(size_t n, uint64_t seed) {
  std::string s(n, '\0');
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i + 8 <= n; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(s.data() + i, &x, 8);
  }
  return s;
}

// What the server was asked and what it answered.
struct Asked {
  std::string range, ifRange;
};

// A web server for one file that answers ranges as the big ones do (ETag,
// Accept-Ranges, Range with If-Range, 206 with Content-Range), with a hook
// that may answer a request its own way instead.
class RangeServer {
 public:
  // Returns true when it answered the request itself; n counts requests from 1.
  using Hook = std::function<bool(int n, const Asked& a, tcp::socket& s)>;

  RangeServer(std::string content, std::string etag, Hook hook = {})
      : content_(std::make_shared<const std::string>(std::move(content))), etag_(std::move(etag)), hook_(std::move(hook)),
        srv_([this](const auto& req, tcp::socket& s) { handle(req, s); }) {}

  std::string url() const { return srv_.url("/m.gguf"); }
  std::vector<Asked> asked() {
    std::lock_guard lk(mu_);
    return asked_;
  }
  // Later requests get this file instead (a new build under the same name).
  void replace(std::string content, std::string etag) {
    std::lock_guard lk(mu_);
    content_ = std::make_shared<const std::string>(std::move(content));
    etag_ = std::move(etag);
  }
  void refuseRanges() { ranges_ = false; }
  TestServer& server() { return srv_; }

  // Answers a as the file's server would: 206 for a range whose If-Range
  // holds, else the whole file.
  void answer(const Asked& a, tcp::socket& s, int64_t cut = -1) {
    std::shared_ptr<const std::string> content;
    std::string etag;
    {
      std::lock_guard lk(mu_);
      content = content_;
      etag = etag_;
    }
    const int64_t size = static_cast<int64_t>(content->size());
    const std::string head = fmt::format("ETag: {}\r\n{}", etag, ranges_ ? "Accept-Ranges: bytes\r\n" : "");
    int64_t first = 0, last = size - 1;
    bool partial = ranges_ && a.range.starts_with("bytes=") && (a.ifRange.empty() || a.ifRange == etag);
    if (partial) {
      std::string_view spec = std::string_view(a.range).substr(6);
      auto dash = spec.find('-');
      first = std::stoll(std::string(spec.substr(0, dash)));
      if (dash + 1 < spec.size()) last = std::min<int64_t>(last, std::stoll(std::string(spec.substr(dash + 1))));
    }
    std::string_view body = std::string_view(*content).substr(first, last - first + 1);
    if (partial) {
      writeRaw(s, fmt::format("HTTP/1.1 206 Partial Content\r\nContent-Length: {}\r\nContent-Range: bytes {}-{}/{}\r\n{}"
                              "Connection: close\r\n\r\n",
                              body.size(), first, last, size, head));
    } else {
      writeRaw(s, fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n{}Connection: close\r\n\r\n", body.size(), head));
    }
    writeRaw(s, cut >= 0 ? body.substr(0, cut) : body);
  }

 private:
  void handle(const bhttp::request<bhttp::string_body>& req, tcp::socket& s) {
    Asked a{std::string(req[bhttp::field::range]), std::string(req["If-Range"])};
    int n = 0;
    {
      std::lock_guard lk(mu_);
      asked_.push_back(a);
      n = static_cast<int>(asked_.size());
    }
    if (!hook_ || !hook_(n, a, s)) answer(a, s);
  }

  std::mutex mu_;
  std::shared_ptr<const std::string> content_;
  std::string etag_;
  std::vector<Asked> asked_;
  std::atomic<bool> ranges_{true};
  Hook hook_;
  TestServer srv_;  // last: its threads go before what they use
};

// The first byte a "bytes=first-last" asks for; -1 for none.
int64_t firstOf(const std::string& range) {
  if (!range.starts_with("bytes=")) return -1;
  return std::stoll(range.substr(6));
}

class RangedDownloadTest : public ::testing::Test {
 protected:
  Downloader store(const FakeClock& clock, Duration stallLimit = std::chrono::seconds(60)) {
    StoreOptions o;
    o.clock = &clock;
    o.connections = 4;
    o.stallLimit = stallLimit;
    return Downloader(dir_, o);
  }
  std::string path() const { return dir_ + "/m.gguf"; }

  TempDir tmp_{"calvex-ranged"};
  std::string dir_ = tmp_.str() + "/models";
};

TEST_F(RangedDownloadTest, EveryWayARangeGoesWrongStillEndsWithTheWholeFile) {
  const std::string v1 = noise(kSize, 1), v2 = noise(kSize, 2);
  std::atomic<int64_t> stalledAt{-1};
  std::atomic<bool> mibSent{false};
  struct Case {
    const char* name;
    std::string want;  // the file in the end
    // Answers some requests its own way (true when it did).
    std::function<bool(RangeServer& server, int n, const Asked& a, tcp::socket& s)> hook;
    // What the requests show of it.
    std::function<void(const std::vector<Asked>& asked)> check;
  } cases[] = {
      {"ranges answered: each connection fetches its own span", v1, nullptr,
       [](const std::vector<Asked>& asked) {
         ASSERT_GE(asked.size(), 5u);
         EXPECT_EQ(asked[0].range, "");  // the first answer shows the file qualifies
         for (size_t i = 1; i < asked.size(); ++i) {
           EXPECT_GE(firstOf(asked[i].range), 0);
           EXPECT_FALSE(asked[i].range.ends_with("-")) << "a range has an end";
           EXPECT_EQ(asked[i].ifRange, "\"v1\"");
         }
       }},
      {"a stalled range is asked again from where it stood", v1,
       [&](RangeServer& server, int, const Asked& a, tcp::socket& s) {
         int64_t none = -1;
         if (firstOf(a.range) <= 0 || !stalledAt.compare_exchange_strong(none, firstOf(a.range))) return false;
         server.answer(a, s, kMiB);  // a MiB, then silence
         mibSent = true;
         server.server().hang();
         return true;
       },
       [&](const std::vector<Asked>& asked) {
         bool resumed = false;
         for (const auto& a : asked) {
           int64_t first = firstOf(a.range);
           // At or past where it stood: a loaded machine may not have read
         // any of the MiB before the stall was called.
         resumed |= first >= stalledAt && first <= stalledAt + kMiB;
         }
         EXPECT_TRUE(resumed) << "no request resumed the range stalled after " << stalledAt;
       }},
      {"the server stops answering ranges mid-way: one stream takes over", v1,
       [](RangeServer& server, int n, const Asked&, tcp::socket&) {
         if (n == 4) server.refuseRanges();
         return false;
       },
       [](const std::vector<Asked>& asked) {
         ASSERT_GT(asked.size(), 4u);
         EXPECT_TRUE(asked.back().range.empty() || asked.back().range.ends_with("-")) << asked.back().range;
       }},
      {"the file changes mid-way: every range restarts on the new one", v2,
       [&v2](RangeServer& server, int n, const Asked&, tcp::socket&) {
         if (n == 4) server.replace(v2, "\"v2\"");
         return false;
       },
       [](const std::vector<Asked>& asked) {
         int onNew = 0;
         for (const auto& a : asked) onNew += a.ifRange == "\"v2\"";
         EXPECT_GE(onNew, 2) << "the new file was not fetched in ranges";
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp("calvex-ranged-case");
    dir_ = tmp.str() + "/models";
    stalledAt = -1;
    mibSent = false;
    std::atomic<RangeServer*> self{nullptr};  // set before any request comes
    RangeServer server(v1, "\"v1\"", [&](int n, const Asked& a, tcp::socket& s) {
      return c.hook ? c.hook(*self.load(), n, a, s) : false;
    });
    self = &server;
    FakeClock clock;
    Downloader st = store(clock);
    std::atomic<bool> finished{false};
    // Once a range has gone quiet (its MiB handed over and given a moment
    // to be read), minutes pass without a byte from it.
    std::thread ticker([&] {
      int quiet = 0;
      while (!finished) {
        if (mibSent && ++quiet > 4) clock.advance(61s);
        std::this_thread::sleep_for(50ms);
      }
    });
    auto got = st.Ensure(Context(), "m", server.url(), crypto::sha256Hex(c.want), {});
    finished = true;
    ticker.join();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(*readFile(path()) == c.want);
    for (const char* beside : {".part", ".part.ranges", ".part.validator"}) {
      EXPECT_FALSE(fileExists(path() + beside)) << beside;
    }
    c.check(server.asked());
  }
}

TEST_F(RangedDownloadTest, ARangeThatKeepsFailingFallsBackToOneConnectionThenGivesUp) {
  const std::string v1 = noise(kSize, 3);
  std::atomic<int64_t> bad{-1};
  std::atomic<int> badAnswers{0};
  RangeServer server(v1, "\"v1\"", [&](int, const Asked& a, tcp::socket& s) {
    int64_t first = firstOf(a.range);
    int64_t expected = -1;
    if (first > 0) bad.compare_exchange_strong(expected, first);
    if (first <= 0 || first != bad) return false;
    ++badAnswers;
    writeRaw(s, answer(503, "busy"));
    return true;
  });
  FakeClock clock;
  Downloader st = store(clock);
  auto got = st.Ensure(Context(), "m", server.url(), "", {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "download m: status 503");
  // Three failures over many connections, three more alone.
  EXPECT_EQ(badAnswers, 2 * kRangeFailures);

  // What landed is kept for the next attempt, which asks only for the rest.
  ASSERT_TRUE(fileExists(path() + ".part.ranges"));
  auto rec = parseRangeRecord(*readFile(path() + ".part.ranges"));
  ASSERT_TRUE(rec) << rec.error().message();
  EXPECT_EQ(rec->size, kSize);
  EXPECT_LT(spanBytes(rec->done), kSize);

  RangeServer healthy(v1, "\"v1\"");
  auto again = st.Ensure(Context(), "m", healthy.url(), crypto::sha256Hex(v1), {});
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(*readFile(path()) == v1);
  for (const auto& a : healthy.asked()) {
    int64_t first = firstOf(a.range);
    ASSERT_GE(first, 0) << "asked for the whole file again";
    for (const auto& d : rec->done) EXPECT_FALSE(first >= d.start && first < d.end) << a.range;
  }
}

TEST_F(RangedDownloadTest, ARecordResumesOnlyWhatItLacksAndABrokenOneStartsOver) {
  const std::string v1 = noise(kSize, 4);
  const std::string part = path() + ".part", record = part + ".ranges";
  // Left by a killed process: two spans written, zeros elsewhere.
  auto leave = [&](const std::string& recordText) {
    ASSERT_TRUE(makeDirs(dir_, 0755));
    std::string bytes(kSize, '\0');
    for (auto [a, b] : {std::pair<int64_t, int64_t>{0, 10 * kMiB}, {30 * kMiB, 40 * kMiB}}) {
      std::memcpy(bytes.data() + a, v1.data() + a, b - a);
    }
    ASSERT_TRUE(writeFileAtomic(part, bytes, 0644));
    ASSERT_TRUE(writeFileAtomic(record, recordText, 0644));
  };
  FakeClock clock;
  Downloader st = store(clock);

  leave(fmt::format("calvex-ranges 1\nsize {}\nvalidator \"v1\"\ndone 0 {}\ndone {} {}\n", kSize, 10 * kMiB,
                    30 * kMiB, 40 * kMiB));
  {
    RangeServer server(v1, "\"v1\"");
    auto got = st.Ensure(Context(), "m", server.url(), crypto::sha256Hex(v1), {});
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(*readFile(path()) == v1);
    int64_t fetched = 0;
    for (const auto& a : server.asked()) {
      int64_t first = firstOf(a.range);
      ASSERT_GE(first, 0) << "asked for the whole file";
      EXPECT_EQ(a.ifRange, "\"v1\"");
      int64_t last = std::stoll(a.range.substr(a.range.find('-') + 1));
      EXPECT_FALSE(first < 10 * kMiB || (first < 40 * kMiB && last >= 30 * kMiB)) << a.range;
      fetched += last - first + 1;
    }
    EXPECT_GE(fetched, kSize - 20 * kMiB);
    EXPECT_FALSE(fileExists(record));
  }

  // Killed after the last range, before the rename: nothing left to ask for.
  {
    ASSERT_TRUE(st.remove("m"));
    ASSERT_TRUE(makeDirs(dir_, 0755));
    ASSERT_TRUE(writeFileAtomic(part, v1, 0644));
    ASSERT_TRUE(writeFileAtomic(record, fmt::format("calvex-ranges 1\nsize {}\nvalidator \"v1\"\ndone 0 {}\n", kSize, kSize), 0644));
    RangeServer server(v1, "\"v1\"");
    auto got = st.Ensure(Context(), "m", server.url(), crypto::sha256Hex(v1), {});
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(*readFile(path()) == v1);
    EXPECT_TRUE(server.asked().empty());
  }

  // Records that cannot be trusted take the .part with them.
  for (const char* broken : {"calvex-ranges 2\n", "calvex-ranges 1\nsize 5\nvalidator \"v1\"\ndone 0 9\n", ""}) {
    SCOPED_TRACE(broken);
    ASSERT_TRUE(st.remove("m"));
    leave(broken);
    RangeServer server(v1, "\"v1\"");
    auto got = st.Ensure(Context(), "m", server.url(), crypto::sha256Hex(v1), {});
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(*readFile(path()) == v1);
    ASSERT_FALSE(server.asked().empty());
    EXPECT_EQ(server.asked()[0].range, "") << "the broken .part was kept";
  }
}

TEST_F(RangedDownloadTest, SmallFilesAndServersWithoutRangesOrValidatorsUseOneStream) {
  struct Case {
    const char* name;
    int64_t size;
    std::string etag;
    bool ranges;
  } cases[] = {
      {"below the size for ranges", kMinRangedSize - 1, "\"v1\"", true},
      {"no Accept-Ranges", kSize, "\"v1\"", false},
      {"a weak validator only", kSize, "W/\"v1\"", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp("calvex-ranged-case");
    dir_ = tmp.str() + "/models";
    const std::string content = noise(static_cast<size_t>(c.size), 5);
    RangeServer server(content, c.etag);
    if (!c.ranges) server.refuseRanges();
    FakeClock clock;
    auto got = store(clock).Ensure(Context(), "m", server.url(), "", {});
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(*readFile(path()) == content);
    ASSERT_EQ(server.asked().size(), 1u);
    EXPECT_EQ(server.asked()[0].range, "");
  }
}

TEST_F(RangedDownloadTest, ProgressAddsUpTheRanges) {
  const std::string v1 = noise(kSize, 6);
  std::atomic<bool> release{false};
  std::atomic<int64_t> held{-1};
  // One range waits until progress has been seen: the others add up meanwhile.
  RangeServer server(v1, "\"v1\"", [&](int, const Asked& a, tcp::socket&) {
    int64_t none = -1;
    if (firstOf(a.range) > 0 && held.compare_exchange_strong(none, firstOf(a.range))) {
      for (int i = 0; i < 3000 && !release; ++i) std::this_thread::sleep_for(10ms);
    }
    return false;
  });
  FakeClock clock;
  std::mutex mu;
  std::vector<std::pair<int64_t, int64_t>> seen;
  std::atomic<bool> finished{false};
  std::thread ticker([&] {
    while (!finished) {
      clock.advance(1s);
      std::this_thread::sleep_for(20ms);
    }
  });
  // The held range is not stalled however much time passes.
  auto got = store(clock, Duration::zero()).Ensure(Context(), "m", server.url(), "", [&](int64_t done, int64_t total) {
    std::lock_guard lk(mu);
    seen.emplace_back(done, total);
    if (done < total) release = true;
  });
  finished = true;
  ticker.join();
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_GT(seen.front().first, kProgressStep);
  EXPECT_LT(seen.front().first, kSize);
  EXPECT_EQ(seen.front().second, kSize);
  EXPECT_EQ(seen.back(), std::make_pair(kSize, kSize));
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_LE(seen[i - 1].first, seen[i].first);
}

TEST(RangeRecord, ReadsBackWhatItWroteAndRefusesTheRest) {
  RangeRecord r{.size = 1000, .validator = "\"abc\"", .done = {{0, 10}, {20, 1000}}};
  auto back = parseRangeRecord(formatRangeRecord(r));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, r);

  const char* broken[] = {
      "",
      "calvex-ranges 1\n",
      "calvex-ranges 1\nsize 10\n",
      "calvex-ranges 1\nsize 10\nvalidator x",                       // not ended
      "calvex-ranges 2\nsize 10\nvalidator x\n",                     // another version
      "calvex-ranges 1\nsize 0\nvalidator x\n",                      // empty file
      "calvex-ranges 1\nsize -5\nvalidator x\n",
      "calvex-ranges 1\nsize 99999999999999999999\nvalidator x\n",   // overflows
      "calvex-ranges 1\nsize 10\nvalidator \n",                      // no validator
      "calvex-ranges 1\nsize 10\nvalidator a\tb\n",                  // control character
      "calvex-ranges 1\nsize 10\nvalidator x\ndone 0 11\n",          // past the end
      "calvex-ranges 1\nsize 10\nvalidator x\ndone 5 5\n",           // empty span
      "calvex-ranges 1\nsize 10\nvalidator x\ndone 4 6\ndone 0 2\n", // out of order
      "calvex-ranges 1\nsize 10\nvalidator x\ndone 0 4\ndone 4 6\n", // not apart
      "calvex-ranges 1\nsize 10\nvalidator x\ndone 0\n",
      "calvex-ranges 1\nsize 10\nvalidator x\ndone 0 +4\n",
      "calvex-ranges 1\nsize 10\nvalidator x\nskip 0 4\n",
      "calvex-ranges 1\nvalidator x\nsize 10\n",                     // out of order lines
  };
  for (const char* b : broken) EXPECT_FALSE(parseRangeRecord(b)) << b;
  EXPECT_FALSE(parseRangeRecord(std::string(kMaxRangeRecordBytes + 1, 'x')));
}

TEST(RangeRecord, SpansJoinAndLeaveGaps) {
  auto joined = joinSpans({{20, 30}, {0, 5}, {5, 8}, {25, 40}, {50, 50}});
  EXPECT_EQ(joined, (std::vector<ByteSpan>{{0, 8}, {20, 40}}));
  EXPECT_EQ(gapsOf(joined, 45), (std::vector<ByteSpan>{{8, 20}, {40, 45}}));
  EXPECT_EQ(gapsOf({}, 45), (std::vector<ByteSpan>{{0, 45}}));
  EXPECT_EQ(spanBytes(joined), 28);
}

}  // namespace
}  // namespace calvex::runtime
