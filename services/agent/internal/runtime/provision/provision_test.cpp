/*
 * Tests engine provisioning end to end against a loopback ReleaseHost that serves a manifest
 * signed by a ReleaseKey, plus the bundles it names, with each test's engine and temporary
 * directories inside a ScratchDir. The Provision fixture's publish puts a bundle and a signed
 * manifest at /m.json, options points ProvisionEngine at them, and the host's hit counts show
 * whether the manifest or the bundle was fetched. Further tests cover the engine directory helpers
 * (linkCurrent, removeOldEngines, sweepEngineLeftovers), the exact 2 GiB download limit through a
 * streaming server, and how the manifest URL and accelerator are resolved through a fake command
 * runner.
 */
#include "services/agent/internal/runtime/provision/provision.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <vector>

#include "packages/core/files.h"
#include "packages/crypto/random.h"
#include "services/agent/internal/runtime/provision/engine_dir.h"
#include "services/agent/internal/runtime/provision/manifest_url.h"
#include "services/agent/internal/runtime/provision/provision_testing.h"

namespace calvex::runtime {
namespace {

namespace fs = std::filesystem;
using archive::testing::TarGz;
using namespace testing;

// Lists the entry names directly inside dir; the error_code overload makes a missing or unreadable
// directory yield an empty set instead of throwing, which is what lets the failure tests assert
// that engineDir was never even created.
std::set<std::string> names(const std::string& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

// A process id that no process has any more.
pid_t deadPid() {
  // The child exits at once and waitpid reaps it; until it is reaped the child stays a zombie that
  // still holds its id.
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

// Member order matters: scratch must be built before engineDir and tempDir because their
// initializers read scratch.path.
class Provision : public ::testing::Test {
 protected:
  ReleaseKey key;
  ReleaseHost host;
  ScratchDir scratch;
  std::string engineDir = scratch.path + "/data/engine";  // made by the first install
  std::string tempDir = scratch.path + "/tmp";
  // Built from engineHTTPOptions so answers are not decompressed, since the digest check is over
  // the bundle's raw bytes.
  http::Client client{engineHTTPOptions()};

  // Only tempDir is made, because downloads create their file inside it; engineDir stays absent so
  // the first install has to create it.
  void SetUp() override { fs::create_directories(tempDir); }

  // Serves bundle at bundlePath and a signed manifest for it at /m.json.
  update::Manifest publish(const std::string& version, const std::string& bundle,
                           const std::string& bundlePath = "/bundle.tar.gz", const std::string& arch = "amd64",
                           const std::string& os = "linux") {
    // The bundle goes up first and the manifest is signed over its digest; the returned manifest
    // lets tests derive the version directory name from the first 12 characters of SHA256.
    host.put(bundlePath, bundle);
    auto m = key.sign({version, os, arch, host.url(bundlePath), crypto::sha256Hex(bundle), ""});
    host.put("/m.json", json::encode(m));
    return m;
  }
  ProvisionOptions options() {
    ProvisionOptions o;
    o.publicKey = key.publicKey();
    o.manifestURL = host.url("/m.json");
    o.engineDir = engineDir;
    o.tempDir = tempDir;
    // Fixed to linux/amd64 so the platform checks behave the same on any build machine.
    o.host = {"linux", "amd64"};
    o.http = &client;
    return o;
  }
  Result<std::string> provision() { return ProvisionEngine(Context(), options()); }
  Result<std::string> provision(const ProvisionOptions& o) { return ProvisionEngine(Context(), o); }
  // Unreadable files read as "<missing>", so a failed comparison prints a readable value instead
  // of aborting on an empty result.
  std::string engine(const std::string& rel) { return readFile(engineDir + "/" + rel).value_or("<missing>"); }
  // Nothing but finished versions, the link and the version record.
  void expectNoLeftovers() {
    // Names starting ".extract-" and the name ".current-next" are staging leftovers; finished
    // version directories, "current" and "highest_version" are allowed.
    for (const auto& n : names(engineDir)) {
      EXPECT_FALSE(n.starts_with(".extract-") || n == ".current-next") << n;
    }
    EXPECT_EQ(names(tempDir), std::set<std::string>{});
  }
};

TEST_F(Provision, InstallsAVerifiedBundleAndSwitchesCurrent) {
  auto m = publish("1.0.0", engineBundle("1.0.0"));
  // The version directory is named by the first 12 hex digits of the bundle's digest.
  const std::string name = m.SHA256.substr(0, 12);
  std::vector<std::string> phases;
  auto o = options();
  o.progress = [&](std::string_view phase, int64_t, int64_t) {
    // Records only changes of phase, so the many "downloading" callbacks collapse into one entry
    // and the expected list is just the two phases in order.
    if (phases.empty() || phases.back() != phase) phases.emplace_back(phase);
  };
  auto bin = provision(o);
  ASSERT_TRUE(bin) << bin.error().message();
  EXPECT_EQ(*bin, engineDir + "/" + name + "/llama-server");
  EXPECT_EQ(phases, (std::vector<std::string>{"downloading", "installing"}));

  // The link target is the bare directory name, not an absolute path.
  EXPECT_EQ(fs::read_symlink(engineDir + "/current"), name);  // relative
  EXPECT_EQ(engine("current/llama-server"), "#!/bin/sh\necho 1.0.0\n");
  EXPECT_EQ(engine("current/lib/libggml.so"), "elf 1.0.0");
  // The mode 0755 given to the entry in engineBundle survives extraction.
  EXPECT_EQ(fs::status(*bin).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  EXPECT_EQ(engine(name + "/.sha256"), m.SHA256 + "\n");
  EXPECT_EQ(engine("highest_version"), "1.0.0\n");
  // An exact set: nothing besides the version directory, the link and the version record may
  // remain.
  EXPECT_EQ(names(engineDir), (std::set<std::string>{name, "current", "highest_version"}));
  expectNoLeftovers();

  // The same manifest again: only the manifest is fetched.
  ASSERT_TRUE(provision());
  // The bundle was fetched once in total: the second call found the stamped version directory and
  // stopped after the manifest.
  EXPECT_EQ(host.hits("/bundle.tar.gz"), 1);
  EXPECT_EQ(host.hits("/m.json"), 2);
}

// Signs the manifest with one URL, then changes m.URL to a mirror; the install still succeeds,
// showing that the URL can change after signing while the digest protects the bytes.
TEST_F(Provision, TheURLIsNotSignedTheDigestIs) {
  std::string bundle = engineBundle("1.0.0");
  auto m = key.sign({"1.0.0", "linux", "amd64", host.url("/signed-here.tar.gz"), crypto::sha256Hex(bundle), ""});
  m.URL = host.url("/mirror/moved.tar.gz");
  host.put("/mirror/moved.tar.gz", bundle);
  host.put("/m.json", json::encode(m));
  auto bin = provision();
  ASSERT_TRUE(bin) << bin.error().message();
  EXPECT_EQ(host.hits("/mirror/moved.tar.gz"), 1);
}

TEST_F(Provision, ChecksThePlatformBeforeDownloading) {
  struct Case {
    const char* os;
    const char* arch;
    const char* refusal;  // empty: installs
  } cases[] = {
      {"linux", "amd64", ""},
      {"linux", "amd64v3", ""},  // the host's architecture as a prefix
      {"linux", "arm64", "engine provision: manifest is for linux/arm64, host is linux/amd64"},
      {"darwin", "amd64", "engine provision: manifest is for darwin/amd64, host is linux/amd64"},
      {"", "", "engine provision: manifest is for /, host is linux/amd64"},
  };
  // Each case gets its own bundle path and engineDir, so hit counts and installs from earlier
  // cases cannot leak in; n is incremented before engineDir is built, so case 0 uses engine1.
  int n = 0;
  for (const auto& c : cases) {
    std::string path = "/b" + std::to_string(n++) + ".tar.gz";
    // The bundle content varies with arch, so each case has its own digest.
    publish("1.0.0", engineBundle(c.arch), path, c.arch, c.os);
    engineDir = scratch.path + "/engine" + std::to_string(n);
    auto bin = provision();
    if (std::string_view(c.refusal).empty()) {
      EXPECT_TRUE(bin) << c.arch << ": " << bin.error().message();
      continue;
    }
    ASSERT_FALSE(bin) << c.os << "/" << c.arch;
    EXPECT_EQ(bin.error().message(), c.refusal);
    // Zero hits proves that the platform was refused before any download started.
    EXPECT_EQ(host.hits(path), 0) << c.os << "/" << c.arch;
  }
}

TEST_F(Provision, FailuresSayWhyAndLeaveNothing) {
  ReleaseKey stranger;
  struct Case {
    const char* what;
    std::function<void(ProvisionOptions&)> setUp;
    std::string message;  // exact, or the start when it ends with "..."
    // How many bundle fetches the case causes; 0 means it failed before any download.
    int bundleHits;
  };
  // t is captured by value because the returned setUp lambda is stored in cases and runs after
  // bundleWith has returned; it publishes a handmade archive under the default version and path.
  auto bundleWith = [&](TarGz t) { return [this, t](ProvisionOptions&) { publish("1.0.0", t.bytes()); }; };
  std::vector<Case> cases = {
      {"no key", [](ProvisionOptions& o) { o.publicKey.clear(); },
       "engine provision: no release public key configured", 0},
      {"key of 31 bytes", [](ProvisionOptions& o) { o.publicKey = crypto::base64Encode(std::string(31, 'k')); },
       "engine provision: invalid release public key", 0},
      {"key not base64", [](ProvisionOptions& o) { o.publicKey = "not base64!"; },
       "engine provision: invalid release public key", 0},
      {"manifest missing", [](ProvisionOptions& o) { o.manifestURL += ".gone"; },
       "engine provision: manifest: status 404", 0},
      {"manifest over 64 KiB",
       [&](ProvisionOptions&) {
         // Pads the signed manifest with 70000 spaces before its closing brace: still valid JSON,
         // but over 64 KiB, so only the message's prefix is checked.
         auto m = publish("1.0.0", engineBundle("1.0.0"));
         std::string body = json::encode(m);
         host.put("/m.json", body.substr(0, body.size() - 1) + std::string(70000, ' ') + "}");
       },
       "engine provision: ...", 0},
      {"signed by another key",
       [&](ProvisionOptions&) {
         std::string b = engineBundle("1.0.0");
         host.put("/bundle.tar.gz", b);
         host.put("/m.json", json::encode(stranger.sign(
                                 {"1.0.0", "linux", "amd64", host.url("/bundle.tar.gz"), crypto::sha256Hex(b), ""})));
       },
       "engine provision: update: manifest signature invalid", 0},
      {"digest of 12 characters",
       [&](ProvisionOptions&) {
         // A truncated digest is refused while the manifest is checked, so the bundle URL is never
         // fetched.
         host.put("/m.json", json::encode(key.sign({"1.0.0", "linux", "amd64", host.url("/bundle.tar.gz"),
                                                    crypto::sha256Hex("x").substr(0, 12), ""})));
       },
       "engine provision: manifest sha256 is not 64 lowercase hexadecimal digits", 0},
      {"upper-case digest",
       [&](ProvisionOptions&) {
         std::string b = engineBundle("1.0.0");
         std::string upper = crypto::sha256Hex(b);
         // The unsigned char cast keeps std::toupper defined for every byte value.
         for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         host.put("/bundle.tar.gz", b);
         host.put("/m.json", json::encode(key.sign({"1.0.0", "linux", "amd64", host.url("/bundle.tar.gz"), upper, ""})));
       },
       "engine provision: manifest sha256 is not 64 lowercase hexadecimal digits", 0},
      {"no digest",
       [&](ProvisionOptions&) {
         // An empty digest gets its own message, distinct from a malformed one.
         host.put("/m.json", json::encode(key.sign({"1.0.0", "linux", "amd64", host.url("/bundle.tar.gz"), "", ""})));
       },
       "engine provision: manifest missing sha256", 0},
      {"bundle missing",
       [&](ProvisionOptions&) {
         publish("1.0.0", engineBundle("1.0.0"));
         // Overwrites the bundle after publish with a 404, so the manifest stays valid and exactly
         // one bundle request is made.
         host.put("/bundle.tar.gz", "gone", 404);
       },
       "engine provision: download: status 404", 1},
      {"digest mismatch",
       [&](ProvisionOptions&) {
         publish("1.0.0", engineBundle("1.0.0"));
         // The manifest still carries the digest of the "1.0.0" bundle while the host serves
         // different bytes.
         host.put("/bundle.tar.gz", engineBundle("tampered"));
       },
       "engine provision: download: sha256 mismatch", 1},
      {"symbolic link beside the program",
       bundleWith(TarGz().file("llama-server", "x", 0755).symlink("lib.so", "llama-server")),
       R"(engine provision: extract: links not allowed ("lib.so"))", 1},
      {"hard link", bundleWith(TarGz().file("llama-server", "x", 0755).hardlink("copy", "llama-server")),
       R"(engine provision: extract: links not allowed ("copy"))", 1},
      {"climbing name", bundleWith(TarGz().file("llama-server", "x").file("../x", "y")),
       R"(engine provision: extract: illegal path "../x")", 1},
      {"absolute name", bundleWith(TarGz().file("/x", "y")), R"(engine provision: extract: illegal path "/x")", 1},
      {"dot-slash entry", bundleWith(TarGz().dir("./").file("llama-server", "x")),
       R"(engine provision: extract: illegal path "./")", 1},
      {"no program", bundleWith(TarGz().file("bin/llama-server", "x")),
       "engine provision: bundle has no llama-server", 1},
      {"program is a folder", bundleWith(TarGz().dir("llama-server").file("llama-server/x", "y")),
       "engine provision: bundle has no llama-server", 1},
      {"not an archive",
       [&](ProvisionOptions&) { publish("1.0.0", "plain bytes, not an archive"); },
       "engine provision: extract: ...", 1},
  };
  int n = 0;
  for (auto& c : cases) {
    engineDir = scratch.path + "/case" + std::to_string(n++) + "/engine";
    // Gives every case a valid manifest and bundle first; cases that publish their own overwrite
    // them, and the rest only change the options.
    publish("1.0.0", engineBundle("1.0.0"));  // what each case changes
    auto o = options();
    c.setUp(o);
    // Hit counts accumulate across cases on the shared host, so each case checks only the
    // difference.
    int before = host.hits("/bundle.tar.gz");
    auto bin = provision(o);
    ASSERT_FALSE(bin) << c.what;
    const std::string& got = bin.error().message();
    if (c.message.ends_with("...")) {
      EXPECT_TRUE(got.starts_with(c.message.substr(0, c.message.size() - 3))) << c.what << ": " << got;
    } else {
      EXPECT_EQ(got, c.message) << c.what;
    }
    EXPECT_EQ(host.hits("/bundle.tar.gz") - before, c.bundleHits) << c.what;
    // Nothing installed, nothing left over.
    for (const auto& name : names(engineDir)) ADD_FAILURE() << c.what << ": left " << name;
    EXPECT_EQ(names(tempDir), std::set<std::string>{}) << c.what;
  }
  // Callers can tell the causes that are settings.
  auto o = options();
  o.publicKey.clear();
  // is() matches the error kind through the "engine provision" wrapping; "x" is not a valid
  // 32-byte key in base64.
  EXPECT_TRUE(is(provision(o).error(), kErrNoReleaseKey));
  o.publicKey = "x";
  EXPECT_TRUE(is(provision(o).error(), kErrInvalidReleaseKey));
}

TEST_F(Provision, ANameThatClimbsBackInsideIsCleaned) {
  // "lib/../llama-server" cleans to "llama-server" inside the bundle, so it is accepted, unlike
  // "../x", and no lib directory is made for it.
  publish("1.0.0", TarGz().file("lib/../llama-server", "#!/bin/sh\n", 0755).bytes());
  auto bin = provision();
  ASSERT_TRUE(bin) << bin.error().message();
  EXPECT_EQ(engine("current/llama-server"), "#!/bin/sh\n");
  EXPECT_FALSE(fs::exists(engineDir + "/current/lib"));
}

TEST_F(Provision, AVersionWithoutItsStampIsInstalledAgain) {
  auto m = publish("1.0.0", engineBundle("1.0.0"));
  const std::string dir = engineDir + "/" + m.SHA256.substr(0, 12);
  // What an older agent or a power cut before the stamp leaves: a truncated
  // program in a version directory without a stamp, or with another's.
  std::vector<std::pair<const char*, std::function<void()>>> damage = {
      {"no stamp", [&] { fs::remove(dir + "/.sha256"); }},
      {"stamp of another digest", [&] { ASSERT_TRUE(writeFileAtomic(dir + "/.sha256", std::string(64, 'a') + "\n", 0644)); }},
      {"stamp without its line end", [&] { ASSERT_TRUE(writeFileAtomic(dir + "/.sha256", m.SHA256, 0644)); }},
  };
  // The first, intact install accounts for the one download that downloads starts at.
  ASSERT_TRUE(provision());
  int downloads = 1;
  for (auto& [what, spoil] : damage) {
    // Truncating the program shows that a reinstall rewrites it; the stale directory shows the old
    // directory is replaced, not merged into.
    ASSERT_TRUE(writeFileAtomic(dir + "/llama-server", "", 0755));
    fs::create_directories(dir + "/stale");
    spoil();
    auto bin = provision();
    ASSERT_TRUE(bin) << what << ": " << bin.error().message();
    // Each damaged stamp costs exactly one more download, including a stamp that only lacks its
    // trailing newline: the stamp must read exactly the digest followed by "\n".
    EXPECT_EQ(host.hits("/bundle.tar.gz"), ++downloads) << what;
    EXPECT_EQ(engine("current/llama-server"), "#!/bin/sh\necho 1.0.0\n") << what;
    EXPECT_FALSE(fs::exists(dir + "/stale")) << what;  // the whole directory was replaced
    EXPECT_EQ(engine(m.SHA256.substr(0, 12) + "/.sha256"), m.SHA256 + "\n");
  }
  expectNoLeftovers();
}

TEST_F(Provision, AnOlderManifestIsRefusedUnlessPinned) {
  auto v12 = publish("1.2.0", engineBundle("1.2.0"), "/v12.tar.gz");
  ASSERT_TRUE(provision());
  publish("1.1.0", engineBundle("1.1.0"), "/v11.tar.gz");
  auto old = provision();
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().message(), "engine provision: manifest version 1.1.0 is older than the installed 1.2.0");
  // The version check happens before the download, so the older bundle is never fetched.
  EXPECT_EQ(host.hits("/v11.tar.gz"), 0);
  EXPECT_EQ(engine("current/llama-server"), "#!/bin/sh\necho 1.2.0\n");

  // The hub pins exactly that version: installed, and the record stays.
  auto o = options();
  o.pinnedVersion = "1.1.0";
  ASSERT_TRUE(provision(o));
  EXPECT_EQ(engine("current/llama-server"), "#!/bin/sh\necho 1.1.0\n");
  // Installing a pinned older version does not lower the version record.
  EXPECT_EQ(engine("highest_version"), "1.2.0\n");
  // Without the pin, or with another version pinned, it is refused again.
  EXPECT_FALSE(provision());
  o.pinnedVersion = "1.1.1";
  EXPECT_FALSE(provision(o));
  // Only the pinned install downloaded the 1.1.0 bundle; both refusals stopped before downloading.
  EXPECT_EQ(host.hits("/v11.tar.gz"), 1);

  publish("1.3.0", engineBundle("1.3.0"), "/v13.tar.gz");
  ASSERT_TRUE(provision());
  EXPECT_EQ(engine("highest_version"), "1.3.0\n");
  // A version still on disk is no way around it either.
  host.put("/m.json", json::encode(v12));
  auto back = provision();
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().message(), "engine provision: manifest version 1.2.0 is older than the installed 1.3.0");
  EXPECT_EQ(engine("current/llama-server"), "#!/bin/sh\necho 1.3.0\n");
}

TEST_F(Provision, KeepsTheActiveAndThePreviousVersionOnly) {
  std::vector<std::string> dirs;
  for (const char* v : {"1.0.0", "1.1.0", "1.2.0"}) {
    auto m = publish(v, engineBundle(v), std::string("/") + v + ".tar.gz");
    dirs.push_back(m.SHA256.substr(0, 12));
    ASSERT_TRUE(provision());
  }
  // The directory name is not a digest prefix and survives the cleanup below.
  fs::create_directories(engineDir + "/notes");  // not a version: left alone
  auto m = publish("1.3.0", engineBundle("1.3.0"), "/1.3.0.tar.gz");
  ASSERT_TRUE(provision());
  // After the fourth install only the new version and the one active before it (dirs[2]) remain;
  // 1.0.0 and 1.1.0 are removed.
  EXPECT_EQ(names(engineDir),
            (std::set<std::string>{m.SHA256.substr(0, 12), dirs[2], "current", "highest_version", "notes"}));
}

TEST(EngineDir, RemovingOldVersionsSparesWhatCurrentPointsAt) {
  ScratchDir s;
  for (const char* n : {"aaaaaaaaaaaa", "bbbbbbbbbbbb", "cccccccccccc", "dddddddddddd", "ABCDEFABCDEF"}) {
    fs::create_directories(s.path + "/" + n + "/lib");
  }
  // Another agent switched "current" to an old version meanwhile.
  ASSERT_TRUE(linkCurrent(s.path, "bbbbbbbbbbbb"));
  // Asks to keep d and c only; a is removed, b survives because current points at it, and the
  // upper-case name survives although it is listed nowhere.
  removeOldEngines(s.path, {"dddddddddddd", "cccccccccccc"});
  EXPECT_EQ(names(s.path), (std::set<std::string>{"bbbbbbbbbbbb", "cccccccccccc", "dddddddddddd", "ABCDEFABCDEF",
                                                  "current"}));
}

TEST(EngineDir, LinkCurrentReplacesTheLinkByRename) {
  ScratchDir s;
  fs::create_directories(s.path + "/aaaaaaaaaaaa");
  fs::create_directories(s.path + "/bbbbbbbbbbbb");
  // A regular file already sitting at the staging name must not stop the link from being made.
  ASSERT_TRUE(writeFileAtomic(s.path + "/.current-next", "a leftover of any kind", 0644));
  ASSERT_TRUE(linkCurrent(s.path, "aaaaaaaaaaaa"));
  ASSERT_TRUE(linkCurrent(s.path, "bbbbbbbbbbbb"));
  EXPECT_EQ(fs::read_symlink(s.path + "/current"), "bbbbbbbbbbbb");
  EXPECT_EQ(currentEngine(s.path), "bbbbbbbbbbbb");
  // The leftover staging file is gone and only the two directories and the link remain.
  EXPECT_EQ(names(s.path), (std::set<std::string>{"aaaaaaaaaaaa", "bbbbbbbbbbbb", "current"}));

  // Fails when the engine directory is missing, and currentEngine reports no active version there
  // as an empty string.
  auto missing = linkCurrent(s.path + "/nope", "aaaaaaaaaaaa");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("engine provision: link: ")) << missing.error().message();
  EXPECT_EQ(currentEngine(s.path + "/nope"), "");
}

TEST(EngineDir, SweepsLeftoversOfDeadProcessesOnly) {
  ScratchDir s;
  std::string engine = s.path + "/engine", tmp = s.path + "/tmp";
  fs::create_directories(engine);
  fs::create_directories(tmp);
  // pid 1 stands in for a live process other than this one; only leftovers tagged with the dead
  // pid may go.
  const pid_t dead = deadPid(), self = ::getpid(), other = 1;
  auto mkdir = [&](const std::string& n) { fs::create_directories(engine + "/" + n + "/lib"); };
  auto touch = [&](const std::string& p) { ASSERT_TRUE(writeFileAtomic(p, "x", 0644)); };
  mkdir(fmt::format(".extract-{}-Ab12Cd", dead));
  mkdir(fmt::format(".extract-{}-Ab12Cd", self));
  mkdir(fmt::format(".extract-{}-Ab12Cd", other));
  // A staging directory without a pid is not matched and is kept.
  mkdir(".extract-nopid");
  // The staging link is removed whatever its target.
  fs::create_symlink("aaaaaaaaaaaa", engine + "/.current-next");
  touch(fmt::format("{}/calvex-engine-{}-Xy12Zw.tar.gz", tmp, dead));
  touch(fmt::format("{}/calvex-engine-{}-Xy12Zw.tar.gz", tmp, other));
  // Without the random suffix the name is not a download of this code and is kept.
  touch(fmt::format("{}/calvex-engine-{}.tar.gz", tmp, dead));  // not our pattern
  touch(tmp + "/unrelated.tar.gz");

  auto removed = sweepEngineLeftovers(engine, tmp);
  EXPECT_EQ(std::set<std::string>(removed.begin(), removed.end()),
            (std::set<std::string>{fmt::format("{}/.extract-{}-Ab12Cd", engine, dead), engine + "/.current-next",
                                   fmt::format("{}/calvex-engine-{}-Xy12Zw.tar.gz", tmp, dead)}));
  EXPECT_EQ(names(engine), (std::set<std::string>{fmt::format(".extract-{}-Ab12Cd", self),
                                                  fmt::format(".extract-{}-Ab12Cd", other), ".extract-nopid"}));
  // The other process's download, the name without a suffix and the unrelated file remain.
  EXPECT_EQ(names(tmp).size(), 3u);
}

TEST_F(Provision, AnInstallKilledMidwayIsSweptAtTheNextStart) {
  // Big enough that the download reports a megabyte before it ends.
  std::string noise = *crypto::randomBytes(3 << 20);
  publish("1.0.0", TarGz().file("llama-server", "x", 0755).file("weights.bin", noise).bytes());
  // The fast style runs the statement in a forked child without re-executing the binary, so the
  // child uses this fixture's directories and release host.
  GTEST_FLAG_SET(death_test_style, "fast");  // the child shares this test's folders and host
  for (const char* phase : {kProvisionDownloading, kProvisionInstalling}) {
    auto o = options();
    o.progress = [phase](std::string_view p, int64_t doneMB, int64_t) {
      // SIGKILL from inside the progress callback ends the child with no cleanup at all:
      // mid-download in one round, at the start of installation in the other.
      if (p == phase && (p == kProvisionInstalling || doneMB >= 1)) ::raise(SIGKILL);
    };
    EXPECT_EXIT((void)ProvisionEngine(Context(), o), ::testing::KilledBySignal(SIGKILL), "") << phase;
    // The half-written download is left in tempDir either way; during installation a ".extract-"
    // directory is also left.
    ASSERT_EQ(names(tempDir).size(), 1u) << phase;  // the half-written download
    if (std::string_view(phase) == kProvisionInstalling) {
      auto inEngine = names(engineDir);
      ASSERT_EQ(inEngine.size(), 1u);
      EXPECT_TRUE(inEngine.begin()->starts_with(".extract-")) << *inEngine.begin();
    }
    // The killed child's pid no longer belongs to a process, so its leftovers qualify for the
    // sweep.
    auto removed = sweepEngineLeftovers(engineDir, tempDir);
    EXPECT_FALSE(removed.empty());
    expectNoLeftovers();
    EXPECT_EQ(names(engineDir), std::set<std::string>{});
  }
  // After the sweep a normal install succeeds from scratch.
  ASSERT_TRUE(provision());
}

TEST(DownloadEngine, TheLargestBundleIsTwoGiBExactly) {
  // Streamed from a generator: 2 GiB of a 1 MiB pattern, or one byte more.
  const std::string chunk = *crypto::randomBytes(1 << 20);
  ht::TestServer server([&](const auto& req, ht::tcp::socket& s) {
    // For /over the announced and sent body is one byte more than the limit.
    int64_t size = kMaxBundleBytes + (req.target() == "/over" ? 1 : 0);
    ht::writeRaw(s, fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", size));
    boost::system::error_code ec;
    for (int64_t sent = 0; sent < size && !ec;) {
      size_t n = static_cast<size_t>(std::min<int64_t>(size - sent, static_cast<int64_t>(chunk.size())));
      ht::asio::write(s, ht::asio::buffer(chunk.data(), n), ec);
      sent += static_cast<int64_t>(n);
    }
    if (req.target() == "/over" && !ec) ht::asio::write(s, ht::asio::buffer("!", 1), ec);
  });
  crypto::Sha256Hasher h;
  // The digest of 2048 copies of the 1 MiB chunk is the digest of the exact 2 GiB body.
  for (int i = 0; i < 2048; ++i) h.update(chunk);
  const std::string digest = h.finishHex();
  // In memory where there is such a place: 2 GiB is written twice.
  ScratchDir tmp(fs::is_directory("/dev/shm") ? "/dev/shm" : fs::temp_directory_path().string());
  http::Client client(engineHTTPOptions());
  int64_t lastMB = -1, totalMB = -1;
  auto progress = [&](std::string_view, int64_t done, int64_t total) { lastMB = done, totalMB = total; };

  auto exact = downloadEngine(Context(), client, server.url("/exact"), digest, tmp.path, progress);
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(fs::file_size(*exact), static_cast<uintmax_t>(kMaxBundleBytes));
  // With Content-Length known, both the final done and the total are 2048 MB (2147483648 /
  // 1048576).
  EXPECT_EQ(lastMB, 2048);
  EXPECT_EQ(totalMB, 2048);
  fs::remove(*exact);

  auto over = downloadEngine(Context(), client, server.url("/over"), digest, tmp.path, progress);
  ASSERT_FALSE(over);
  // Called directly, downloadEngine's errors lack the "engine provision:" prefix that
  // ProvisionEngine adds.
  EXPECT_EQ(over.error().message(), "download: bundle exceeds 2147483648 bytes");
  EXPECT_EQ(names(tmp.path), std::set<std::string>{});
}

// Records the name of every command run and answers with whatever the test sets.
struct FakeRunner final : process::CommandRunner {
  std::function<Result<process::CommandOutput>(const process::Command&)> answer;
  std::vector<std::string> ran;
  Result<process::CommandOutput> run(const Context&, const process::Command& c) override {
    ran.push_back(c.name);
    return answer(c);
  }
};

TEST(EngineManifestURL, OnTheHubsOwnOriginForTheRealHost) {
  struct Case {
    const char* hub;
    EnginePlatform host;
    const char* accel;
    const char* want;
  } cases[] = {
      {"wss://hub.example:8443/some/path?x=1", {"linux", "amd64"}, "cpu",
       "https://hub.example:8443/dl/llama-server-linux-amd64-cpu.json"},
      {"ws://127.0.0.1:8080", {"darwin", "arm64"}, "cuda", "http://127.0.0.1:8080/dl/llama-server-darwin-arm64-cuda.json"},
      {"HTTPS://hub.example", {"linux", "arm64"}, "cpu", "https://hub.example/dl/llama-server-linux-arm64-cpu.json"},
      {"ftp://hub.example", {"linux", "amd64"}, "cpu", "unsupported hub url scheme \"ftp\""},
  };
  for (const auto& c : cases) {
    auto u = EngineManifestURL(c.hub, c.host, c.accel);
    // Compares the URL or, on failure, the error message against the same want field.
    EXPECT_EQ(u ? *u : u.error().message(), c.want) << c.hub;
  }

#if defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(hostEnginePlatform().os, "linux");
  EXPECT_EQ(hostEnginePlatform().arch, "amd64");
#elif defined(__APPLE__) && defined(__aarch64__)
  EXPECT_EQ(hostEnginePlatform().os, "darwin");
  EXPECT_EQ(hostEnginePlatform().arch, "arm64");
#endif

  // The accelerator: CUDA when nvidia-smi answers with a free-memory figure.
  FakeRunner gpu;
  gpu.answer = [](const process::Command&) -> Result<process::CommandOutput> {
    process::CommandOutput out;
    out.out = "20480\n";
    out.status.code = 0;
    return out;
  };
  FakeRunner broken;
  broken.answer = [](const process::Command&) -> Result<process::CommandOutput> {
    process::CommandOutput out;
    out.status.code = 9;
    return out;
  };
  FakeRunner none;
  none.answer = [](const process::Command&) -> Result<process::CommandOutput> {
    return fail(Error(process::kErrProgramNotFound));
  };
  Context ctx;
  // CUDA needs a successful nvidia-smi; a nonzero exit or a missing program both fall back to
  // "cpu".
  EXPECT_EQ(engineAccel(ctx, gpu), "cuda");
  EXPECT_EQ(gpu.ran, std::vector<std::string>{"nvidia-smi"});
  EXPECT_EQ(engineAccel(ctx, broken), "cpu");
  EXPECT_EQ(engineAccel(ctx, none), "cpu");
  // With no explicit manifest URL, the URL is built from the hub and the detected accelerator.
  EXPECT_EQ(*resolveEngineManifestURL(ctx, "", "wss://hub", {"linux", "amd64"}, gpu),
            "https://hub/dl/llama-server-linux-amd64-cuda.json");
  gpu.ran.clear();
  // An explicit manifest URL is returned as is and nvidia-smi is not run at all.
  EXPECT_EQ(*resolveEngineManifestURL(ctx, "https://mirror/m.json", "wss://hub", {"linux", "amd64"}, gpu),
            "https://mirror/m.json");
  EXPECT_TRUE(gpu.ran.empty());
}

}  // namespace
}  // namespace calvex::runtime
