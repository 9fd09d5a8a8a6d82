/*
 * Tests for the agent's self-updater: key parsing, apply's version decisions and refusals, the
 * download cap, the apply lock, failed self-checks, whole-word version matching, the
 * last-known-good rule, faults and kills at each swap step, Commit and the pending marker. Each
 * test builds a fresh Fixture, made of a release key, a release host that serves published
 * manifests and binaries and counts requests per path, and an install holding the old binary.
 * Results are judged on disk: the executable's bytes or its "version" output, the marker, the .lkg
 * copy and any leftovers.
 */
#include "services/agent/internal/update/updater.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "packages/process/process_testing.h"
#include <sys/wait.h>

#include <csignal>
#include <thread>

#include "packages/core/clock_testing.h"
#include "packages/process/command.h"
#include "services/agent/internal/update/apply_lock.h"
#include "services/agent/internal/update/commit.h"
#include "services/agent/internal/update/pending.h"
#include "services/agent/internal/update/update_testing.h"

namespace calvex::update {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The installed binary in every fixture; run with "version" it prints "0.14.0", which later checks
// compare against.
const std::string kOld = scriptBinary("0.14.0");

struct Fixture {
  ReleaseKey key;
  ReleaseHost host;
  Install inst{kOld};
  // Always points the updater's data directory at the fixture's install, so marker and lock land
  // there. The running version defaults to kOld's; the Swap tests pass the version just installed
  // so the marker's previous version follows the chain.
  Updater make(UpdaterOptions o = {}, std::string version = "0.14.0") {
    o.dataDir = inst.data;
    return *NewUpdater(key.pubBase64(), std::move(version), inst.exe, std::move(o));
  }
};

TEST(NewUpdater, PublicKeyForms) {
  ReleaseKey key;
  // An empty key is accepted but gives an updater that is not Enabled.
  auto none = NewUpdater("", "0.14.0", "/x");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->Enabled());
  EXPECT_TRUE(NewUpdater(key.pubBase64(), "0.14.0", "/x")->Enabled());
  // Rejected forms: text that is not base64, and valid base64 of 31 and of 33 bytes, which misses
  // the 32-byte key length either way.
  for (std::string bad : {std::string("not base64!"), crypto::base64Encode(key.pub().substr(0, 31)),
                          crypto::base64Encode(key.pub() + "x")}) {
    auto u = NewUpdater(bad, "0.14.0", "/x");
    ASSERT_FALSE(u) << bad;
    EXPECT_EQ(u.error().message(), "invalid update public key");
  }
  Context ctx;
  // With no key, apply fails with kErrNoPublicKey, so an empty Manifest is enough here.
  auto r = none->apply(ctx, false, Manifest{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "update: no trusted public key configured");
}

// Running 0.14.0: which manifests install, forward and directed.
TEST(Apply, VersionDecisions) {
  // Against 0.14.0: forward installs only newer versions (0.14.1, v0.15.0 with its "v" ignored);
  // directed installs the older 0.13.9 but not the exact running 0.14.0.
  struct Case {
    const char* version;
    bool directed;
    bool installs;
  } cases[] = {
      {"0.14.0", false, false}, {"0.14.1", false, true}, {"0.13.9", false, false},
      {"0.13.9", true, true},   {"0.14.0", true, false}, {"v0.15.0", false, true},
  };
  for (const auto& c : cases) {
    Fixture f;
    Manifest m = f.host.publish(f.key, "/m.json", c.version, scriptBinary(c.version));
    Updater u = f.make();
    Context ctx;
    // The target is the case's own version when directed, so the manifest always matches the
    // request here.
    auto r = u.apply(ctx, c.directed, m, c.directed ? c.version : "");
    ASSERT_TRUE(r) << c.version << ": " << r.error().message();
    EXPECT_EQ(*r, c.installs) << c.version << " directed=" << c.directed;
    EXPECT_EQ(f.inst.read(f.inst.exe), c.installs ? scriptBinary(c.version) : kOld) << c.version;
    // One download per install and none otherwise: the version decision is made before fetching
    // the binary.
    EXPECT_EQ(f.host.hits("/bin/" + std::string(c.version)), c.installs ? 1 : 0) << c.version;
    if (c.installs) {
      // InstalledAt is read back from the marker itself because it comes from the clock; version
      // and previous version are checked exactly.
      EXPECT_EQ(ReadPending(f.inst.data), (Pending{c.version, "0.14.0", ReadPending(f.inst.data)->InstalledAt}));
      // No marker existed before the swap, so 0.14.0 counted as proven and became the
      // last-known-good copy.
      EXPECT_EQ(f.inst.read(f.inst.exe + ".lkg"), kOld);  // the proven binary
    } else {
      EXPECT_FALSE(ReadPending(f.inst.data));
    }
    EXPECT_THAT(f.inst.leftovers(), IsEmpty()) << c.version;
  }
}

TEST(Apply, RefusesBeforeChangingAnything) {
  struct Case {
    const char* name;
    std::function<void(Fixture&, Manifest&, std::string&)> spoil;
    const char* want;
  } cases[] = {
      {"signature over another digest",
       [](Fixture& f, Manifest& m, std::string&) {
         // A signature that is valid for a manifest with a different digest is grafted onto m, so
         // m's own fields no longer match what was signed.
         Manifest other = m;
         other.SHA256 = std::string(64, '0');
         m.Signature = f.key.sign(other).Signature;
       },
       "update: manifest signature invalid"},
      {"signed by another key",
       [](Fixture&, Manifest& m, std::string&) { m = ReleaseKey().sign(m); },
       "update: manifest signature invalid"},
      {"binary differs from the digest",
       [](Fixture& f, Manifest&, std::string&) { f.host.put("/bin/0.15.0", scriptBinary("0.15.1")); },
       "update: sha256 mismatch"},
      {"binary missing",
       [](Fixture& f, Manifest&, std::string&) { f.host.put("/bin/0.15.0", "gone", 404); },
       "download: status 404"},
      {"directed, other version than asked",
       [](Fixture&, Manifest&, std::string& target) { target = "0.13.2"; },
       "update: manifest version \"0.15.0\" is not the requested \"0.13.2\""},
  };
  for (const auto& c : cases) {
    Fixture f;
    Manifest m = f.host.publish(f.key, "/m.json", "0.15.0", scriptBinary("0.15.0"));
    std::string target;
    c.spoil(f, m, target);
    Updater u = f.make();
    Context ctx;
    // Only the target-mismatch case sets a target, which also makes that apply directed.
    auto r = u.apply(ctx, !target.empty(), m, target);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
    EXPECT_EQ(f.inst.read(f.inst.exe), kOld) << c.name;
    EXPECT_FALSE(f.inst.exists(f.inst.exe + ".lkg")) << c.name;
    EXPECT_FALSE(ReadPending(f.inst.data)) << c.name;
    EXPECT_THAT(f.inst.leftovers(), IsEmpty()) << c.name;
    // Signature and target refusals come before any download; the digest and 404 cases must fetch
    // the body to fail.
    if (std::string_view(c.want).find("signature") != std::string_view::npos ||
        std::string_view(c.want).find("requested") != std::string_view::npos) {
      EXPECT_EQ(f.host.hits("/bin/0.15.0"), 0) << c.name << ": refused before any download";
    }
  }
}

TEST(Apply, UnsignedURLMayMoveButTheDigestPinsTheContent) {
  Fixture f;
  Manifest m = f.host.publish(f.key, "/m.json", "0.15.0", scriptBinary("0.15.0"));
  f.host.put("/mirror/agent", scriptBinary("0.15.0"));
  // The URL is changed after publishing and apply still succeeds, so the URL is outside what the
  // signature covers; the served bytes must still hash to the signed digest.
  m.URL = f.host.url("/mirror/agent");
  Updater u = f.make();
  Context ctx;
  ASSERT_TRUE(u.apply(ctx, false, m).value_or(false));
  EXPECT_EQ(f.inst.read(f.inst.exe), scriptBinary("0.15.0"));
}

TEST(Apply, BodyPastTheCapIsCutAndFailsTheDigest) {
  Fixture f;
  std::string big = scriptBinary("0.15.0") + std::string(4096, '#');
  Manifest m = f.host.publish(f.key, "/m.json", "0.15.0", big);
  UpdaterOptions o;
  // With a 1024-byte cap, the published body of the script plus 4096 extra bytes is cut to exactly
  // 1024 bytes, whose hash then differs from the signed digest.
  o.maxBinaryBytes = 1024;
  Updater u = f.make(o);
  Context ctx;
  auto body = u.download(ctx, m);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->size(), 1024u);
  auto r = u.apply(ctx, false, m);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), kErrSha256Mismatch));
  EXPECT_EQ(f.inst.read(f.inst.exe), kOld);
}

