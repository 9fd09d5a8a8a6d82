// Helpers of the bundle updaters' tests (the agent's and the tray app's):
// scratch directories, the fake tools of tests/fakes first on PATH, bundles
// on disk and as archives, a signed release and a clock whose sleeps pass at
// once.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "packages/archive/tar_testing.h"
#include "packages/core/clock.h"
#include "packages/core/files.h"
#include "packages/core/pathutil.h"
#include "packages/crypto/base64.h"
#include "packages/crypto/ed25519.h"
#include "packages/bundlecore/linux_bundle.h"
#include "packages/bundlecore/platform.h"

namespace calvex::bundleupdate::testing {

namespace fs = std::filesystem;

struct TempDir {
  std::string path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "calvex-bundle-XXXXXX").string();
    // mkdtemp replaces the six X's of the template in place and returns the same buffer, so tmpl
    // must be writable storage; data() on a non-const string gives that.
    path = ::mkdtemp(tmpl.data());
  }
  // Removes the directory and everything under it. Copying is deleted so that two objects never
  // remove the same tree.
  ~TempDir() { fs::remove_all(path); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // tmp / "a/b" joins a name onto the directory, so fixtures can write tmp_ / "x" for paths inside
  // it.
  std::string operator/(std::string_view name) const { return joinPath(path, name); }
};

// Creates any missing parent directories and writes through writeFileAtomic. chmod then sets mode
// again, and the process umask does not narrow chmod. ASSERT_TRUE inside a void helper ends only
// this helper on failure, not the calling test.
inline void writeFile(const std::string& path, std::string_view data, mode_t mode = 0644) {
  fs::create_directories(fs::path(path).parent_path());
  ASSERT_TRUE(writeFileAtomic(path, data, mode));
  ::chmod(path.c_str(), mode);
}

// A file that readFile yields no value for reads as the empty string, so tests can compare text
// without unwrapping a result.
inline std::string readText(const std::string& path) { return readFile(path).value_or(""); }

// Every file under root as "relative path" -> contents ("-> target" for
// links, "/" for directories), to compare whole trees.
inline std::map<std::string, std::string> tree(const std::string& root) {
  std::map<std::string, std::string> out;
  // The error_code form stops the walk instead of throwing. A missing root therefore gives an
  // empty map, and an error partway through keeps whatever was gathered so far.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::string rel = fs::relative(it->path(), root).string();
    // is_symlink is tested first because is_directory follows links, so a link to a directory
    // would otherwise be listed as "/". By default the iterator does not descend through such
    // links.
    if (it->is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel] = "/";
    } else {
      out[rel] = readText(it->path().string());
    }
  }
  return out;
}

// An agent that prints what `agent version` prints.
inline std::string agentScript(std::string_view reported, int status = 0) {
  // The fake agent is a shell script that prints reported on one line and exits with status. For
  // example, ("0.15.0", 2) prints 0.15.0 and exits 2. reported is placed between single quotes, so
  // it must not contain one.
  return fmt::format("#!/bin/sh\nprintf '%s\\n' '{}'\nexit {}\n", reported, status);
}

inline std::string manifestJSON(std::string_view version,
                                std::string_view feed = "http://feed.invalid/appcast.xml",
                                std::string_view key = "") {
  // Doubled braces are fmt's literal braces. The values are inserted unescaped, so they must not
  // contain quotes or backslashes.
  return fmt::format(R"({{"version":"{}","feed_url":"{}","public_key":"{}"}})", version, feed, key);
}

// A Linux bundle of version at dir: bin/calvex reporting agentVersion (the
// version when empty), bin/CalvexMenuBar and calvex-bundle.json.
inline void writeLinuxBundle(const std::string& dir, std::string_view version,
                             std::string_view agentVersion = "", std::string_view key = "") {
  // An empty agentVersion makes the agent report the bundle's own version. Any other value builds
  // a bundle whose agent disagrees with its manifest.
  writeFile(joinPath(dir, kBundleAgentPath),
            agentScript(agentVersion.empty() ? version : agentVersion), 0755);
  writeFile(joinPath(dir, kBundleGUIPath), "tray " + std::string(version), 0755);
  writeFile(joinPath(dir, kBundleManifestFile),
            manifestJSON(version, "http://feed.invalid/appcast.xml", key));
}

// The same as a .tar.gz holding the top-level directory top.
inline archive::testing::TarGz linuxBundleTar(std::string_view top, std::string_view version,
                                              std::string_view agentVersion = "") {
  // Entries are listed parent first: the top directory, then bin/, then the files. The manifest
  // keeps the default feed and an empty key.
  archive::testing::TarGz t;
  std::string p(top);
  t.dir(p + "/").dir(p + "/bin/");
  t.file(p + "/bin/calvex", agentScript(agentVersion.empty() ? version : agentVersion), 0755);
  t.file(p + "/bin/CalvexMenuBar", "tray " + std::string(version), 0755);
  t.file(p + "/calvex-bundle.json", manifestJSON(version));
  return t;
}

