// The model store's downloads against a real web server (nginx): resuming,
// restarting, completing on 416, If-Range against a changed file,
// cancellation, checksums, a full disk, and a download killed again and
// again at random moments.
#include <fcntl.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <random>
#include <thread>

#include "packages/core/files.h"
#include "packages/core/temp_dir_testing.h"
#include "packages/crypto/sha256.h"
#include "services/agent/internal/runtime/modelstore/range_record.h"
#include "services/agent/internal/runtime/modelstore/store.h"
#include "tests/model_store/nginx.h"

namespace calvex::runtime {
namespace {

using namespace std::chrono_literals;
using testing::TestNginx;

// One mebibyte: the read buffer size, the unit of test file sizes and the most one killed run may
// fetch twice.
constexpr int64_t kMiB = 1 << 20;

// Deterministic noise, fast enough for hundreds of MiB.
struct Noise {
  // Generator state, advanced by three shift-xor steps for each 8 bytes written.
  uint64_t s;
  // Scrambles the seed into the starting state, so the same seed always gives the same bytes in
  // every run and process.
  explicit Noise(uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ull + 1) {}
  // Copies the state after each step into the buffer 8 bytes at a time. Bytes past the last whole
  // 8 stay as they were, so noise(3 MiB + 123) ends in 3 zero bytes. A second call continues the
  // stream rather than restarting it, which lets the 256 MiB test write one long file a buffer at
  // a time.
  void fill(std::string& buf) {
    for (size_t i = 0; i + 8 <= buf.size(); i += 8) {
      s ^= s << 13;
      s ^= s >> 7;
      s ^= s << 17;
      std::memcpy(buf.data() + i, &s, 8);
    }
  }
};

// A new n-byte buffer from the stream for seed. Tests pass different seeds wherever old and new
// contents must differ.
std::string noise(size_t n, uint64_t seed) {
  std::string s(n, '\0');
  Noise(seed).fill(s);
  return s;
}

// Returns -1 for a missing file, so a poll such as sizeOfFile(part) < target keeps waiting until
// the .part appears.
int64_t sizeOfFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// Hashes the file in 1 MiB reads, so the 256 MiB files are never held in memory. Returns an empty
// string when the file cannot be opened.
std::string fileSha256(const std::string& path) {
  crypto::Sha256Hasher h;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string buf(kMiB, '\0');
  for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) h.update(std::string_view(buf.data(), n));
  ::close(fd);
  return h.finishHex();
}

// Reads until end of file, which comes only once the child has closed its end or exited. It takes
// the descriptor by value, so the descriptor closes on return.
std::string readAll(process::UniqueFd fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd.get(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

// Fixture sharing one nginx and one web root across the suite, while each test gets its own models
// folder for the store to write into.
class ModelStoreTest : public ::testing::Test {
 protected:
  // Starts nginx once per suite. A failure is stored in startError_ rather than asserted, so that
  // SetUp can skip each test with its message. The raw pointers live until TearDownTestSuite.
  static void SetUpTestSuite() {
    wwwDir_ = new TempDir("calvex-www");
    www_ = new std::string(wwwDir_->str());
    auto n = TestNginx::start(*www_);
    if (!n) {
      startError_ = new std::string(n.error().message());
      return;
    }
    nginx_ = n->release();
  }
  // Deletes nginx before the web root it serves.
  static void TearDownTestSuite() {
    delete nginx_;
    nginx_ = nullptr;
    delete www_;
    www_ = nullptr;
    delete wwwDir_;
    wwwDir_ = nullptr;
  }
  // Skips when nginx did not start. Otherwise emplace replaces the previous test's models folder
  // with a new empty one.
  void SetUp() override {
    if (!nginx_) GTEST_SKIP() << *startError_;
    models_ = modelsDir_.emplace("calvex-models").str();
  }

  // Publishes content under the web root atomically, so nginx never serves a half-written file.
  // The file is then reachable through every location: /files/, /slow/, /paced/ and /capped/.
  static void serve(const std::string& name, std::string_view content) {
    ASSERT_TRUE(writeFileAtomic(*www_ + "/" + name, content, 0644));
  }
  // Sends a HEAD for the file's ETag, the validator the store keeps beside a .part. An empty
  // result means the request failed. The HEAD is logged too, so tests count it as the first
  // request for the file.
  static std::string etagOf(const std::string& name) {
    http::Client c;
    auto req = http::Request::get(nginx_->url("/files/" + name));
    req.method = "HEAD";
    auto r = c.Do(Context(), req);
    return r ? r->header("ETag") : "";
  }
  // The log lines of requests for one file.
  static std::vector<TestNginx::Request> requestsFor(const std::string& name) {
    std::vector<TestNginx::Request> out;
    for (auto& r : nginx_->requests()) {
      // The log's $uri excludes the query string, so the ranged test's ?run=k requests still match
      // their file.
      if (r.uri.ends_with("/" + name)) out.push_back(r);
    }
    return out;
  }

  // Runs the helper program: one download in its own process.
  struct Run {
    process::Process proc;
    process::UniqueFd out, err;
  };
  // Spawns download_once, built at DOWNLOAD_ONCE_PATH, against this test's models folder with
  // stdout and stderr piped. Both pipes are taken at once so that finish can drain them.
  Run startHelper(const std::string& url, const std::string& id, std::vector<std::string> extra = {}) {
    process::SpawnOptions o;
    o.path = DOWNLOAD_ONCE_PATH;
    o.args = {url, models_, id};
    o.args.insert(o.args.end(), extra.begin(), extra.end());
    o.stdoutMode = process::Stdio::kPipe;
    o.stderrMode = process::Stdio::kPipe;
    auto p = process::Process::spawn(o);
    EXPECT_TRUE(p) << p.error().message();
    Run r{std::move(*p), {}, {}};
    r.out = r.proc.takeStdout();
    r.err = r.proc.takeStderr();
    return r;
  }
  struct Outcome {
    int code;
    std::string out, err;
  };
  // Reads both pipes to the end before reaping the child. A code of -1 means the wait failed.
  Outcome finish(Run r) {
    std::string out = readAll(std::move(r.out)), err = readAll(std::move(r.err));
    auto st = r.proc.wait();
    return {st ? st->code : -1, out, err};
  }

  // Where the store puts a finished model: the sanitized id plus .gguf. The .part, .part.validator
  // and .part.ranges files share this stem.
  std::string path(const std::string& id) const { return models_ + "/" + sanitizeID(id) + ".gguf"; }

  // Suite-wide state held through raw pointers, so SetUpTestSuite and TearDownTestSuite set its
  // lifetime rather than static destruction order.
  static inline TestNginx* nginx_ = nullptr;
  static inline TempDir* wwwDir_ = nullptr;
  static inline std::string* www_ = nullptr;
  static inline std::string* startError_ = nullptr;
  // Recreated by SetUp for each test.
  std::optional<TempDir> modelsDir_;
  std::string models_;
};

TEST_F(ModelStoreTest, APartialFileResumesRestartsOrCompletesAsTheServerAnswers) {
  const std::string content = noise(3 * kMiB + 123, 1);
  const std::string head = content.substr(0, kMiB);
  struct Case {
    const char* name;
    std::string part;       // the .part left by an earlier attempt
    std::string validator;  // beside it: "" none, "etag" the file's own, else this text
    // What the server was asked and answered, in order.
    std::vector<std::pair<int, std::string>> want;  // status, Range ("" none)
    std::string wantIfRange;                        // of the first request; "etag" the file's own
  } cases[] = {
      {"no validator: Range alone, 206 appends", head, "", {{206, "bytes=1048576-"}}, ""},
      {"the file's validator: If-Range, 206 appends", head, "etag", {{206, "bytes=1048576-"}}, "etag"},
      {"another validator: the changed file comes whole (200)", noise(kMiB, 9), "\"old-build\"",
       {{200, "bytes=1048576-"}}, "\"old-build\""},
      {"killed before the rename: 416 with our size completes", content, "etag",
       {{416, fmt::format("bytes={}-", content.size())}}, "etag"},
      {"a .part longer than the file: 416, then from zero", content + "tail", "",
       {{416, fmt::format("bytes={}-", content.size() + 4)}, {200, ""}}, ""},
  };
  // Each case serves the same content under its own name, so the access log lines for one name
  // belong to that case alone.
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = fmt::format("resume-{}.gguf", i++);
    serve(name, content);
    const std::string etag = etagOf(name);
    ASSERT_FALSE(etag.empty());
    Downloader store(models_);
    const std::string id = "org/" + name;
    ASSERT_TRUE(makeDirs(models_, 0755));
    // Sets up the files an earlier attempt would leave: the .part and, for most cases, a one-line
    // validator.
    ASSERT_TRUE(writeFileAtomic(path(id) + ".part", c.part, 0644));
    if (!c.validator.empty()) {
      ASSERT_TRUE(writeFileAtomic(path(id) + ".part.validator",
                                  (c.validator == "etag" ? etag : c.validator) + "\n", 0644));
    }

    std::vector<std::pair<int64_t, int64_t>> progress;
    auto got = store.Ensure(Context(), id, nginx_->url("/files/" + name), "",
                            [&](int64_t done, int64_t total) { progress.emplace_back(done, total); });
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, path(id));
    EXPECT_TRUE(*readFile(*got) == content);
    EXPECT_FALSE(fileExists(*got + ".part"));
    EXPECT_FALSE(fileExists(*got + ".part.validator"));
    ASSERT_FALSE(progress.empty());
    const int64_t size = static_cast<int64_t>(content.size());
    // Whatever path finished the file, including the 416 cases that fetch no body, the last report
    // must be done == total == 3145851 (3 × 1048576 + 123).
    EXPECT_EQ(progress.back(), std::make_pair(size, size));

    auto reqs = requestsFor(name);
    ASSERT_EQ(reqs.size(), c.want.size() + 1);  // the HEAD for the ETag first
    for (size_t k = 0; k < c.want.size(); ++k) {
      EXPECT_EQ(reqs[k + 1].status, c.want[k].first) << k;
      EXPECT_EQ(reqs[k + 1].range, c.want[k].second) << k;
    }
    // Only the first download request's If-Range is compared.
    EXPECT_EQ(reqs[1].ifRange, c.wantIfRange == "etag" ? etag : c.wantIfRange);
  }
}

TEST_F(ModelStoreTest, CancellingMidBodyKeepsThePartAndIfRangeCatchesTheFileChanging) {
  const std::string v1 = noise(4 * kMiB, 2), v2 = noise(4 * kMiB, 3);
  serve("changing.gguf", v1);
  const std::string oldTag = etagOf("changing.gguf");
  Downloader store(models_);
  const std::string part = path("m") + ".part";

  // The stopper thread polls the .part from outside and cancels through the handle from
  // withCancel, interrupting the download mid-body.
  auto [ctx, cancel] = withCancel(Context());
  std::thread stopper([&, c = cancel] {
    // The slow location sends 256 KiB a second: cancel once some has landed.
    while (sizeOfFile(part) < 200 * 1024) std::this_thread::sleep_for(5ms);
    c.cancel();
  });
  auto canceled = store.Ensure(ctx, "m", nginx_->url("/slow/changing.gguf"), "", {});
  stopper.join();
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(is(canceled.error(), kErrCanceled)) << canceled.error().message();
  const int64_t kept = sizeOfFile(part);
  EXPECT_GE(kept, 200 * 1024);
  // The run must stop short of the end. It must also keep exactly v1's prefix: cancelling leaves
  // no torn or foreign bytes, and the validator stays for the next attempt.
  EXPECT_LT(kept, static_cast<int64_t>(v1.size()));
  EXPECT_EQ(*readFile(part), v1.substr(0, kept));
  EXPECT_EQ(*readFile(part + ".validator"), oldTag + "\n");
  EXPECT_FALSE(store.have("m"));

  // The hub points the same id at a new build of the same size.
  serve("changing.gguf", v2);
  // Moves the modification time 100 s ahead and leaves the access time alone. nginx's ETag follows
  // size and mtime, and v2 has v1's size, so the ETag changes even if the rewrite landed within
  // the same second.
  struct timespec later[2] = {{0, UTIME_OMIT}, {std::time(nullptr) + 100, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (*www_ + "/changing.gguf").c_str(), later, 0), 0);
  ASSERT_NE(etagOf("changing.gguf"), oldTag);

  // The resume sends Range from kept with If-Range set to the old ETag. nginx answers 200 with the
  // whole new file, which the store must take in place of the stale prefix.
  auto got = store.Ensure(Context(), "m", nginx_->url("/files/changing.gguf"), crypto::sha256Hex(v2), {});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(*readFile(*got) == v2);
  auto reqs = requestsFor("changing.gguf");
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back().status, 200);
  EXPECT_EQ(reqs.back().range, fmt::format("bytes={}-", kept));
  EXPECT_EQ(reqs.back().ifRange, oldTag);
}