TEST(Apply, OneUpdaterAtATimePerDataDirectory) {
  Fixture f;
  Manifest m = f.host.publish(f.key, "/m.json", "0.15.0", scriptBinary("0.15.0"));
  // The lock is held by this same process, yet apply and Commit both see kErrUpdateInProgress; the
  // zero hit count shows the lock is checked before downloading.
  auto held = ApplyLock::acquire(f.inst.data);
  ASSERT_TRUE(held);
  Updater u = f.make();
  Context ctx;
  auto r = u.apply(ctx, false, m);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), kErrUpdateInProgress));
  EXPECT_EQ(f.host.hits("/bin/0.15.0"), 0);
  auto commit = Commit(f.inst.data, f.inst.exe, "0.14.0");
  ASSERT_FALSE(commit);
  EXPECT_TRUE(is(commit.error(), kErrUpdateInProgress));
}

// A binary that fails its self-check leaves the old one byte for byte and
// nothing else behind.
TEST(Apply, FailedSelfCheckLeavesTheOldBinary) {
  // "0.15.00" fails the whole-word match; "calvex 0.14.0" has the right form but the wrong
  // version; exit 3 and an unrunnable file fail in exec. For that file only the prefix is fixed,
  // since the exec error text after it comes from the system.
  struct Case {
    const char* name;
    std::string binary;
    const char* want;
  } cases[] = {
      {"version is a prefix", scriptBinary("0.15.00"),
       "update rolled back after failed self-check: self-check: binary reported \"0.15.00\", expected \"0.15.0\""},
      {"other version", scriptBinary("calvex 0.14.0"),
       "update rolled back after failed self-check: self-check: binary reported \"calvex 0.14.0\", expected "
       "\"0.15.0\""},
      {"exits non-zero", scriptBinary("0.15.0", 3),
       "update rolled back after failed self-check: self-check exec: exit status 3"},
      {"not a program", "\x7f" "ELF garbage",
       "update rolled back after failed self-check: self-check exec: "},
      {"hangs", hangingBinary(), "update rolled back after failed self-check: self-check exec: no answer within 30s"},
  };
  for (const auto& c : cases) {
    Fixture f;
    Manifest m = f.host.publish(f.key, "/m.json", "0.15.0", c.binary);
    FakeClock clock;
    UpdaterOptions o;
    o.clock = &clock;
    Updater u = f.make(o);
    Context ctx;
    // The hanging binary's 30 s pass on the fake clock once its check has
    // set its limit.
    auto [pumpCtx, stopPump] = withCancel(ctx);
    bool hangs = c.binary == hangingBinary();
    std::thread pump([&, pumpCtx = pumpCtx] {
      if (hangs && clock.waitForTimers(pumpCtx, 1)) clock.advance(kSelfCheckLimit);
    });
    auto r = u.apply(ctx, false, m);
    // Cancelling before join releases the pump in cases where no timer is ever set; without it,
    // join would block.
    stopPump();
    pump.join();
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().message().starts_with(c.want)) << c.name << ": " << r.error().message();
    EXPECT_EQ(f.inst.read(f.inst.exe), kOld) << c.name;
    EXPECT_FALSE(ReadPending(f.inst.data)) << c.name;
    EXPECT_THAT(f.inst.leftovers(), IsEmpty()) << c.name;
  }
}

