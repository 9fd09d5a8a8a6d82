/*
 * Drives ensureSharedAssets through its cases. In a fresh directory the three assets are fetched
 * in a fixed order (t5xxl, clip_l, vae). Present non-empty files are left alone, an empty one is
 * fetched again, and an empty assetsDir falls back to "diffusion-assets" under the store path.
 * FakeFetcher records every call and writes files the way the store does, and each failure case
 * checks that the error names the asset. The last test swaps in DownloadAssetFetcher against a
 * local TestServer to show that a partial ".part" file is resumed rather than restarted. Each test
 * works in its own temporary root, which TearDown removes.
 */
#include "services/agent/internal/runtime/diffusion/assets.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "packages/core/files.h"
#include "packages/http/test_server.h"
#include "services/agent/internal/runtime/diffusion/download_fetcher.h"
#include "services/agent/internal/runtime/modelstore/download.h"

namespace calvex::runtime {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// An error kind the fake returns, so the failure test can check with is() that the wrapped error
// still carries its cause.
const ErrorKind kFetchBroke{"connection reset by peer"};

// Writes what it is told into path + ".part" and renames it, like the store.
struct FakeFetcher : AssetFetcher {
  // One fetch as the fake saw it; defaulted equality lets ElementsAre compare recorded calls with
  // expected ones.
  struct Call {
    std::string url, path;
    bool operator==(const Call&) const = default;
  };
  std::vector<Call> calls;
  std::string contents = "weights";
  std::string failOn;  // a URL whose fetch fails
  Status fetch(const Context&, const std::string& url, const std::string& path) override {
    // The call is recorded before the failure check, so a failed fetch still shows up in calls.
    calls.push_back({url, path});
    if (url == failOn) return fail(kFetchBroke);
    // Writing under ".part" and then renaming means the destination appears only once it is whole.
    // With contents cleared this still leaves a zero-byte file, which the third failure case
    // expects to be rejected.
    std::ofstream(path + ".part") << contents;
    fs::rename(path + ".part", path);
    return ok();
  }
};

struct AssetsTest : ::testing::Test {
  fs::path root;
  DiffusionConfig cfg;
  FakeFetcher fetcher;
  std::string dir;
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the template must be a writable array, not a string
    // literal.
    char tmpl[] = "/tmp/calvex-assets-XXXXXX";
    root = ::mkdtemp(tmpl);
    cfg.assetsDir = (root / "models" / "diffusion-assets").string();
    cfg.t5xxlRef = "https://hub.example/t5";
    cfg.clipLRef = "https://hub.example/clip";
    cfg.vaeRef = "https://hub.example/vae";
    dir = cfg.assetsDir;
  }
  void TearDown() override { fs::remove_all(root); }
  std::string path(std::string_view file) const { return dir + "/" + std::string(file); }
};

TEST_F(AssetsTest, FetchesEachMissingAssetOnceInOrder) {
  auto got = ensureSharedAssets(Context(), cfg, "", fetcher);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->t5xxl, path("t5xxl.gguf"));
  EXPECT_EQ(got->clipL, path("clip_l.safetensors"));
  EXPECT_EQ(got->vae, path("ae.safetensors"));
  EXPECT_THAT(fetcher.calls, ElementsAre(FakeFetcher::Call{cfg.t5xxlRef, got->t5xxl},
                                         FakeFetcher::Call{cfg.clipLRef, got->clipL},
                                         FakeFetcher::Call{cfg.vaeRef, got->vae}));
  struct stat st;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // Group and other write bits are masked off on both sides, so the 0755 mode is checked without
  // depending on a umask that clears only those bits.
  EXPECT_EQ(st.st_mode & 0777 & ~0022, 0755 & ~0022);

  // Present and non-empty: nothing is fetched again.
  fetcher.calls.clear();
  ASSERT_TRUE(ensureSharedAssets(Context(), cfg, "", fetcher));
  EXPECT_THAT(fetcher.calls, IsEmpty());
}

TEST_F(AssetsTest, AnEmptyFileIsFetchedAgain) {
  ASSERT_TRUE(makeDirs(dir, 0755));
  std::ofstream(path("t5xxl.gguf")) << "t5";
  std::ofstream(path("clip_l.safetensors"));  // zero bytes: a copy that never finished
  std::ofstream(path("ae.safetensors")) << "vae";
  ASSERT_TRUE(ensureSharedAssets(Context(), cfg, "", fetcher));
  // Only the zero-byte clip_l is fetched; t5xxl and ae hold bytes and are kept.
  EXPECT_THAT(fetcher.calls, ElementsAre(FakeFetcher::Call{cfg.clipLRef, path("clip_l.safetensors")}));
  EXPECT_EQ(readFile(path("clip_l.safetensors")).value_or(""), "weights");
}