TEST_F(ModelStoreTest, ChecksumsAreCheckedOnWholeAndResumedDownloads) {
  const std::string content = noise(2 * kMiB + 5, 4);
  serve("sum.gguf", content);
  const std::string url = nginx_->url("/files/sum.gguf");
  const std::string good = crypto::sha256Hex(content);
  const std::string bad = std::string(64, '0');
  Downloader store(models_);

  auto whole = store.Ensure(Context(), "whole", url, fmt::format("{}", good), {});
  ASSERT_TRUE(whole) << whole.error().message();

  auto wrong = store.Ensure(Context(), "wrong", url, bad, {});
  ASSERT_FALSE(wrong);
  // The message names the id and both digests, taken over the whole file. The failed download
  // leaves neither the model nor a .part.
  EXPECT_EQ(wrong.error().message(), fmt::format("checksum mismatch for wrong: got {} want {}", good, bad));
  EXPECT_FALSE(fileExists(path("wrong")));
  EXPECT_FALSE(fileExists(path("wrong") + ".part"));

  // A resumed download is verified as a whole too: a .part whose head is
  // not the file's is caught, not renamed into place.
  ASSERT_TRUE(writeFileAtomic(path("resumed") + ".part", noise(kMiB, 5), 0644));
  auto resumed = store.Ensure(Context(), "resumed", url, good, {});
  ASSERT_FALSE(resumed);
  EXPECT_TRUE(resumed.error().message().starts_with("checksum mismatch for resumed: got ")) << resumed.error().message();
  EXPECT_FALSE(fileExists(path("resumed")));
  EXPECT_FALSE(fileExists(path("resumed") + ".part"));
  auto again = store.Ensure(Context(), "resumed", url, good, {});  // from zero now
  ASSERT_TRUE(again) << again.error().message();

  // Upper-case hex is the same digest.
  std::string upper = good;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Succeeds only if the digest comparison ignores case.
  ASSERT_TRUE(store.Ensure(Context(), "upper", url, upper, {}));
}