TEST(ReportsVersion, MatchesWholeWordsOnly) {
  struct Case {
    const char* out;
    const char* want;
    bool ok;
  } cases[] = {
      {"0.14.1\n", "0.14.1", true},       {"calvex 0.14.1 (linux)\n", "0.14.1", true},
      {"v0.14.1", "0.14.1", true},        {"0.14.1", "v0.14.1", true},
      {"0.14.10\n", "0.14.1", false},     {"0.14.1-rc1", "0.14.1", false},
      {"x0.14.1", "0.14.1", false},       {"", "0.14.1", false},
      {"0.14.1", "", false},              {"\t0.14.1\r\n", "0.14.1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(reportsVersion(c.out, c.want), c.ok) << c.out << " / " << c.want;
}

// The last-known-good copy only ever holds a proven binary: a second update
// before the first is committed keeps the first's.
TEST(Swap, LastKnownGoodIsNeverABinaryOnProbation) {
  Fixture f;
  Updater u = f.make();
  Context ctx;
  ASSERT_TRUE(u.swap(ctx, scriptBinary("0.15.0"), "0.15.0"));
  // No marker existed, so the first swap copies the proven 0.14.0 binary to .lkg.
  EXPECT_EQ(f.inst.read(f.inst.exe + ".lkg"), kOld);
  Updater again = f.make({}, "0.15.0");
  // The marker for 0.15.0 is still pending, so this swap leaves .lkg on 0.14.0 instead of copying
  // the binary on probation.
  ASSERT_TRUE(again.swap(ctx, scriptBinary("0.16.0"), "0.16.0"));
  EXPECT_EQ(f.inst.read(f.inst.exe), scriptBinary("0.16.0"));
  EXPECT_EQ(f.inst.read(f.inst.exe + ".lkg"), kOld);
  EXPECT_EQ(ReadPending(f.inst.data)->Version, "0.16.0");
  EXPECT_EQ(ReadPending(f.inst.data)->PreviousVersion, "0.15.0");

  // Committed, 0.16.0 is proven and the next update keeps it.
  ASSERT_TRUE(Commit(f.inst.data, f.inst.exe, "0.16.0").value_or(false));
  // Commit copies the running executable to .lkg and clears the marker, which is why the third
  // swap sees 0.16.0 as proven and refreshes .lkg with the same bytes.
  EXPECT_EQ(f.inst.read(f.inst.exe + ".lkg"), scriptBinary("0.16.0"));
  Updater third = f.make({}, "0.16.0");
  ASSERT_TRUE(third.swap(ctx, scriptBinary("0.17.0"), "0.17.0"));
  EXPECT_EQ(f.inst.read(f.inst.exe + ".lkg"), scriptBinary("0.16.0"));
  EXPECT_THAT(f.inst.leftovers(), IsEmpty());
}

// A fault at each step: the executable is a complete program (the old one
// unless the install went through), nothing is left beside it, and the
// marker is as before unless the new binary is in place.
TEST(Swap, FaultAtEveryStep) {
  // A marker as if 0.14.0 were itself still on probation after 0.13.0; the failing cases must
  // leave it byte for byte.
  const std::string before = json::encode(Pending{"0.14.0", "0.13.0", 5});
  struct Case {
    std::vector<SwapStep> faults;
    bool installed;
    const char* wantPrefix;  // empty: success
  } cases[] = {
      {{SwapStep::kWriteNew}, false, "write new binary: "},
      {{SwapStep::kSelfCheck}, false, "update rolled back after failed self-check: "},
      {{SwapStep::kBackup}, false, "backup current: "},
      {{SwapStep::kWriteMarker}, false, "write update-pending marker: "},
      {{SwapStep::kInstall}, false, "install new: "},
      {{SwapStep::kSyncDir}, false, "install new: "},
      {{SwapStep::kSyncDir, SwapStep::kRollback}, true, "install new failed and rollback failed: "},
      {{SwapStep::kRefreshLastKnownGood}, true, ""},
      {{SwapStep::kCleanup}, true, ""},
  };
  for (bool onProbation : {false, true}) {
    for (const auto& c : cases) {
      std::string name = std::string(swapStepName(c.faults.back())) + (onProbation ? " on probation" : "");
      Fixture f;
      if (onProbation) {
        ASSERT_TRUE(writeFileAtomic(pendingPath(f.inst.data), before, 0644)) << name;
      }
      UpdaterOptions o;
      // Fails every step listed in the case; a step not listed runs normally.
      o.beforeStep = [&](SwapStep s) -> Status {
        for (auto fault : c.faults) {
          if (s == fault) return fail(Error("injected"));
        }
        return ok();
      };
      Updater u = f.make(o);
      Context ctx;
      Status st = u.swap(ctx, scriptBinary("0.15.0"), "0.15.0");
      if (*c.wantPrefix == 0) {
        EXPECT_TRUE(st) << name << ": " << st.error().message();
      } else {
        ASSERT_FALSE(st) << name;
        EXPECT_TRUE(st.error().message().starts_with(c.wantPrefix)) << name << ": " << st.error().message();
      }
      // The executable is run from its path, not just read, to prove that what sits there is a
      // complete, runnable program.
      auto out = process::output(process::testing::hostRunner(), ctx, {.name = f.inst.exe, .args = {"version"}});
      ASSERT_TRUE(out) << name;
      EXPECT_EQ(*out, c.installed ? "0.15.0\n" : "0.14.0\n") << name;
      if (c.installed) {
        EXPECT_EQ(ReadPending(f.inst.data)->Version, "0.15.0") << name;
      } else if (onProbation) {
        EXPECT_EQ(f.inst.read(pendingPath(f.inst.data)), before) << name;
      } else {
        EXPECT_FALSE(f.inst.exists(pendingPath(f.inst.data))) << name;
      }
      // A binary on probation never becomes the last-known-good one.
      bool refreshed = !onProbation && c.faults.back() != SwapStep::kRefreshLastKnownGood &&
                       c.faults.front() != SwapStep::kWriteNew && c.faults.front() != SwapStep::kSelfCheck &&
                       c.faults.front() != SwapStep::kBackup;
      EXPECT_EQ(f.inst.exists(f.inst.exe + ".lkg"), refreshed) << name;
      std::vector<std::string> left = f.inst.leftovers();
      // A failed cleanup, or a rollback that also failed, leaves T.bak as the only leftover.
      if (c.faults.back() == SwapStep::kCleanup || c.faults.back() == SwapStep::kRollback) {
        EXPECT_THAT(left, ElementsAre("calvex.bak")) << name;
      } else {
        EXPECT_THAT(left, IsEmpty()) << name;
      }
    }
  }
}

// The process killed before each step: the executable is the old or the new
// complete program, and a new one is always on probation.
TEST(Swap, KilledAtEveryStep) {
  // kRollback is not listed because it only runs after a failed directory sync.
  for (SwapStep at : {SwapStep::kWriteNew, SwapStep::kSelfCheck, SwapStep::kBackup, SwapStep::kRefreshLastKnownGood,
                      SwapStep::kWriteMarker, SwapStep::kInstall, SwapStep::kSyncDir, SwapStep::kCleanup}) {
    std::string name(swapStepName(at));
    Fixture f;
    UpdaterOptions o;
    // The self-check is replaced by success, so only the file steps run in the child.
    o.selfCheck = [](const Context&, const std::string&, const std::string&) { return ok(); };
    o.beforeStep = [at](SwapStep s) -> Status {
      // The process dies at that step with no chance to clean up.
      if (s == at) ::raise(SIGKILL);
      return ok();
    };
    Updater u = f.make(o);
    // The swap runs in a forked child so the kill ends the child while the parent inspects the
    // disk.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      (void)u.swap(Context(), scriptBinary("0.15.0"), "0.15.0");
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << name;
    Context ctx;
    auto out = process::output(process::testing::hostRunner(), ctx, {.name = f.inst.exe, .args = {"version"}});
    ASSERT_TRUE(out) << name;
    bool installed = *out == "0.15.0\n";
    EXPECT_TRUE(installed || *out == "0.14.0\n") << name << ": " << *out;
    // The new binary is in place only when the kill came after the atomic rename, at kSyncDir or
    // kCleanup.
    EXPECT_EQ(installed, at == SwapStep::kSyncDir || at == SwapStep::kCleanup) << name;
    if (installed) {
      EXPECT_EQ(ReadPending(f.inst.data)->Version, "0.15.0") << name;
    }

    // The next update replaces whatever the killed one left.
    Updater next = f.make();
    ASSERT_TRUE(next.swap(ctx, scriptBinary("0.15.1"), "0.15.1")) << name;
    EXPECT_THAT(f.inst.leftovers(), IsEmpty()) << name;
  }
}

TEST(Commit, RefreshesTheLastKnownGoodCopyOnceProven) {
  Install inst(kOld);
  // Nothing pending: nothing changes.
  ASSERT_TRUE(writeFileAtomic(inst.exe + ".lkg", "older", 0755));
  // With no marker, Commit reports false and leaves the existing .lkg alone.
  EXPECT_EQ(Commit(inst.data, inst.exe, "0.14.0").value_or(true), false);
  EXPECT_EQ(inst.read(inst.exe + ".lkg"), "older");

  // Pending for another version (installed beside this one): not ours.
  ASSERT_TRUE(WritePending(inst.data, "0.15.0", "0.14.0", 1));
  // The marker names 0.15.0 while 0.14.0 commits, so the marker is kept and nothing is copied.
  EXPECT_EQ(Commit(inst.data, inst.exe, "0.14.0").value_or(true), false);
  EXPECT_EQ(inst.read(inst.exe + ".lkg"), "older");
  EXPECT_TRUE(ReadPending(inst.data));

  // A copy that fails keeps the marker.
  ASSERT_TRUE(WritePending(inst.data, "0.14.0", "0.13.0", 1));
  // The executable path does not exist, so the copy fails, the marker survives and no .lkg.tmp is
  // left.
  auto r = Commit(inst.data, inst.dir + "/missing", "0.14.0");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("refresh last-known-good: ")) << r.error().message();
  EXPECT_TRUE(ReadPending(inst.data));
  EXPECT_FALSE(inst.exists(inst.dir + "/missing.lkg.tmp"));

  // The leading "v" is ignored when matching the marker's 0.14.0; the copy and the clear both
  // happen.
  ASSERT_TRUE(Commit(inst.data, inst.exe, "v0.14.0").value_or(false));
  EXPECT_EQ(inst.read(inst.exe + ".lkg"), kOld);
  EXPECT_FALSE(ReadPending(inst.data));
  EXPECT_THAT(inst.leftovers(), IsEmpty());
}

TEST(Pending, RoundTripAndBrokenMarkers) {
  Install inst(kOld);
  EXPECT_FALSE(ReadPending(inst.data));
  // Clearing a marker that does not exist still succeeds.
  EXPECT_TRUE(ClearPending(inst.data));  // missing is fine
  ASSERT_TRUE(WritePending(inst.data, "0.15.0", "0.14.0", 1700000000));
  // Fixes the marker's JSON field names and their order.
  EXPECT_EQ(inst.read(pendingPath(inst.data)),
            R"({"version":"0.15.0","previous_version":"0.14.0","installed_at":1700000000})");
  EXPECT_EQ(ReadPending(inst.data), (Pending{"0.15.0", "0.14.0", 1700000000}));
  EXPECT_FALSE(inst.exists(pendingPath(inst.data) + ".tmp"));
  ASSERT_TRUE(ClearPending(inst.data));
  EXPECT_FALSE(ReadPending(inst.data));

  // Rejected: empty input, truncated JSON, an array, null, an empty or numeric version, a string
  // installed_at, and a 70000-character field.
  for (std::string broken : {std::string(""), std::string("{"), std::string("[]"), std::string("null"),
                             std::string(R"({"version":""})"), std::string(R"({"version":5})"),
                             std::string(R"({"version":"1","installed_at":"x"})"),
                             R"({"version":"1","x":")" + std::string(70000, 'a') + "\"}"}) {
    EXPECT_FALSE(decodePending(broken)) << broken.substr(0, 40);
  }
}

}  // namespace
}  // namespace calvex::update