TEST_F(AssetsTest, DirectoryFallsBackToTheStore) {
  cfg.assetsDir.clear();
  // The store path is used only because assetsDir is empty; the assets go in its
  // "diffusion-assets" subdirectory.
  auto got = ensureSharedAssets(Context(), cfg, (root / "store").string(), fetcher);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->vae, (root / "store" / "diffusion-assets" / "ae.safetensors").string());
}

TEST_F(AssetsTest, Failures) {
  // A missing reference stops at that asset; what came before stays.
  cfg.clipLRef.clear();
  auto r = ensureSharedAssets(Context(), cfg, "", fetcher);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "diffusion: no ref configured for shared asset clip_l.safetensors");
  // t5xxl was fetched before the missing clip_l reference stopped the run, and it stays in place.
  EXPECT_TRUE(fileExists(path("t5xxl.gguf")));

  // A failed fetch names the asset and keeps its cause.
  cfg.clipLRef = "https://hub.example/clip";
  fetcher.failOn = cfg.clipLRef;
  r = ensureSharedAssets(Context(), cfg, "", fetcher);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "diffusion asset clip_l.safetensors: connection reset by peer");
  // is() still finds the fetcher's kind through the "diffusion asset ..." wrapping.
  EXPECT_TRUE(is(r.error(), kFetchBroke));

  // A fetch that "succeeds" with nothing in the file is no asset.
  fetcher.failOn.clear();
  fetcher.contents.clear();
  r = ensureSharedAssets(Context(), cfg, "", fetcher);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "diffusion asset clip_l.safetensors: the fetched file is missing or empty");

  // The directory cannot be made.
  std::ofstream(root / "file") << "x";
  // A regular file stands where a parent directory must go, so creating the assets directory
  // fails.
  cfg.assetsDir = (root / "file" / "assets").string();
  EXPECT_FALSE(ensureSharedAssets(Context(), cfg, "", fetcher));
}

TEST_F(AssetsTest, TheStoreDownloadResumesAPartialAsset) {
  using namespace http::testing;
  const std::string vae = "0123456789abcdef";
  // For /vae the server answers only a request for bytes=6-, with a 206 carrying the remainder;
  // any other request gets 500, so a download that restarted from zero would fail.
  TestServer server([&](const auto& req, auto& s) {
    auto range = req.find("Range");
    if (req.target() != "/vae") {
      writeRaw(s, answer(404, "no such asset"));
    } else if (range != req.end() && range->value() == "bytes=6-") {
      writeRaw(s, answer(206, vae.substr(6), "Content-Range: bytes 6-15/16\r\n"));
    } else {
      writeRaw(s, answer(500, "only the rest is served"));  // proves the fetch resumed
    }
  });
  ASSERT_TRUE(makeDirs(dir, 0755));
  std::ofstream(path("t5xxl.gguf")) << "t5";
  std::ofstream(path("clip_l.safetensors")) << "clip";
  // The vae's first six bytes sit in its ".part" file, so the resumed download must ask for
  // "bytes=6-" to get the other ten.
  std::ofstream(path("ae.safetensors.part")) << vae.substr(0, 6);
  cfg.vaeRef = server.url("/vae");
  http::Client client(downloadClientOptions(Duration(0), nullptr));
  DownloadAssetFetcher store(client);
  auto got = ensureSharedAssets(Context(), cfg, "", store);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(readFile(got->vae).value_or(""), vae);
  // Once the download completes, the ".part" file is gone.
  EXPECT_FALSE(fileExists(path("ae.safetensors.part")));

  fs::remove(got->vae);
  cfg.vaeRef = server.url("/gone");
  auto r = ensureSharedAssets(Context(), cfg, "", store);
  ASSERT_FALSE(r);
  // The fetcher names the file by its base name inside the download error, and ensureSharedAssets
  // wraps that with the asset's name.
  EXPECT_EQ(r.error().message(), "diffusion asset ae.safetensors: download ae.safetensors: status 404");
}

}  // namespace
}  // namespace calvex::runtime