TEST_F(ModelStoreTest, AFullDiskFailsClearlyKeepsThePartAndLeavesNoModelFile) {
  const std::string content = noise(4 * kMiB, 6);
  serve("full.gguf", content);
  const std::string url = nginx_->url("/files/full.gguf");

  // The helper caps its own file size at 1 MiB, so the write past the cap fails with EFBIG ("File
  // too large") and the store reports it with the .part path. The 1 MiB already written stays.
  auto full = finish(startHelper(url, "m", {"--fsize-limit", std::to_string(kMiB)}));
  EXPECT_EQ(full.code, 1);
  EXPECT_EQ(full.err, "write " + path("m") + ".part: File too large\n");
  EXPECT_EQ(sizeOfFile(path("m") + ".part"), kMiB);
  EXPECT_FALSE(fileExists(path("m")));

  // Room again: the next attempt resumes from the bytes kept.
  auto done = finish(startHelper(url, "m"));
  ASSERT_EQ(done.code, 0) << done.err;
  EXPECT_TRUE(*readFile(path("m")) == content);
  auto reqs = requestsFor("full.gguf");
  // This test makes no HEAD. The log holds the first helper's whole-file GET, then the resume at
  // 1048576 answered with 206.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].status, 206);
  EXPECT_EQ(reqs[1].range, fmt::format("bytes={}-", kMiB));
}