// Zip archives in memory, with libarchive's writer.
class Zip {
 public:
  Zip& file(std::string name, std::string data, int mode = 0644) {
    entries_.push_back({std::move(name), AE_IFREG, mode, std::move(data)});
    return *this;
  }
  Zip& dir(std::string name) {
    entries_.push_back({std::move(name), AE_IFDIR, 0755, ""});
    return *this;
  }
  Zip& symlink(std::string name, std::string target) {
    entries_.push_back({std::move(name), AE_IFLNK, 0777, std::move(target)});
    return *this;
  }
  // Builds the zip anew on every call, appending each block libarchive writes to out through
  // append. A bytes-in-last-block of 1 stops the writer padding the final block, so the string
  // ends where the zip ends.
  std::string bytes() const {
    std::string out;
    struct archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    archive_write_set_bytes_in_last_block(a, 1);
    // &out is the client data that libarchive hands back as append's second argument. A string
    // needs no open or close callback.
    archive_write_open(a, &out, nullptr, &Zip::append, nullptr);
    for (const auto& en : entries_) {
      struct archive_entry* e = archive_entry_new();
      archive_entry_set_pathname(e, en.name.c_str());
      archive_entry_set_filetype(e, en.type);
      archive_entry_set_perm(e, static_cast<mode_t>(en.mode));
      // A fixed modification time makes the same entries always give the same bytes.
      archive_entry_set_mtime(e, 1700000000, 0);
      // A link carries its target in the header. Only regular files get a size and data;
      // directories and links carry none.
      if (en.type == AE_IFLNK) {
        archive_entry_set_symlink(e, en.data.c_str());
      } else if (en.type == AE_IFREG) {
        archive_entry_set_size(e, static_cast<int64_t>(en.data.size()));
      }
      archive_write_header(a, e);
      if (en.type == AE_IFREG && !en.data.empty())
        archive_write_data(a, en.data.data(), en.data.size());
      archive_entry_free(e);
    }
    archive_write_close(a);
    archive_write_free(a);
    return out;
  }

 private:
  struct Entry {
    std::string name;
    unsigned type;
    int mode;
    std::string data;
  };
  // Reporting all n bytes as taken tells libarchive the write completed.
  static la_ssize_t append(struct archive*, void* out, const void* buf, size_t n) {
    static_cast<std::string*>(out)->append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
  }
  std::vector<Entry> entries_;
};

// A signing key and the matching public key in base64.
struct ReleaseKey {
  // Each object generates a fresh key pair. priv is set before pub because members initialize in
  // declaration order, and pub is derived from priv.
  std::string priv = *crypto::ed25519Generate();
  std::string pub = crypto::base64Encode(crypto::ed25519PublicKey(priv));
  std::string sign(std::string_view archive) const {
    return crypto::base64Encode(*crypto::ed25519Sign(priv, archive));
  }
};

// The fake tools of tests/fakes first on PATH; their settings cleared before
// and after each test.
class FakeTools {
 public:
  // Puts CALVEX_SOURCE_DIR/tests/fakes in front of the saved PATH, so lookups by bare name reach
  // the fakes first. It then unsets every listed variable so that no setting leaks in. The
  // destructor clears them again and restores PATH; a PATH that was unset comes back as empty.
  explicit FakeTools(std::vector<std::string> vars) : vars_(std::move(vars)) {
    const char* p = std::getenv("PATH");
    oldPath_ = p ? p : "";
    ::setenv("PATH", (std::string(CALVEX_SOURCE_DIR) + "/tests/fakes:" + oldPath_).c_str(), 1);
    clear();
  }
  ~FakeTools() {
    clear();
    ::setenv("PATH", oldPath_.c_str(), 1);
  }
  // Static because the environment is process-wide. A variable set here that is not among vars_
  // outlives the fixture.
  static void set(const std::string& k, const std::string& v) { ::setenv(k.c_str(), v.c_str(), 1); }

 private:
  void clear() {
    for (const auto& v : vars_) ::unsetenv(v.c_str());
  }
  std::vector<std::string> vars_;
  std::string oldPath_;
};

// A clock whose sleeps pass at once, each moving both times on by its length.
class SteppingClock final : public Clock {
 public:
  // Wall time is the fixed start plus the summed sleeps, while steady time is the sum alone. After
  // sleeps of 2s and 3s, now() is start + 5s and steadyNow() is 5s.
  WallTime now() const override {
    std::lock_guard lk(mu_);
    return start_ + std::chrono::duration_cast<WallTime::duration>(elapsed_);
  }
  SteadyTime steadyNow() const override {
    std::lock_guard lk(mu_);
    return SteadyTime(std::chrono::duration_cast<SteadyTime::duration>(elapsed_));
  }
  // Never blocks: it adds d and records it, then returns false if ctx is already done. A cancelled
  // context therefore still moves the clock on.
  bool sleep(const Context& ctx, Duration d) const override {
    {
      std::lock_guard lk(mu_);
      elapsed_ += d;
      sleeps_.push_back(d);
    }
    return !ctx.done();
  }
  void callAt(SteadyTime, std::function<void()>) const override {}
  Duration elapsed() const {
    std::lock_guard lk(mu_);
    return elapsed_;
  }
  // A copy of every requested sleep length in call order, so tests can check the waits a caller
  // asked for.
  std::vector<Duration> sleeps() const {
    std::lock_guard lk(mu_);
    return sleeps_;
  }

 private:
  // mutable lets the const Clock overrides change this state, and the mutex guards it for callers
  // on other threads.
  mutable std::mutex mu_;
  WallTime start_{std::chrono::seconds(1700000000)};
  mutable Duration elapsed_{0};
  mutable std::vector<Duration> sleeps_;
};

}  // namespace calvex::bundleupdate::testing