// Bytes the process has taken from its TCP connection to port: what the
// kernel received for it minus what still waits unread. The process must be
// stopped; its socket is borrowed through a pidfd. Headers count as body
// here, which errs on the side of more.
int64_t bytesTaken(pid_t pid, int port) {
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // Returns 0 when the process cannot be opened, as if it had read nothing.
  if (pidfd < 0) return 0;
  int64_t taken = 0;
  std::error_code ec;
  // Walks /proc/pid/fd for socket entries and copies each into this process with pidfd_getfd, so
  // its peer and counters can be read.
  for (const auto& e : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
    auto target = std::filesystem::read_symlink(e.path(), ec);
    if (ec || !target.string().starts_with("socket:")) continue;
    int fd = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, std::stoi(e.path().filename().string()), 0));
    if (fd < 0) continue;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    // Counts only IPv4 sockets whose peer port is nginx's, and sums them when there are several.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 && peer.sin_family == AF_INET &&
        ntohs(peer.sin_port) == port) {
      tcp_info info{};
      socklen_t ilen = sizeof info;
      int unread = 0;
      if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &ilen) == 0 && ::ioctl(fd, SIOCINQ, &unread) == 0) {
        // Bytes received minus bytes still queued unread is what the process read. For example,
        // 5,000,000 received with 65,536 queued gives 4,934,464.
        taken += static_cast<int64_t>(info.tcpi_bytes_received) - unread;
      }
    }
    ::close(fd);
  }
  ::close(pidfd);
  return taken;
}

bool waitStopped(pid_t pid) {
  // Polls up to 1000 times, 1 ms apart, for state T.
  for (int i = 0; i < 1000; ++i) {
    auto stat = readFile(fmt::format("/proc/{}/stat", pid));
    if (!stat) return false;
    // The state is the field after the last ')', because the command name in parentheses may
    // itself contain spaces or ')'. In "1234 (download_once) T 1 ..." it is the 'T' at close + 2.
    auto close = stat->rfind(')');
    if (close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'T') return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// As the engine downloads weights: without an expected digest, so nothing
// but the resume logic keeps the file whole. One stream: the next test kills
// a download in ranges.
TEST_F(ModelStoreTest, KilledAtRandomMomentsTheDownloadEndsByteIdenticalWithLittleFetchedTwice) {
  constexpr int64_t kSize = 256 * kMiB;
  constexpr int kKills = 20;  // the last right before the rename
  const std::string file = *www_ + "/big.gguf";
  std::string want;
  {
    // Writes the 256 MiB file straight to the web root 1 MiB at a time, hashing as it goes. One
    // Noise carries on across buffers, so the file is never held whole in memory.
    crypto::Sha256Hasher h;
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    Noise n(7);
    std::string buf(kMiB, '\0');
    for (int64_t off = 0; off < kSize; off += kMiB) {
      n.fill(buf);
      h.update(buf);
      ASSERT_EQ(::write(fd, buf.data(), buf.size()), static_cast<ssize_t>(buf.size()));
    }
    ::close(fd);
    want = h.finishHex();
  }
  // Deletes the big file however the test ends, including through a failed ASSERT.
  struct RemoveBig {
    std::string path;
    ~RemoveBig() { ::unlink(path.c_str()); }
  } removeBig{file};
  const std::string etag = etagOf("big.gguf");
  // /paced/ limits the rate to 64 MiB/s, so the download takes seconds and the 1 ms poll can stop
  // it near a chosen offset.
  const std::string url = nginx_->url("/paced/big.gguf");
  const std::string part = path("big") + ".part";

  const unsigned seed = std::random_device{}();
  // The random seed is printed with any failure, so a failing run can be replayed.
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937 rng(seed);
  std::vector<int64_t> offsets;
  // 19 kill offsets in [1, kSize - 1], sorted so that each run's target comes later than the last.
  for (int i = 0; i < kKills - 1; ++i) offsets.push_back(std::uniform_int_distribution<int64_t>(1, kSize - 1)(rng));
  std::sort(offsets.begin(), offsets.end());

  struct Interruption {
    int64_t start, taken, kept;
  };
  std::vector<Interruption> stops;
  int64_t kept = 0;
  for (int64_t target : offsets) {
    // Each run gets at least a little further than the last.
    target = std::max(target, kept + 64 * 1024);
    // Raising the target can push it to the end of the file. The remaining kills are then dropped,
    // and the run before the rename covers the end.
    if (target >= kSize) break;
    Run run = startHelper(url, "big", {"--connections", "1"});
    // Polls the .part size every millisecond. A helper that exits first ends the wait and fails
    // the assertion below.
    while (sizeOfFile(part) < target && run.proc.running()) {
      auto ended = run.proc.tryWait();
      if (ended && *ended) break;
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(run.proc.running()) << "the download ended before offset " << target;
    // SIGSTOP freezes the process, so its socket counters cannot move between reading them and
    // SIGKILL. SIGKILL then ends it with no chance to write more or tidy up.
    ASSERT_TRUE(run.proc.signal(SIGSTOP));
    ASSERT_TRUE(waitStopped(run.proc.pid()));
    int64_t taken = bytesTaken(run.proc.pid(), nginx_->port());
    ASSERT_TRUE(run.proc.signal(SIGKILL));
    (void)finish(std::move(run));
    // The .part may have grown past the target between the poll and the stop, but it must never
    // shrink across kills.
    int64_t now = sizeOfFile(part);
    ASSERT_GE(now, kept);
    stops.push_back({kept, taken, now});
    kept = now;
  }

  // Killed after the last byte, before the rename.
  Run last = startHelper(url, "big", {"--connections", "1", "--stop-before-rename"});
  char line[32] = {0};
  // Blocks until the helper prints its line, which it does only after the whole .part is fetched
  // and verified.
  ASSERT_GT(::read(last.out.get(), line, sizeof line - 1), 0) << "the helper ended early";
  EXPECT_STREQ(line, "part complete\n");
  ASSERT_TRUE(last.proc.signal(SIGKILL));
  (void)finish(std::move(last));
  // A full-size .part with no model file is the state the next run must finish.
  ASSERT_EQ(sizeOfFile(part), kSize);
  ASSERT_FALSE(fileExists(path("big")));

  // This run starts from a complete .part. Its Range at kSize draws a 416, which the store must
  // treat as done and then rename.
  auto done = finish(startHelper(url, "big", {"--connections", "1"}));
  ASSERT_EQ(done.code, 0) << done.err;
  EXPECT_EQ(fileSha256(path("big")), want);
  EXPECT_FALSE(fileExists(part));
  EXPECT_FALSE(fileExists(part + ".validator"));

  // Every resume asked for exactly the bytes kept, against the same file;
  // what a killed process had taken but not kept is at most 1 MiB.
  auto reqs = requestsFor("big.gguf");
  ASSERT_EQ(reqs.size(), stops.size() + 3);  // HEAD, the runs, the one before the rename, the last
  int64_t most = 0;
  for (size_t i = 0; i < stops.size(); ++i) {
    const auto& s = stops[i];
    const auto& r = reqs[i + 1];
    // The first run starts from zero with neither Range nor If-Range. Each later run asks from
    // exactly where the previous kill left the .part, guarded by the ETag.
    EXPECT_EQ(r.range, s.start > 0 ? fmt::format("bytes={}-", s.start) : "") << i;
    EXPECT_EQ(r.ifRange, s.start > 0 ? etag : "") << i;
    // Bytes one interruption cost twice: where the run started plus what it read, minus what
    // survived. For example, start 10 MiB, taken 5 MiB and kept 14.5 MiB give 0.5 MiB.
    int64_t twice = s.start + s.taken - s.kept;
    most = std::max(most, twice);
    EXPECT_LE(twice, kMiB) << "interruption " << i << " at " << s.kept;
  }
  EXPECT_EQ(reqs.back().status, 416);
  EXPECT_EQ(reqs.back().range, fmt::format("bytes={}-", kSize));
  std::printf("%zu interruptions; most taken but not kept by one: %lld bytes\n", stops.size() + 1,
              static_cast<long long>(most));
}

// Eight connections at 2 MiB/s each, killed with SIGKILL at random moments:
// whatever the record says is written must be the file's bytes, nothing it
// holds is lost or asked for again, and every range resumes at once.
TEST_F(ModelStoreTest, KilledAtRandomMomentsARangedDownloadResumesEveryRange) {
  constexpr int64_t kSize = 160 * kMiB;
  constexpr int kKills = 6;
  const std::string file = *www_ + "/ranged.gguf";
  // The whole 160 MiB is kept in memory, so spans can be compared against it directly.
  const std::string content = noise(kSize, 8);
  serve("ranged.gguf", content);
  struct RemoveFile {
    std::string path;
    ~RemoveFile() { ::unlink(path.c_str()); }
  } removeFile{file};
  const std::string part = path("ranged") + ".part", record = part + ".ranges";

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937 rng(seed);
  // recorded[0] is empty because nothing is done before the first kill. recorded[k] holds the
  // record's spans after kill k.
  std::vector<std::vector<ByteSpan>> recorded{{}};  // after each kill
  for (int k = 0; k < kKills; ++k) {
    // ?run=k tags this run's requests in the log's args field. /capped/ limits each connection to
    // 2 MiB/s, so 160 MiB cannot finish before the kill.
    Run run = startHelper(nginx_->url(fmt::format("/capped/ranged.gguf?run={}", k)), "ranged");
    // Kills after 0.6 to 2 s, at a random moment that mostly falls in the middle of writes.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(600, 2000)(rng)));
    ASSERT_TRUE(run.proc.running()) << "the download ended before kill " << k;
    ASSERT_TRUE(run.proc.signal(SIGKILL));
    (void)finish(std::move(run));

    std::vector<ByteSpan> done;
    // With no record yet, done stays empty, so a kill before the first record is written is
    // allowed.
    if (auto text = readFile(record)) {
      auto rec = parseRangeRecord(*text);
      ASSERT_TRUE(rec) << rec.error().message();
      EXPECT_EQ(rec->size, kSize);
      done = rec->done;
      auto bytes = readFile(part);
      ASSERT_TRUE(bytes);
      // In ranged mode the .part already has the file's full size, so the recorded spans index
      // straight into it.
      ASSERT_EQ(static_cast<int64_t>(bytes->size()), kSize);
      for (const auto& s : done) {
        ASSERT_TRUE(std::string_view(*bytes).substr(s.start, s.end - s.start) ==
                    std::string_view(content).substr(s.start, s.end - s.start))
            << "kill " << k << ": span " << s.start << "-" << s.end << " is not the file's";
      }
    }
    // The bytes the record counts as done must not fall from one kill to the next.
    EXPECT_GE(spanBytes(done), spanBytes(recorded.back())) << "kill " << k << " lost recorded bytes";
    recorded.push_back(done);
  }
  auto last = finish(startHelper(nginx_->url(fmt::format("/capped/ranged.gguf?run={}", kKills)), "ranged"));
  ASSERT_EQ(last.code, 0) << last.err;
  EXPECT_EQ(fileSha256(path("ranged")), crypto::sha256Hex(content));
  EXPECT_FALSE(fileExists(part));
  EXPECT_FALSE(fileExists(record));

  // Each run after a kill asked only for what the record lacked, over
  // several ranges at once.
  auto reqs = requestsFor("ranged.gguf");
  int resumedRuns = 0;
  for (int k = 1; k <= kKills; ++k) {
    const auto& before = recorded[static_cast<size_t>(k)];
    int ranges = 0;
    for (const auto& r : reqs) {
      // Only ranged requests count, and only those from run k, picked by their args.
      if (r.args != fmt::format("run={}", k) || !r.range.starts_with("bytes=")) continue;
      ++ranges;
      int64_t first = std::stoll(r.range.substr(6));
      // Parses "bytes=first-last". last is inclusive, hence last >= s.start when checking overlap
      // with the half-open span [start, end).
      int64_t last = std::stoll(r.range.substr(r.range.find('-') + 1));
      for (const auto& s : before) {
        EXPECT_FALSE(first < s.end && last >= s.start) << "run " << k << " asked again for " << r.range;
      }
    }
    // A run counts as resumed when a record existed before it and it sent at least two ranged
    // requests.
    if (!before.empty() && ranges >= 2) ++resumedRuns;
  }
  EXPECT_GE(resumedRuns, 1) << "no run resumed several ranges from a record";
}

}  // namespace
}  // namespace calvex::runtime
